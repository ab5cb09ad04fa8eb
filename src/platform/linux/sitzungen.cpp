#include "platform/linux/sitzungen.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/file.h"
#include "core/strings.h"

namespace tlx::platform {

namespace {

constexpr auto kLoginctlZeit = std::chrono::seconds(10);

std::map<std::string, std::string> schluessel_werte(std::string_view text) {
  std::map<std::string, std::string> m;
  for (const auto& z : core::split(text, "\n")) {
    auto eq = z.find('=');
    if (eq != std::string::npos) m[z.substr(0, eq)] = std::string(core::trim(z.substr(eq + 1)));
  }
  return m;
}

// NUL-separated items as in /proc/<pid>/cmdline and environ.
std::vector<std::string> nul_teile(const std::string& text) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    v.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

constexpr size_t kMaxProcDatei = 256 * 1024;

}  // namespace

bool IstGrafischLokal(const Sitzung& s) {
  return s.aktiv && !s.remote && (s.typ == "x11" || s.typ == "wayland") && (s.klasse.empty() || s.klasse == "user");
}

core::Result<std::string> Sitzungen::loginctl(const core::Context& ctx, const std::vector<std::string>& args) const {
  core::ProcessSpec p;
  p.argv = {"loginctl"};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.timeout = kLoginctlZeit;
  std::string was = "loginctl";
  for (const auto& a : args) was += " " + a;
  auto r = o_.ausfuehren(ctx, p);
  if (!r) return core::fail(core::wrap(r.error(), was));
  if (r->exit_code != 0) {
    return core::fail(was + ": exit " + std::to_string(r->exit_code) + " (" + std::string(core::trim(r->err)) + ")");
  }
  return r->out;
}

core::Result<std::vector<Sitzung>> Sitzungen::Auflisten(const core::Context& ctx) const {
  auto liste = loginctl(ctx, {"list-sessions", "--no-legend", "--no-pager"});
  if (!liste) return core::fail(liste.error());
  std::vector<Sitzung> out;
  for (const auto& zeile : core::split(*liste, "\n")) {
    std::string_view z = core::trim(zeile);
    if (z.empty()) continue;
    std::string id(z.substr(0, z.find_first_of(" \t")));
    // Only what logind itself could have named: no option or path slips into the next call.
    if (id.empty() || id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") !=
                          std::string::npos) {
      continue;
    }
    auto show = loginctl(ctx, {"show-session", id, "-p", "User", "-p", "Name", "-p", "Remote", "-p", "Type", "-p",
                               "Class", "-p", "State", "-p", "Display", "--no-pager"});
    if (!show) continue;  // ended meanwhile
    auto kv = schluessel_werte(*show);
    Sitzung s;
    s.id = id;
    try {
      s.uid = static_cast<uid_t>(std::stoul(kv["User"]));
    } catch (const std::exception&) {
      continue;
    }
    s.benutzer = kv["Name"];
    s.remote = kv["Remote"] == "yes";
    s.aktiv = kv["State"] == "active";
    s.typ = kv["Type"];
    s.klasse = kv["Class"];
    s.display = kv["Display"];
    if (auto user = loginctl(ctx, {"show-user", std::to_string(s.uid), "-p", "RuntimePath", "--no-pager"})) {
      s.laufzeit_dir = schluessel_werte(*user)["RuntimePath"];
    }
    if (s.laufzeit_dir.empty()) s.laufzeit_dir = "/run/user/" + std::to_string(s.uid);
    out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, std::string> Sitzungen::Umgebung(const Sitzung& s) const {
  std::map<std::string, std::string> env;
  env["XDG_RUNTIME_DIR"] = s.laufzeit_dir;
  env["XDG_SESSION_ID"] = s.id;
  env["XDG_SESSION_TYPE"] = s.typ;
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  if (!s.display.empty()) env["DISPLAY"] = s.display;
  std::error_code ec;
  if (core::file_exists(core::join_path(s.laufzeit_dir, "bus"))) {
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + core::join_path(s.laufzeit_dir, "bus");
  }
  if (s.typ == "wayland") {
    std::string beste;
    for (const auto& e : std::filesystem::directory_iterator(s.laufzeit_dir, ec)) {
      std::string n = e.path().filename().string();
      if (n.starts_with("wayland-") && !n.ends_with(".lock") && (beste.empty() || n < beste)) beste = n;
    }
    if (!beste.empty()) env["WAYLAND_DISPLAY"] = beste;
  }
  return env;
}

std::vector<Prozess> Sitzungen::ProzesseVon(const std::string& exe) const {
  std::vector<Prozess> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(o_.proc, ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string dir = e.path().string();
    std::error_code lec;
    auto ziel = std::filesystem::read_symlink(dir + "/exe", lec);
    if (lec) continue;  // gone, or a kernel thread
    std::string z = ziel.string();
    // A file replaced on disk shows with this suffix; its process is still one of ours.
    if (z != exe && z != exe + " (deleted)") continue;
    Prozess p;
    try {
      p.pid = static_cast<pid_t>(std::stol(name));
    } catch (const std::exception&) {
      continue;
    }
    if (auto status = core::read_file(dir + "/status", kMaxProcDatei)) {
      for (const auto& zeile : core::split(*status, "\n")) {
        if (zeile.starts_with("Uid:")) {
          try {
            p.uid = static_cast<uid_t>(std::stoul(zeile.substr(4)));
          } catch (const std::exception&) {
          }
        }
      }
    }
    if (auto cmd = core::read_file(dir + "/cmdline", kMaxProcDatei)) p.argv = nul_teile(*cmd);
    if (auto env = core::read_file(dir + "/environ", kMaxProcDatei)) {
      for (const auto& kv : nul_teile(*env)) {
        if (kv.starts_with("XDG_SESSION_ID=")) p.env["XDG_SESSION_ID"] = kv.substr(15);
      }
    }
    if (auto cg = core::read_file(dir + "/cgroup", kMaxProcDatei)) p.cgroup = *cg;
    out.push_back(std::move(p));
  }
  return out;
}

core::Status Sitzungen::Beenden(pid_t pid) const {
  if (pid <= 1) return core::fail("prozess " + std::to_string(pid) + " wird nicht beendet");
  if (o_.signal(pid, SIGTERM) != 0 && errno != ESRCH) {
    return core::fail(core::errno_error("kill " + std::to_string(pid), errno));
  }
  return {};
}

core::Status StartAlsBenutzer(const BenutzerStart& s) {
  if (s.uid == 0) return core::fail("tray wird nicht als root gestartet");
  if (s.argv.empty()) return core::fail("start: kein Programm");
  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* gefunden = nullptr;
  if (::getpwuid_r(s.uid, &pw, buf.data(), buf.size(), &gefunden) != 0 || gefunden == nullptr) {
    return core::fail("benutzer " + std::to_string(s.uid) + " unbekannt");
  }
  gid_t gid = pw.pw_gid;
  std::string home = pw.pw_dir ? pw.pw_dir : "/";
  std::string name = pw.pw_name ? pw.pw_name : "";
  int n = 64;
  std::vector<gid_t> gruppen(static_cast<size_t>(n));
  if (::getgrouplist(name.c_str(), gid, gruppen.data(), &n) < 0) {
    gruppen.resize(static_cast<size_t>(n));
    if (::getgrouplist(name.c_str(), gid, gruppen.data(), &n) < 0) n = 0;
  }
  gruppen.resize(static_cast<size_t>(n));

  std::map<std::string, std::string> env = s.env;
  env.try_emplace("HOME", home);
  env.try_emplace("USER", name);
  env.try_emplace("LOGNAME", name);
  std::vector<std::string> env_texte;
  for (const auto& [k, v] : env) env_texte.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_texte) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int meldung[2];
  if (::pipe2(meldung, O_CLOEXEC) != 0) return core::fail(core::errno_error("start: pipe2", errno));
  pid_t zwischen = ::fork();
  if (zwischen < 0) {
    int e = errno;
    ::close(meldung[0]);
    ::close(meldung[1]);
    return core::fail(core::errno_error("start: fork", e));
  }
  if (zwischen == 0) {
    ::close(meldung[0]);
    pid_t kind = ::fork();
    if (kind != 0) ::_exit(kind < 0 ? 1 : 0);  // the tray is reparented and never our zombie
    ::setsid();  // a session, and so a process group, of its own
    int fehler = 0;
    if (::setgroups(gruppen.size(), gruppen.data()) != 0 || ::setgid(gid) != 0 || ::setuid(s.uid) != 0 ||
        ::getuid() == 0 || ::geteuid() == 0) {
      fehler = errno ? errno : EPERM;
    } else {
      if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0) {
      }
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != meldung[1]) ::close(fd);
      }
      ::execve(argv[0], argv.data(), envp.data());
      fehler = errno;
    }
    ssize_t w = ::write(meldung[1], &fehler, sizeof fehler);
    (void)w;
    ::_exit(127);
  }
  ::close(meldung[1]);
  int status = 0;
  while (::waitpid(zwischen, &status, 0) < 0 && errno == EINTR) {
  }
  int fehler = 0;
  ssize_t r;
  while ((r = ::read(meldung[0], &fehler, sizeof fehler)) < 0 && errno == EINTR) {
  }
  ::close(meldung[0]);
  if (r == static_cast<ssize_t>(sizeof fehler)) return core::fail(core::errno_error("start " + s.argv[0], fehler));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return core::fail("start " + s.argv[0] + ": fork");
  return {};
}

}  // namespace tlx::platform
