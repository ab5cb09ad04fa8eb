// What both systems' tray launchers share: the program chosen, the entry kept only by the
// service, and the spawner's order (entry first, then the sessions), on a launcher that records.
#include "platform/tray_begleiter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

namespace tlx::platform {
namespace {

namespace fs = std::filesystem;

class Aufzeichner : public TrayStarter {
 public:
  using TrayStarter::TrayStarter;
  std::string DateiName() const override { return "tray-datei"; }
  core::Status NeuStarten(const core::Context&) override { return {}; }
  core::Status AutostartSchreiben(const core::Context&) override {
    aufrufe.push_back("schreiben");
    if (schreib_fehler) return core::fail("reg.exe add: exit status 1 (Zugriff verweigert)");
    return {};
  }
  void CleanupAutostart(const core::Context&) override { aufrufe.push_back("entfernen"); }
  core::Status StartInActiveSessions(const core::Context&) override {
    aufrufe.push_back("starten");
    if (nach_start) nach_start();
    return core::fail("keine aktive Benutzer-Session gefunden");
  }
  std::vector<std::string> aufrufe;
  bool schreib_fehler = false;
  std::function<void()> nach_start;
};

fs::path ordner(const std::string& name) {
  // A folder name beyond ASCII: the path is UTF-8 on both systems.
  fs::path d = fs::temp_directory_path() / fs::path(u8"tlx tray \u00e4" + std::u8string(name.begin(), name.end()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

TEST(TrayStarter, ProgramIsTheTrayFileBesideTheAgentElseTheAgentWithTray) {
  fs::path d = ordner("programm");
  std::string agent = utf8(d / "agent.exe");
  Aufzeichner s(agent, true);
  EXPECT_EQ(s.TrayProgramm(), (std::vector<std::string>{agent, "--tray"}));
  fs::create_directory(d / "tray-datei");  // a folder of that name is no tray file
  EXPECT_EQ(s.TrayProgramm(), (std::vector<std::string>{agent, "--tray"}));
  fs::remove(d / "tray-datei");
  std::ofstream(d / "tray-datei") << "tray";
  EXPECT_EQ(s.TrayProgramm(), std::vector<std::string>{utf8(d / "tray-datei")});
  fs::remove_all(d);
}

TEST(TrayStarter, EntryIsWrittenOnlyByTheServiceWithAKnownPath) {
  struct Fall {
    const char* name;
    std::string agent;
    bool als_dienst, schreib_fehler;
    std::vector<std::string> erwartet;
  };
  const std::vector<Fall> faelle = {
      {"service", "/opt/agent", true, false, {"schreiben"}},
      {"console run", "/opt/agent", false, false, {}},
      {"own path unknown", "", true, false, {}},
      {"write fails: logged, no more", "/opt/agent", true, true, {"schreiben"}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Aufzeichner s(f.agent, f.als_dienst);
    s.schreib_fehler = f.schreib_fehler;
    s.EnsureAutostart(core::Context());
    EXPECT_EQ(s.aufrufe, f.erwartet);
  }
}

TEST(TrayStarter, SpawnerWritesTheEntryFirstThenStartsAndEndsWithItsContext) {
  auto ctx = core::with_cancel(core::Context());
  Aufzeichner s("/opt/agent", true);
  s.nach_start = [&] { ctx.cancel(); };
  s.Spawner(ctx);  // returns: no second round after the context ended
  EXPECT_EQ(s.aufrufe, (std::vector<std::string>{"schreiben", "starten"}));

  Aufzeichner konsole("/opt/agent", false);
  auto ctx2 = core::with_cancel(core::Context());
  konsole.nach_start = [&] { ctx2.cancel(); };
  konsole.Spawner(ctx2);
  EXPECT_EQ(konsole.aufrufe, std::vector<std::string>{"starten"});
}

}  // namespace
}  // namespace tlx::platform
