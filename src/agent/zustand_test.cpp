#include "agent/zustand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "core/file.h"
#include "platform/instanz.h"

using namespace tlx;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tlx-status-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string pfad(const char* name) const { return (dir / name).string(); }
  void halten() {
    auto s = platform::InstanzSperren(pfad(platform::kSperrDatei), 0ms);
    ASSERT_TRUE(s) << s.error().text();
    sperre = std::move(*s);
  }
  agent::Zustand dieser_lauf() {
    auto ich = platform::EigenerProzess();
    agent::Zustand z;
    z.Pid = ich.pid;
    z.ProzessStart = ich.start;
    z.Version = "1.0.0.392";
    z.GestartetAt = jetzt - 1h;
    z.Server = "https://platform.example";
    z.AgentID = "a-77";
    z.Verbunden = true;
    z.Seit = jetzt - 50min;
    z.Module = {{"docker", "running", jetzt - 1h}, {"monitoring", "error", jetzt - 2min}};
    z.Aktualisiert = jetzt - 10s;
    return z;
  }
  int status(const agent::Zustand* z, std::string& out) {
    if (z) {
      EXPECT_TRUE(agent::ZustandSchreiben(pfad(agent::kZustandDatei), *z));
    }
    std::ostringstream o;
    int code = agent::StatusAusgeben(dir.string(), o, jetzt);
    out = o.str();
    return code;
  }

  fs::path dir;
  core::SysTime jetzt = std::chrono::system_clock::now();
  std::unique_ptr<platform::Instanzsperre> sperre;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(StatusTest, TheLockDecidesWhetherItRunsTheFileWhatItDoes) {
  std::string out;
  EXPECT_EQ(status(nullptr, out), agent::kStatusLaeuftNicht);
  EXPECT_TRUE(has(out, "  Laeuft:            nein\n")) << out;

  // A killed agent's last word was "connected": without its lock it runs no more.
  auto z = dieser_lauf();
  ASSERT_TRUE(core::write_file(pfad(platform::kSperrDatei), "", 0600));
  EXPECT_EQ(status(&z, out), agent::kStatusLaeuftNicht);
  EXPECT_TRUE(has(out, "Laeuft:            nein (zuletzt ")) << out;

  halten();
  EXPECT_EQ(status(&z, out), agent::kStatusVerbunden);
  for (const std::string& line : std::vector<std::string>
       {"  Laeuft:            ja (PID " + std::to_string(z.Pid) + ", seit " + core::rfc3339_local(*z.GestartetAt) + ")\n",
        "  Verbunden:         ja, seit " + core::rfc3339_local(*z.Seit) + "\n",
        std::string("  Server:            https://platform.example\n"), std::string("  Agent-ID:          a-77\n"),
        std::string("  Version:           1.0.0.392\n"), std::string("  Letzter Heartbeat: noch keiner\n"),
        std::string("  Freigabe:          keine\n"), std::string("  Module:\n"),
        "    docker           running seit " + core::rfc3339_local(jetzt - 1h) + "\n",
        "    monitoring       error seit " + core::rfc3339_local(jetzt - 2min) + "\n"}) {
    EXPECT_TRUE(has(out, line)) << line << "\n" << out;
  }

  struct Fall {
    const char* name;
    std::function<void(agent::Zustand&)> aendern;
    int code;
    std::string zeile;
  } faelle[] = {
      {"not connected", [](agent::Zustand& z) { z.Verbunden = false; }, agent::kStatusGetrennt, "Verbunden:         nein, seit "},
      {"window open", [&](agent::Zustand& z) { z.FreigabeBis = jetzt + 5min; }, agent::kStatusVerbunden,
       "Freigabe:          offen bis " + core::rfc3339_local(jetzt + 5min)},
      {"window over", [&](agent::Zustand& z) { z.FreigabeBis = jetzt - 1s; }, agent::kStatusVerbunden, "Freigabe:          keine"},
      {"heartbeat", [&](agent::Zustand& z) { z.LetzterHeartbeat = jetzt - 20s; }, agent::kStatusVerbunden,
       "Letzter Heartbeat: " + core::rfc3339_local(jetzt - 20s)},
      // The file of the run before; this one has not written its own yet.
      {"earlier run", [](agent::Zustand& z) { z.Pid += 100000; }, agent::kStatusUnbekannt, "Zustand:           noch nicht geschrieben"},
      {"stopping", [](agent::Zustand& z) { z.Beendet = true; }, agent::kStatusGetrennt, "Laeuft:            endet gerade (PID "},
  };
  for (const auto& f : faelle) {
    auto geaendert = dieser_lauf();
    f.aendern(geaendert);
    EXPECT_EQ(status(&geaendert, out), f.code) << f.name << "\n" << out;
    EXPECT_TRUE(has(out, f.zeile)) << f.name << "\n" << out;
  }

  ASSERT_TRUE(core::write_file(pfad(agent::kZustandDatei), "{kaputt", 0640));
  EXPECT_EQ(status(nullptr, out), agent::kStatusUnbekannt);
  EXPECT_TRUE(has(out, "Zustand:           nicht lesbar (status.json: ")) << out;
}

TEST(Zustand, EncodeDecodeKeepsEveryField) {
  agent::Zustand z;
  z.Pid = 4242;
  z.ProzessStart = 987654321;
  z.Version = "1.0.0.392";
  z.GestartetAt = core::parse_rfc3339("2026-11-02T08:14:03.5Z");
  z.Server = "https://platform.example";
  z.AgentID = "a-77";
  z.Verbunden = true;
  z.Seit = core::parse_rfc3339("2026-11-02T08:14:04Z");
  z.LetzterHeartbeat = core::parse_rfc3339("2026-11-02T09:02:34Z");
  z.FreigabeBis = core::parse_rfc3339("2026-11-02T09:12:00Z");
  z.Module = {{"docker", "running", core::parse_rfc3339("2026-11-02T08:14:03Z")}};
  z.Beendet = true;
  z.Aktualisiert = core::parse_rfc3339("2026-11-02T09:02:34Z");
  auto back = agent::DecodeZustand(agent::EncodeZustand(z));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(agent::EncodeZustand(*back), agent::EncodeZustand(z));
  EXPECT_EQ(back->Module.at(0).Name, "docker");
  EXPECT_EQ(back->ProzessStart, 987654321u);
}

}  // namespace
