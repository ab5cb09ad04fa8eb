#include "updater/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/file.h"
#include "core/process.h"
#include "core/strings.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "updater/signing_key_test.h"

namespace tlx::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Reply;
using testsupport::TestServer;
using namespace testkeys;

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return core::hex_lower(std::string_view(reinterpret_cast<char*>(md), len));
}

const std::string kOld = "#!/bin/sh\necho telvarinox-agent 1.0.0.392 857e8030 2026-10-26T01:56:43Z\n";
const std::string kNew = "#!/bin/sh\necho telvarinox-agent 1.0.0.400 abc 2026-11-01T00:00:00Z\n";

// The agent's folder with a running executable (a script that answers --version), and the
// platform's download area on loopback.
class Apply : public ::testing::Test {
 protected:
  std::string dir = fs::temp_directory_path() / ("tlx-apply-" + std::to_string(::getpid()));
  std::string agent = dir + "/telvarinox-agent";
  TestServer server;
  SigningKey release;
  Updater updater{server.url(""), "1.0.0.392", "2026-10-26T01:56:43Z", {release.pub()}};
  core::Context ctx;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(core::write_file(agent, kOld, 0755));
    updater.exePathFn = [this]() -> core::Result<std::string> { return agent; };
    publish(kNew);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Serves exe as the release's executable, with a signed manifest naming its digest, and with
  // tray (unless empty) as the release's tray file.
  void publish(const std::string& exe, const std::string& served = "", const std::string& tray = "") {
    std::string checksums = "\"" + plattformSchluessel(false) + "\":\"" + sha256Hex(exe) + "\"";
    if (!tray.empty()) checksums += ",\"" + plattformSchluessel(true) + "\":\"" + sha256Hex(tray) + "\"";
    std::string manifest = "{\"produkt\":\"telvarinox-agent\",\"version\":\"1.0.0.400\",\"builtAt\":\"2026-11-01T00:00:00Z\","
                           "\"checksums\":{" + checksums + "}}";
    serve("/downloads/agent/version.json", manifest);
    serve("/downloads/agent/version.json.sig", release.sign(manifest));
    serve("/downloads/agent/telvarinox-agent", served.empty() ? exe : served);
    if (!tray.empty()) serve("/downloads/agent/telvarinox-agent-tray", tray);
  }
  void serve(const std::string& path, const std::string& body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = body;
    server.on(path, r);
  }
  std::string url() const { return server.url("/downloads/agent/telvarinox-agent"); }
  std::string trayUrl() const { return server.url("/downloads/agent/telvarinox-agent-tray"); }

  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }
  std::string content(const std::string& path) const { return core::read_file(path).value_or("<missing>"); }
};

