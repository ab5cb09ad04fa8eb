#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "secrets/secrets.h"

namespace tlx::secrets {

using core::fail;

std::optional<GruppenId> TrayGruppe() {
  std::vector<char> buf(16384);
  group gr{};
  group* gefunden = nullptr;
  if (::getgrnam_r(kTrayGruppe, &gr, buf.data(), buf.size(), &gefunden) != 0 || gefunden == nullptr) return std::nullopt;
  return gr.gr_gid;
}

core::Status tray_gruppe_setzen(const std::string& path, GruppenId gruppe) {
  // The file just written in the agent's own folder; never through a link planted there.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(core::errno_error("open " + path, errno));
  struct stat st {};
  core::Status erg;
  if (::fstat(fd, &st) != 0) {
    erg = fail(core::errno_error("stat " + path, errno));
  } else if (st.st_gid != gruppe && ::fchown(fd, static_cast<uid_t>(-1), gruppe) != 0) {
    erg = fail(core::errno_error("chown " + path + " :" + kTrayGruppe, errno));
  }
  ::close(fd);
  return erg;
}

}  // namespace tlx::secrets
