#include "agent/program.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "core/file.h"
#include "secrets/secrets.h"

#include "support/bcrypt.h"

using namespace tlx;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
bool lauscht(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir = fs::temp_directory_path() / ("tlx-prog-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir);
    fs::create_directories(dir);
    cfg.Server.AgentID = "agent-p";
    cfg.Server.APIKey = "sk-p";
    cfg.Server.URL = "http://127.0.0.1:1";
    cfg.Modules.Enabled.clear();
    ASSERT_TRUE(secrets::Save(pfad("credentials.dat"), "agent-p", "sk-p", ""));
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string pfad(const char* name) const { return (dir / name).string(); }

  fs::path dir;
  config::Config cfg;
  std::shared_ptr<beendeschutz::Schutz> schutz = std::make_shared<beendeschutz::Schutz>("");
};

TEST_F(ProgramTest, NewHashGoesIntoMemoryAndStoreOrSaysWhyNot) {
  agent::AgentProgram prog(cfg, dir.string(), schutz);
  const std::string eins = testsupport::bcrypt_of("eins");
  ASSERT_TRUE(prog.HashUebernehmen(eins));
  EXPECT_TRUE(schutz->Pruefen("eins"));
  EXPECT_EQ(secrets::Load(pfad("credentials.dat"))->ExitPasswordHash, eins);
  EXPECT_EQ(prog.HashUebernehmen("$2a$kurz").error().text(), "kein bcrypt-Hash");
  EXPECT_TRUE(schutz->Pruefen("eins"));

  // The store cannot be written: the hash still holds for this run, and the error says so.
  fs::remove(pfad("credentials.dat"));
  fs::create_directory(pfad("credentials.dat"));
  const std::string zwei = testsupport::bcrypt_of("zwei");
  auto st = prog.HashUebernehmen(zwei);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("hash konnte nicht gespeichert werden: ")) << st.error().text();
  EXPECT_TRUE(schutz->Pruefen("zwei"));
}

TEST_F(ProgramTest, ConcurrentHashesLeaveMemoryAndStoreAlike) {
  agent::AgentProgram prog(cfg, dir.string(), schutz);
  const std::vector<std::string> pws{"a1", "b2", "c3", "d4"};
  std::vector<std::string> hashes;
  for (const auto& pw : pws) hashes.push_back(testsupport::bcrypt_of(pw));
  for (int runde = 0; runde < 5; ++runde) {
    std::vector<std::thread> ts;
    for (const auto& h : hashes) ts.emplace_back([&prog, h] { EXPECT_TRUE(prog.HashUebernehmen(h)); });
    for (auto& t : ts) t.join();
    auto gespeichert = secrets::Load(pfad("credentials.dat"))->ExitPasswordHash;
    auto it = std::find(hashes.begin(), hashes.end(), gespeichert);
    ASSERT_NE(it, hashes.end());
    EXPECT_TRUE(schutz->Pruefen(pws[static_cast<size_t>(it - hashes.begin())])) << "memory and store differ";
  }
}

// Stop overtakes start-up at each step where it can: it completes, and afterwards no release port
// is published, nothing listens, and a run marker that exists says the run ended cleanly.
TEST_F(ProgramTest, StopOvertakingStartUpLeavesNothingPublished) {
  for (const char* schritt : {"loopback", "loopback gestartet", "laufmarke", "tray-info", "registry", "client"}) {
    SCOPED_TRACE(schritt);
    fs::remove(pfad("tray-info.json"));
    fs::remove(pfad("laufmarke.json"));
    agent::AgentProgram prog(cfg, dir.string(), schutz);
    std::promise<void> erreicht;
    prog.SetSchrittHook([&](const char* s) {
      if (std::string_view(s) != schritt) return;
      erreicht.set_value();
      prog.AgentContext().wait();  // start-up goes on only once Stop has begun
    });
    ASSERT_TRUE(prog.Start());
    ASSERT_EQ(erreicht.get_future().wait_for(30s), std::future_status::ready);
    int port = 0;
    if (auto t = secrets::LoadTrayInfo(pfad("tray-info.json"))) port = t->FreigabePort;
    ASSERT_TRUE(prog.Stop());

    auto t = secrets::LoadTrayInfo(pfad("tray-info.json"));
    if (t) {
      EXPECT_EQ(t->FreigabePort, 0);
      EXPECT_EQ(t->FreigabeToken, "");
    }
    if (port > 0) {
      EXPECT_FALSE(lauscht(port));
    }
    if (core::file_exists(pfad("laufmarke.json"))) {
      auto m = beendeschutz::DecodeLaufmarke(*core::read_file(pfad("laufmarke.json")));
      ASSERT_TRUE(m);
      EXPECT_TRUE(m->Sauber);
    }
  }
}

// Before a restart the release window must reach the service manager: under systemd the helper's
// stop is refused until the runtime drop-in is in place.
TEST_F(ProgramTest, RestartWaitsUntilTheServiceManagerFollowsTheWindow) {
  schutz->Uebernommen(schutz->Stand());  // a service host reports
  agent::AgentProgram prog(cfg, dir.string(), schutz);
  std::atomic<bool> gefolgt{false};
  std::thread host([&] {
    ASSERT_TRUE(schutz->Aenderungen().wait(core::with_timeout(core::Context(), 10s)));
    std::this_thread::sleep_for(200ms);
    gefolgt = true;
    schutz->Uebernommen(schutz->Stand());
  });
  prog.VorNeustart();
  EXPECT_TRUE(gefolgt.load());
  EXPECT_TRUE(schutz->Freigegeben());
  host.join();
}