TEST_F(Apply, SwapsInTheVerifiedReleaseAndKeepsABackup) {
  auto st = updater.applyUpdate(ctx, "1.0.0.400", url(), "");
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(content(agent), kNew);
  EXPECT_EQ(content(agent + ".old"), kOld);
  EXPECT_EQ(files(), (std::set<std::string>{"telvarinox-agent", "telvarinox-agent.old"}));
  EXPECT_EQ(updater.installedPath(), agent);
  EXPECT_EQ(fs::status(agent).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(Apply, RefusalsBeforeTheSwapLeaveTheFolderAsItWas) {
  const std::string failing = "#!/bin/sh\necho kaputt\nexit 1\n";
  updater.maxDownload = 64 << 10;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string url;
    std::string checksum;
    const char* want;
  } cases[] = {
      {"an HTML error page with status 200", [&] { publish(kNew, "<html><body>Fehler</body></html>"); }, url(), "",
       "checksum-verify: checksum mismatch: expected="},
      {"a download one byte beyond the bound", [&] { publish(kNew, std::string((64 << 10) + 1, 'x')); }, url(), "",
       "download: Datei groesser als 65536 Byte -- abgebrochen"},
      {"a download of exactly the bound is read", [&] { publish(kNew, std::string(64 << 10, 'x')); }, url(), "",
       "checksum-verify: checksum mismatch: expected="},
      {"status 404 for the executable", [&] { publish(kNew); serve("/downloads/agent/telvarinox-agent", "", 404); },
       url(), "", "download: download http 404"},
      {"a URL outside the download area", [&] { publish(kNew); }, server.url("/elsewhere/telvarinox-agent"), "",
       "download-url abgelehnt: download-pfad \"/elsewhere/telvarinox-agent\""},
      {"a command checksum that differs from the manifest", [&] { publish(kNew); }, url(), std::string(64, 'e'),
       "Pruefsumme aus Befehl/API weicht von der signierten Freigabe ab — Update abgelehnt, alte Version laeuft weiter"},
      {"a manifest signed by another key",
       [&] {
         publish(kNew);
         SigningKey other;
         serve("/downloads/agent/version.json.sig", other.sign("{}"));
       },
       url(), "", "signierte Freigabe: Signatur von version.json ungueltig"},
      {"a new executable whose probe exits 1", [&] { publish(failing); }, url(), "",
       "neue Binary ist auf diesem System nicht lauffaehig — Update abgebrochen, alte Version laeuft weiter: Probelauf "
       ".telvarinox-agent-update-"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto st = updater.applyUpdate(ctx, "", c.url, c.checksum);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_THAT(st.error().text(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(files(), std::set<std::string>{"telvarinox-agent"}) << c.name;
    EXPECT_EQ(content(agent), kOld) << c.name;
  }
  EXPECT_EQ(updater.installedPath(), "");
}

TEST_F(Apply, AnInstalledFileThatDoesNotStartIsRolledBack) {
  // Starts under its download name, fails under the agent's own.
  const std::string treacherous =
      "#!/bin/sh\ncase \"$0\" in *.telvarinox-agent-update-*) echo telvarinox-agent 1.0.0.400;; *) echo kaputt; exit 1;; "
      "esac\n";
  publish(treacherous);
  auto st = updater.applyUpdate(ctx, "1.0.0.400", url(), "");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("neue Binary startet nicht, alte Version wiederhergestellt: Probelauf "
                                            "telvarinox-agent --version fehlgeschlagen: exit status 1 (Ausgabe: \"kaputt\")"));
  EXPECT_EQ(files(), std::set<std::string>{"telvarinox-agent"});
  EXPECT_EQ(content(agent), kOld);
}

TEST_F(Apply, AStuckBackupGetsATimedNameAndTheSwapProceeds) {
  fs::create_directories(agent + ".old/stuck");  // a non-empty folder cannot be unlinked
  auto st = updater.applyUpdate(ctx, "", url(), "");
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(content(agent), kNew);
  auto names = files();
  ASSERT_EQ(names.size(), 3u);
  names.erase("telvarinox-agent");
  names.erase("telvarinox-agent.old");
  EXPECT_THAT(*names.begin(), StartsWith("telvarinox-agent.old."));
  EXPECT_EQ(content(dir + "/" + *names.begin()), kOld);
}

// The tray companion as the updater sees it: counts its restarts.
class FakeTray : public TrayBegleiter {
 public:
  std::string DateiName() const override { return "telvarinox-agent-tray"; }
  core::Status NeuStarten(const core::Context&) override {
    ++neustarts;
    if (fehler) return core::fail("kein Desktop");
    return {};
  }
  std::atomic<int> neustarts{0};
  bool fehler = false;
};

const std::string kOldTray = "old tray";
const std::string kNewTray = "new tray";

TEST_F(Apply, TheTrayFileIsSwappedWithTheAgentAndRunningTraysRestart) {
  auto tray = std::make_shared<FakeTray>();
  tray->fehler = true;  // a failed restart does not fail the update
  updater.SetTrayBegleiter(tray);
  ASSERT_TRUE(core::write_file(dir + "/telvarinox-agent-tray", kOldTray, 0755));
  publish(kNew, "", kNewTray);
  auto st = updater.applyUpdate(ctx, "1.0.0.400", url(), "", trayUrl(), core::to_upper(sha256Hex(kNewTray)));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(content(agent), kNew);
  EXPECT_EQ(content(dir + "/telvarinox-agent-tray"), kNewTray);
  EXPECT_EQ(content(dir + "/telvarinox-agent-tray.old"), kOldTray);
  EXPECT_EQ(fs::status(dir + "/telvarinox-agent-tray").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(tray->neustarts.load(), 1);
  EXPECT_EQ(files(), (std::set<std::string>{"telvarinox-agent", "telvarinox-agent.old", "telvarinox-agent-tray",
                                            "telvarinox-agent-tray.old"}));
}

TEST_F(Apply, TrayFileRefusalsLeaveBothExecutablesUntouched) {
  auto tray = std::make_shared<FakeTray>();
  updater.SetTrayBegleiter(tray);
  ASSERT_TRUE(core::write_file(dir + "/telvarinox-agent-tray", kOldTray, 0755));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string tray_url;
    std::string tray_checksum;
    const char* want;
  } cases[] = {
      {"a tray file that differs from its manifest digest",
       [&] {
         publish(kNew, "", kNewTray);
         serve("/downloads/agent/telvarinox-agent-tray", "tampered");
       },
       trayUrl(), "", "tray-datei: checksum-verify: checksum mismatch: expected="},
      {"a manifest without a tray entry", [&] { publish(kNew); serve("/downloads/agent/telvarinox-agent-tray", kNewTray); },
       trayUrl(), "", "tray-datei: die signierte Freigabe nennt keine Tray-Datei fuer "},
      {"a tray URL outside the download area", [&] { publish(kNew, "", kNewTray); },
       server.url("/elsewhere/telvarinox-agent-tray"), "", "tray-datei: download-url abgelehnt: "},
      {"a tray checksum that differs from the manifest", [&] { publish(kNew, "", kNewTray); }, trayUrl(),
       std::string(64, 'e'), "Pruefsumme der Tray-Datei aus Befehl/API weicht von der signierten Freigabe ab"},
      {"status 404 for the tray file",
       [&] {
         publish(kNew, "", kNewTray);
         serve("/downloads/agent/telvarinox-agent-tray", "", 404);
       },
       trayUrl(), "", "tray-datei: download: download http 404 — Update abgebrochen, nichts getauscht"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto st = updater.applyUpdate(ctx, "", url(), "", c.tray_url, c.tray_checksum);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_THAT(st.error().text(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(files(), (std::set<std::string>{"telvarinox-agent", "telvarinox-agent-tray"})) << c.name;
    EXPECT_EQ(content(agent), kOld) << c.name;
    EXPECT_EQ(content(dir + "/telvarinox-agent-tray"), kOldTray) << c.name;
  }
  EXPECT_EQ(tray->neustarts.load(), 0);
}

TEST_F(Apply, WithoutTrayCompanionOrTrayUrlOnlyTheAgentIsUpdated) {
  ASSERT_TRUE(core::write_file(dir + "/telvarinox-agent-tray", kOldTray, 0755));
  publish(kNew, "", kNewTray);
  ASSERT_TRUE(updater.applyUpdate(ctx, "", url(), "", trayUrl(), "").has_value());  // no companion
  EXPECT_EQ(content(dir + "/telvarinox-agent-tray"), kOldTray);

  ASSERT_TRUE(core::write_file(agent, kOld, 0755));
  auto tray = std::make_shared<FakeTray>();
  updater.SetTrayBegleiter(tray);
  ASSERT_TRUE(updater.applyUpdate(ctx, "", url(), "", "", "").has_value());
  EXPECT_EQ(content(agent), kNew);
  EXPECT_EQ(content(dir + "/telvarinox-agent-tray"), kOldTray);
  EXPECT_EQ(tray->neustarts.load(), 0);
}

TEST_F(Apply, AMissingTrayFileIsFetchedOnlyAsTheSignedReleaseNamesIt) {
  auto tray = std::make_shared<FakeTray>();
  updater.SetTrayBegleiter(tray);
  const std::string api = "/api/v1/agents/latest-version?arch=" + std::string(hostArch()) + "&os=" + std::string(hostOS());
  auto antwort = [&](const std::string& tray_url, const std::string& tray_sha) {
    serve(api, "{\"version\":\"1.0.0.400\",\"platform\":\"p\",\"url\":\"" + url() + "\",\"trayUrl\":\"" +
                   tray_url + "\",\"traySha256\":\"" + tray_sha + "\"}");
  };
  const std::string ziel = dir + "/telvarinox-agent-tray";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* log;
  } refusals[] = {
      {"no tray file for this platform", [&] { publish(kNew, "", kNewTray); antwort("", ""); },
       "updater: Tray-Nachladen — der Server liefert keine Tray-Datei fuer diese Plattform"},
      {"a tampered tray file",
       [&] {
         publish(kNew, "", kNewTray);
         serve("/downloads/agent/telvarinox-agent-tray", "tampered");
         antwort(trayUrl(), "");
       },
       "updater: Tray-Nachladen fehlgeschlagen"},
      {"a manifest without a tray entry",
       [&] {
         publish(kNew);
         serve("/downloads/agent/telvarinox-agent-tray", kNewTray);
         antwort(trayUrl(), sha256Hex(kNewTray));
       },
       "updater: Tray-Nachladen fehlgeschlagen"},
      {"an answer whose tray digest differs from the manifest",
       [&] { publish(kNew, "", kNewTray); antwort(trayUrl(), sha256Hex("other")); },
       "updater: Tray-Nachladen — signierte Freigabe fehlt oder passt nicht"},
      {"the API down", [&] { serve(api, "", 503); },
       "updater: Tray-Nachladen — Manifest nicht abrufbar, Symbol bleibt beim Konsolenprogramm"},
  };
  for (const auto& c : refusals) {
    c.arrange();
    testsupport::LogCapture logs;
    EXPECT_FALSE(updater.TrayNachladen(ctx)) << c.name;
    EXPECT_TRUE(logs->find(c.log).has_value()) << c.name;
    EXPECT_EQ(files(), std::set<std::string>{"telvarinox-agent"}) << c.name;
  }

  publish(kNew, "", kNewTray);
  antwort(trayUrl(), "");
  EXPECT_TRUE(updater.TrayNachladen(ctx));
  EXPECT_EQ(content(ziel), kNewTray);
  EXPECT_EQ(fs::status(ziel).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(files(), (std::set<std::string>{"telvarinox-agent", "telvarinox-agent-tray"}));
  EXPECT_EQ(tray->neustarts.load(), 0);
}

TEST_F(Apply, ProbeAnswers) {
  struct Case {
    const char* name;
    std::string script;
    const char* version;  // nullptr: the probe fails
    const char* error;
  } cases[] = {
      {"the expected line", kNew, "1.0.0.400", nullptr},
      {"another format passes without a version", "#!/bin/sh\necho version 7\n", "", nullptr},
      {"no output", "#!/bin/sh\nexit 0\n", nullptr, "Probelauf probe --version lieferte keine Ausgabe"},
      {"an error on stderr and exit 3", "#!/bin/sh\necho nope >&2\nexit 3\n", nullptr,
       "Probelauf probe --version fehlgeschlagen: exit status 3 (Ausgabe: \"nope\")"},
      {"not an executable", "MZ\x90", nullptr, "Probelauf probe --version fehlgeschlagen: "},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/probe";
    ::unlink(path.c_str());
    ASSERT_TRUE(core::write_file(path, c.script, 0755));
    auto v = updater.probeBinary(ctx, path);
    if (c.version != nullptr) {
      ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().text();
      EXPECT_EQ(*v, c.version) << c.name;
    } else {
      ASSERT_FALSE(v.has_value()) << c.name;
      EXPECT_THAT(v.error().text(), StartsWith(c.error)) << c.name;
    }
  }
}

TEST_F(Apply, RestoreBackupCases) {
  EXPECT_EQ(restoreBackup(agent, "").error().text(), "keine Sicherung vorhanden");
  EXPECT_THAT(restoreBackup(agent, dir + "/none.old").error().text(), StartsWith("Sicherung " + dir + "/none.old nicht auffindbar: "));
  ASSERT_TRUE(core::write_file(agent + ".old", kOld, 0755));
  ASSERT_TRUE(core::write_file(agent, kNew, 0755));
  ASSERT_TRUE(restoreBackup(agent, agent + ".old").has_value());
  EXPECT_EQ(files(), std::set<std::string>{"telvarinox-agent"});
  EXPECT_EQ(content(agent), kOld);
}

TEST(Versions, ParseAndCompare) {
  EXPECT_EQ(parseVersionLite("1.0.0.392"), (std::array<int64_t, 4>{1, 0, 0, 392}));
  EXPECT_EQ(parseVersionLite(" v2.1.3-rc1"), (std::array<int64_t, 4>{2, 1, 3, 0}));
  EXPECT_EQ(parseVersionLite("1.x.5"), (std::array<int64_t, 4>{1, 0, 0, 0}));
  EXPECT_EQ(parseVersionLite("1.2+build.3"), (std::array<int64_t, 4>{1, 2, 3, 0}));
  EXPECT_EQ(parseVersionLite("99999999999999999999.1"), (std::array<int64_t, 4>{0, 0, 0, 0}));
  struct Case {
    const char *latest, *current;
    bool newer;
  } cases[] = {
      {"1.0.0.10", "1.0.0.9", true}, {"1.0.1", "1.0.0.9", true},  {"1.0.0.9", "1.0.0.10", false},
      {"v1.2.3", "1.2.3", false},    {"1.2.3", "1.2.3", false},   {"", "1.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;

  Updater u("https://h", "1.0.0.392", "2026-10-26T01:56:43Z", {});
  LatestVersionResponse older_number_later_build;
  older_number_later_build.Version = "1.0.0.100";
  older_number_later_build.BuiltAt = "2026-10-26T01:56:44Z";
  EXPECT_TRUE(u.shouldUpdate(older_number_later_build));
  LatestVersionResponse same_build;
  same_build.Version = "1.0.0.999";
  same_build.BuiltAt = "2026-10-26T01:56:43Z";
  EXPECT_FALSE(u.shouldUpdate(same_build));
  same_build.BuiltAt = "";
  EXPECT_TRUE(u.shouldUpdate(same_build));
}

TEST_F(Apply, UpdateCommandResults) {
  auto bad = updater.Update(ctx, "{\"url\": 5}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "parse update request: url ist kein Text");
  EXPECT_THAT(updater.Update(ctx, "[").error().text(), StartsWith("parse update request: invalid JSON"));

  auto rejected = updater.Update(ctx, "{\"url\":\"https://user:secret@evil/downloads/agent/x\"}");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->result["status"], "rejected");
  EXPECT_EQ(rejected->result["error"], "download-url mit userinfo (user:pass@host) nicht erlaubt");
  ASSERT_TRUE(rejected->error.has_value());

  auto failed = updater.Update(ctx, "{\"url\":\"" + url() + "\",\"version\":\"1.0.0.401\"}");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->result["status"], "failed");
  EXPECT_THAT(failed->result["error"].get<std::string>(), HasSubstr("Update nennt Version \"1.0.0.401\""));

  // The answer goes out first; the restart follows on a task of its own, from the installed path.
  std::atomic<int> exits{0};
  std::mutex mu;
  std::vector<std::string> started;
  updater.zeiten.neustartVerzug = std::chrono::milliseconds(50);
  updater.eigeneArgumente = [] { return std::vector<std::string>{"--flag"}; };
  updater.abkoppeln = [&](const core::ProcessSpec& spec) -> core::Result<pid_t> {
    std::lock_guard lk(mu);
    started = spec.argv;
    return 4242;
  };
  updater.beenden = [&](int code) { exits += code == 0 ? 1 : 100; };
  auto applied = updater.Update(ctx, "{\"url\":\"" + url() + "\",\"version\":\"1.0.0.400\",\"checksum\":\"" +
                                         core::to_upper(sha256Hex(kNew)) + "\"}");
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->result, (core::json{{"status", "applied"}, {"version", "1.0.0.400"}, {"willRestart", true}}));
  EXPECT_FALSE(applied->error.has_value());
  EXPECT_EQ(content(agent), kNew);
  ASSERT_TRUE(testsupport::eventually([&] { return exits.load() != 0; }));
  EXPECT_EQ(exits.load(), 1);
  std::lock_guard lk(mu);
  EXPECT_EQ(started, (std::vector<std::string>{fs::canonical(agent).string(), "--flag"}));
}

TEST_F(Apply, PeriodicCheckAsksTheLatestVersionApi) {
  const std::string api = "/api/v1/agents/latest-version?arch=" + std::string(hostArch()) + "&os=" + std::string(hostOS());
  serve(api, "{\"version\":\"1.0.0.392\",\"builtAt\":\"2026-10-26T01:56:43Z\",\"url\":\"" + url() + "\"}");
  auto none = updater.CheckAndApply(ctx);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(*none);

  serve(api, "{\"version\":\"\",\"url\":\"x\"}");
  EXPECT_EQ(updater.CheckAndApply(ctx).error().text(), "latest-version response leer");
  serve(api, "upstream down", 502);
  EXPECT_EQ(updater.CheckAndApply(ctx).error().text(), "latest-version http 502: upstream down");

  serve(api, "{\"version\":\"1.0.0.400\",\"builtAt\":\"2026-11-01T00:00:00Z\",\"url\":\"" + url() + "\",\"sha256\":\"" +
                 sha256Hex(kNew) + "\"}");
  auto applied = updater.CheckAndApply(ctx);
  ASSERT_TRUE(applied.has_value()) << applied.error().text();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(content(agent), kNew);

  // A server configured by its WebSocket URL is asked over HTTP.
  Updater ws(server.url("").replace(0, 4, "ws"), "1.0.0.392", "2026-10-26T01:56:43Z", {release.pub()});
  EXPECT_TRUE(ws.fetchLatest(ctx).has_value());
}

TEST_F(Apply, ReleaseFolderFromTheScriptIsTrustedByTheTestKey) {
  std::string bin = dir + "/built-agent", out = dir + "/release";
  ASSERT_TRUE(core::write_file(bin, "#!/bin/sh\necho \"telvarinox-agent 1.0.0.401 (commit: abc, built: 2026-11-02T00:00:00Z)\"\n", 0755));
  core::ProcessSpec spec;
  spec.argv = {"bash", TLX_SCRIPTS_DIR "/make-release.sh", bin, TLX_UPDATER_TESTDATA "/release-test-key.pem", out};
  auto res = core::run_process(ctx, spec);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  ASSERT_EQ(res->exit_code, 0) << res->out << res->err;

  auto f = freigabeLesen(core::read_file(out + "/version.json").value_or(""),
                         core::read_file(out + "/version.json.sig").value_or(""), {TLX_TEST_RELEASE_KEY});
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(f->Version, "1.0.0.401");
  EXPECT_EQ(f->BuiltAt, "2026-11-02T00:00:00Z");
  std::string exe = out + "/telvarinox-agent-" + plattformSchluessel(false);
  EXPECT_TRUE(verifySHA256(exe, f->Checksums[plattformSchluessel(false)]).has_value());
  EXPECT_EQ(content(exe), content(bin));
}

}  // namespace
}  // namespace tlx::updater
