#include "agent/freigabe.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "beendeschutz/loopback.h"
#include "core/file.h"
#include "platform/linux/systemd.h"
#include "secrets/secrets.h"

#include "support/bcrypt.h"

using namespace tlx;
namespace fs = std::filesystem;

namespace {
}  // namespace

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir = fs::temp_directory_path() / ("tlx-uninst-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir);
    fs::create_directories(dir / "etc");
  }
  void TearDown() override { fs::remove_all(dir); }

  // systemd in a temporary directory; systemctl only recorded.
  platform::Systemd systemd() {
    return platform::Systemd({.exe = "/opt/t/telvarinox-agent",
                              .unit_dir = (dir / "etc").string(),
                              .runtime_dir = (dir / "run").string(),
                              .ausfuehren = [this](const core::Context&, const core::ProcessSpec& p)
                                  -> core::Result<core::ProcessResult> {
                                std::string a;
                                for (size_t i = 1; i < p.argv.size(); ++i) a += (i > 1 ? " " : "") + p.argv[i];
                                aufrufe.push_back(a);
                                core::ProcessResult r;
                                r.exit_code = 0;
                                return r;
                              }});
  }

  fs::path dir;
  std::vector<std::string> aufrufe;
  std::istringstream in;
  std::ostringstream out, err;
  agent::Konsole k{in, out, err, false};
  core::Context ctx;
};

TEST_F(UninstallTest, WithoutPasswordHashItSaysSoAndUninstalls) {
  auto sd = systemd();
  auto installiert = sd.Install(ctx);
  ASSERT_TRUE(installiert) << installiert.error().text();
  aufrufe.clear();
  config::Config cfg;  // an agent from before the exit password
  ASSERT_TRUE(agent::UninstallFreigeben(ctx, cfg, dir.string(), "", k, [&] { return sd.DaclZuruecksetzen(ctx); }));
  EXPECT_EQ(out.str(),
            "Hinweis: dieser Agent hat noch kein Beenden-Passwort (Bestandsagent) -- Deinstallation ohne Passwort.\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(fs::exists(sd.FreigabePfad(true)));  // the protection is lifted for good first
  ASSERT_TRUE(sd.Uninstall(ctx));
  EXPECT_FALSE(fs::exists(sd.UnitPfad()));
  EXPECT_FALSE(fs::exists(sd.FreigabePfad(true)));
  EXPECT_EQ(aufrufe, (std::vector<std::string>{"daemon-reload", "disable telvarinox-agent", "daemon-reload"}));
}

TEST_F(UninstallTest, WithPasswordTheRunningServiceIsStoppedThroughItsEndpoint) {
  const std::string hash = testsupport::bcrypt_of("Pw-1");
  beendeschutz::Schutz dienst(hash);
  auto loop = beendeschutz::Loopback::Starten(dienst);
  ASSERT_TRUE(loop);
  ASSERT_TRUE(secrets::SaveTrayInfo((dir / "tray-info.json").string(),
                                    {"a", "u", (*loop)->Port(), {}, (*loop)->Token()}));
  config::Config cfg;
  cfg.Server.ExitPasswordHash = hash;
  int zurueckgesetzt = 0;
  ASSERT_TRUE(agent::UninstallFreigeben(ctx, cfg, dir.string(), "Pw-1", k, [&]() -> core::Status {
    ++zurueckgesetzt;
    return {};
  }));
  EXPECT_TRUE(dienst.StoppAnforderung().try_take());  // token from tray-info.json, password accepted
  EXPECT_EQ(zurueckgesetzt, 1);
  EXPECT_EQ(err.str(), "");
  (*loop)->Schliessen();
}

// A port left by a crashed run, now held by another account: the password is not sent there.
TEST_F(UninstallTest, PasswordGoesOnlyToAListenerOfTheServicesAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another account needs root";
  // The raw system call changes this thread's effective user alone (the C library's would change
  // every thread's), and the socket keeps the owner it was created with.
  ASSERT_EQ(::syscall(SYS_setresuid, -1, 65534, -1), 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  ASSERT_TRUE(secrets::SaveTrayInfo((dir / "tray-info.json").string(), {"a", "u", port, {}, "token"}));

  auto st = agent::FreigabeAnfordern(ctx, dir.string(), "freigabe", "Pw-1", k);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Dienst nicht erreichbar (Freigabe-Port " + std::to_string(port) + " gehoert nicht dem Dienst)");
  config::Config cfg;
  cfg.Server.ExitPasswordHash = testsupport::bcrypt_of("Pw-1");
  ASSERT_TRUE(agent::UninstallFreigeben(ctx, cfg, dir.string(), "Pw-1", k, nullptr));
  EXPECT_EQ(err.str(), "Hinweis: laufender Dienst nicht beendet (Dienst nicht erreichbar (Freigabe-Port " +
                           std::to_string(port) + " gehoert nicht dem Dienst)) -- Deinstallation wird trotzdem versucht.\n");
  ::close(fd);
}
