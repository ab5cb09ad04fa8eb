#include "beendeschutz/dienst.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/file.h"

using namespace tlx;

TEST(PortOwner, EveryListenerThatReachesLoopbackCounts) {
  // Rows as the kernel writes them: port 0x1F90 = 8080, each address word in host order.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 11 1\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 12 1\n"
      "   2: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 13 1\n"
      "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 14 1\n"
      "   4: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1004        0 15 1\n"
      "   5: 0A00020F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1005        0 16 1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  2001        0 21 1\n"
      "   1: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  2002        0 22 1\n"
      "   2: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  2003        0 23 1\n"
      "   3: 0000000000000000FFFF000000000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  2004        0 24 1\n"
      "   4: 000080FE00000000FC00FFFE01000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  2005        0 25 1\n"
      "   5: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:D431 01 "
      "00000000:00000000 00:00000000 00000000  2006        0 26 1\n";
  // 127.0.0.1 and 0.0.0.0; not 127.0.0.2, another port, a connection or another interface.
  EXPECT_EQ(beendeschutz::LauscherAmPort(tcp, 8080), (std::vector<uint32_t>{0, 1001}));
  // ::, ::1, ::ffff:127.0.0.1, ::ffff:0.0.0.0; not a link-local address or a connection.
  EXPECT_EQ(beendeschutz::LauscherAmPort(tcp6, 8080), (std::vector<uint32_t>{2001, 2002, 2003, 2004}));
  EXPECT_TRUE(beendeschutz::LauscherAmPort(tcp, 80).empty());
  EXPECT_TRUE(beendeschutz::LauscherAmPort("garbage\n0: zz:zz 0:0 0A a b c d\n", 8080).empty());
}

namespace {

// A listener of another account, in a child process: socket, bind and listen after setuid.
struct FremderLauscher {
  pid_t pid = -1;
  int port = 0;
  FremderLauscher(int family, const char* adresse, uid_t uid) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      int antwort = 0;
      if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0) {
        int fd = ::socket(family, SOCK_STREAM, 0);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET) {
          auto* a = reinterpret_cast<sockaddr_in*>(&ss);
          a->sin_family = AF_INET;
          ::inet_pton(AF_INET, adresse, &a->sin_addr);
          len = sizeof *a;
        } else {
          auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
          a->sin6_family = AF_INET6;
          ::inet_pton(AF_INET6, adresse, &a->sin6_addr);
          len = sizeof *a;
        }
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
          antwort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        }
      }
      (void)!::write(p[1], &antwort, sizeof antwort);
      ::pause();
      ::_exit(0);
    }
    ::close(p[1]);
    if (pid > 0 && ::read(p[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(p[0]);
  }
  ~FremderLauscher() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

TEST(PortOwner, AListenerOfAnotherAccountOnAnyLoopbackAddressIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  auto dir = std::filesystem::temp_directory_path() / ("tlx-portowner-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string tray = (dir / "tray-info.json").string();
  ASSERT_TRUE(core::write_file(tray, "{}", 0640));
  struct Fall {
    int family;
    const char* adresse;
  } faelle[] = {{AF_INET, "127.0.0.1"}, {AF_INET, "0.0.0.0"}, {AF_INET6, "::"}, {AF_INET6, "::1"}};
  for (const auto& f : faelle) {
    FremderLauscher fremd(f.family, f.adresse, 65534);
    if (fremd.port == 0 && f.family == AF_INET6) continue;  // no IPv6 here
    ASSERT_GT(fremd.port, 0) << f.adresse;
    auto st = beendeschutz::PortGehoertDemDienst(tray, fremd.port);
    ASSERT_FALSE(st) << f.adresse;
    EXPECT_EQ(st.error().text(),
              "Dienst nicht erreichbar (Freigabe-Port " + std::to_string(fremd.port) + " gehoert nicht dem Dienst)");
    FremderLauscher eigen(f.family, f.adresse, 0);
    ASSERT_GT(eigen.port, 0) << f.adresse;
    EXPECT_TRUE(beendeschutz::PortGehoertDemDienst(tray, eigen.port)) << f.adresse;
  }
  std::filesystem::remove_all(dir);
}
