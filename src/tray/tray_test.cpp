#include "tray/tray.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "beendeschutz/schutz.h"
#include "core/clock.h"
#include "core/file.h"
#include "support/bcrypt.h"
#include "version/version.h"

using namespace tlx;
using tray::Aktion;
namespace fs = std::filesystem;

namespace {

// A desktop that answers the password dialog from a script and records what the tray showed.
class SkriptUI : public tray::Oberflaeche {
 public:
  void MenuZeigen(const std::vector<tray::Eintrag>& e) override { menu = e; }
  void TooltipSetzen(const std::string& t) override { tooltip = t; }
  std::optional<std::string> PasswortFragen(const core::Context&, const std::string& aufforderung) override {
    fragen.push_back(aufforderung);
    if (antworten.empty()) return std::nullopt;
    auto a = antworten.front();
    antworten.erase(antworten.begin());
    return a;
  }
  void Meldung(const std::string& titel, const std::string& text) override { meldungen.emplace_back(titel, text); }
  void Oeffnen(const std::string& pfad) override { geoeffnet.push_back(pfad); }

  std::vector<tray::Eintrag> menu;
  std::string tooltip;
  std::vector<std::optional<std::string>> antworten;
  std::vector<std::string> fragen;
  std::vector<std::pair<std::string, std::string>> meldungen;
  std::vector<std::string> geoeffnet;
};

const std::string kAgentID = "a1b2c3d4-e5f6-7890-abcd-ef1234567890";

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tray_test_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (loop) loop->Schliessen();
    fs::remove_all(dir);
  }
  // The real release endpoint with its lockout, published as the service publishes it.
  void dienst(const std::string& hash) {
    schutz = std::make_unique<beendeschutz::Schutz>(hash, uhr);
    auto l = beendeschutz::Loopback::Starten(*schutz);
    ASSERT_TRUE(l);
    loop = std::move(*l);
    info(loop->Port(), loop->Token());
  }
  void info(int port, const std::string& token = "") {
    ASSERT_TRUE(secrets::SaveTrayInfo(pfad("tray-info.json"),
                                      {kAgentID, "https://platform.example:8443/api/x", port, {}, token}));
  }
  void schreiben(const std::string& name, const std::string& text) {
    std::ofstream(pfad(name), std::ios::binary) << text;
  }
  std::string pfad(const std::string& name) { return (dir / name).string(); }

  fs::path dir;
  core::ManualClock uhr;
  std::unique_ptr<beendeschutz::Schutz> schutz;
  std::unique_ptr<beendeschutz::Loopback> loop;
  SkriptUI ui;
};

}  // namespace

TEST(TrayText, MenuAsTheUserSeesIt) {
  auto m = tray::MenuEintraege();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : m) got.emplace_back(e.text, e.tooltip);
  std::vector<std::pair<std::string, std::string>> want = {
      {std::string("telvarinox Agent  v") + version::Version, ""},
      {"", ""},
      {"Info…", "Agent-Status anzeigen"},
      {"Log-Datei oeffnen", "telvarinox-agent.log im Standard-Editor oeffnen"},
      {"Installations-Ordner oeffnen", "Explorer im Programm-Ordner oeffnen"},
      {"Status aktualisieren", "Re-Read .env / Version-Refresh im Tooltip"},
      {"", ""},
      {"Dienst-Stopp freigeben (10 Min)…",
       "Nach Passwort nimmt der Dienst 10 Minuten lang Stop-Service / services.msc an"},
      {"Agent-Dienst beenden…", "Beendet den Dienst nach Passwort — er bleibt bis zum naechsten Start unten"},
      {"Tray beenden…", "Schliesst nur das Tray-Icon (Passwort) — Dienst laeuft weiter"},
  };
  EXPECT_EQ(got, want);
  EXPECT_FALSE(m[0].aktiv);
  int aktiv = 0;
  for (const auto& e : m) aktiv += e.aktiv && e.aktion != Aktion::keine;
  EXPECT_EQ(aktiv, 7);
}

TEST(TrayText, HostAndShortIdentifier) {
  struct Fall {
    std::string url, host;
  } hosts[] = {
      {"https://platform.example:8443/api/v1", "platform.example:8443"},
      {"http://10.0.0.1/", "10.0.0.1"},
      {"platform.example", "platform.example"},
      {"/nur/pfad", "/nur/pfad"},  // a slash at the start is not cut
      {"", ""},
  };
  for (const auto& f : hosts) EXPECT_EQ(tray::HostTeil(f.url), f.host) << f.url;
  EXPECT_EQ(tray::KurzeID("123456789012"), "123456789012");
  EXPECT_EQ(tray::KurzeID("1234567890123"), "12345678…0123");
  EXPECT_EQ(tray::KurzeID(""), "");
}

TEST_F(TrayTest, TooltipAndInfoFollowTheFile) {
  tray::Tray t(dir.string(), ui);
  t.Bereit();
  EXPECT_EQ(ui.menu.size(), 10u);
  EXPECT_EQ(ui.tooltip, "telvarinox Agent — noch nicht registriert");
  EXPECT_NE(tray::InfoText(tray::StandLesen(dir.string())).find("noch nicht registriert\noder die tray-info.json wurde "
                                                                 "noch nicht geschrieben.\n\nDer Tray-Prozess"),
            std::string::npos);

  info(0);
  t.Ausfuehren(core::Context(), Aktion::status_aktualisieren);
  EXPECT_EQ(ui.tooltip, std::string("telvarinox Agent v") + version::Version + "\nplatform.example:8443\nID: a1b2c3d4…7890");
  t.Ausfuehren(core::Context(), Aktion::info);
  ASSERT_EQ(ui.meldungen.size(), 1u);
  EXPECT_EQ(ui.meldungen[0].first, "telvarinox Agent — Info");
  const std::string& text = ui.meldungen[0].second;
  EXPECT_EQ(text.rfind(std::string("telvarinox Agent\n\nVersion:   ") + version::Version + "\nCommit:    " +
                           version::Commit + "\nBuilt:     " + version::BuildDate + "\nCompiler:  GCC ",
                       0),
            0u);
  EXPECT_NE(text.find("\n\nServer:    https://platform.example:8443/api/x\nAgent-ID:  " + kAgentID +
                      "\n\nDer Tray-Prozess laeuft in deiner User-Session.\n"),
            std::string::npos);

  // No server in the file yet: .env has it, whatever else is in there.
  schreiben("tray-info.json", R"({"agentId":"kurz","serverUrl":""})");
  schreiben(".env", "\x01\x02 garbage without equals\n=\n'unclosed\nAGENT_SERVER_URL=\"https://aus.env/x\"\n\xff\xfe\n");
  t.RefreshTooltip();
  EXPECT_EQ(ui.tooltip, std::string("telvarinox Agent v") + version::Version + "\naus.env\nID: kurz");
}

TEST_F(TrayTest, OpensLogAndFolderOfTheAgent) {
  tray::Tray t(dir.string(), ui);
  EXPECT_FALSE(t.Ausfuehren(core::Context(), Aktion::log_oeffnen));
  EXPECT_FALSE(t.Ausfuehren(core::Context(), Aktion::ordner_oeffnen));
  EXPECT_EQ(ui.geoeffnet, (std::vector<std::string>{pfad("telvarinox-agent.log"), dir.string()}));
  EXPECT_TRUE(ui.meldungen.empty());
}

TEST_F(TrayTest, ReleaseWindowWithTheRightPassword) {
  dienst(testsupport::bcrypt_of("richtig"));
  tray::Tray t(dir.string(), ui);
  ui.antworten = {"richtig"};
  EXPECT_FALSE(t.Ausfuehren(core::Context(), Aktion::freigabe));
  EXPECT_TRUE(schutz->Freigegeben());
  ASSERT_EQ(ui.fragen.size(), 1u);
  EXPECT_EQ(ui.fragen[0], "Agent-Passwort eingeben, um den Dienst-Stopp fuer 10 Minuten freizugeben:");
  ASSERT_EQ(ui.meldungen.size(), 1u);
  EXPECT_EQ(ui.meldungen[0].first, "telvarinox Agent — Freigabe");
  EXPECT_EQ(ui.meldungen[0].second, "Stopp freigegeben bis " + core::hh_mm_ss_local(*schutz->FreigabeBis()) +
                                        ".\n\nBis dahin nimmt der Dienst Stop-Service, sc stop und den Stopp-Knopf "
                                        "in services.msc an.");
}

TEST_F(TrayTest, StopTheServiceWithTheRightPassword) {
  dienst(testsupport::bcrypt_of("richtig"));
  tray::Tray t(dir.string(), ui);
  ui.antworten = {"richtig"};
  EXPECT_FALSE(t.Ausfuehren(core::Context(), Aktion::dienst_beenden));
  EXPECT_TRUE(schutz->StoppAnforderung().try_take());
  EXPECT_EQ(ui.fragen.at(0),
            "Agent-Passwort eingeben, um den Agent-Dienst jetzt zu beenden.\nDer Dienst bleibt bis zum naechsten "
            "Start (Neustart des Rechners oder Start-Service) unten.");
  EXPECT_EQ(ui.meldungen, (std::vector<std::pair<std::string, std::string>>{
                              {"telvarinox Agent — Beenden", "Der Agent-Dienst wird beendet."}}));
}

TEST_F(TrayTest, WrongPasswordsThenTheLock) {
  dienst(testsupport::bcrypt_of("richtig"));
  tray::Tray t(dir.string(), ui);
  ui.antworten = {"falsch1", "falsch2", "falsch3", "falsch4", "falsch5", "richtig"};
  for (int i = 0; i < 5; ++i) t.Ausfuehren(core::Context(), i % 2 ? Aktion::dienst_beenden : Aktion::freigabe);
  t.Ausfuehren(core::Context(), Aktion::freigabe);
  ASSERT_EQ(ui.meldungen.size(), 6u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ui.meldungen[i].first, i % 2 ? "telvarinox Agent — Beenden" : "telvarinox Agent — Freigabe");
    EXPECT_EQ(ui.meldungen[i].second, "Abgelehnt: falsches Passwort");
  }
  // The fifth wrong one locks the input; then the right password is refused too.
  EXPECT_EQ(ui.meldungen[4].second, "Abgelehnt: zu viele Fehlversuche, Eingabe vorerst gesperrt");
  EXPECT_EQ(ui.meldungen[5].second, "Abgelehnt: zu viele Fehlversuche, Eingabe vorerst gesperrt");
  EXPECT_FALSE(schutz->Freigegeben());
  EXPECT_FALSE(schutz->StoppAnforderung().try_take());
}

TEST_F(TrayTest, CancelledDialogShowsNothing) {
  dienst(testsupport::bcrypt_of("richtig"));
  tray::Tray t(dir.string(), ui);
  ui.antworten = {std::nullopt, std::string(), std::nullopt};
  EXPECT_FALSE(t.Ausfuehren(core::Context(), Aktion::freigabe));
  EXPECT_FALSE(t.Ausfuehren(core::Context(), Aktion::dienst_beenden));
  EXPECT_FALSE(t.Ausfuehren(core::Context(), Aktion::tray_beenden));
  EXPECT_EQ(ui.fragen.size(), 3u);
  EXPECT_TRUE(ui.meldungen.empty());
  EXPECT_FALSE(schutz->Freigegeben());
}

TEST_F(TrayTest, QuittingTheTray) {
  tray::Tray t(dir.string(), ui);
  // No file, or no port: no service to ask, no password.
  EXPECT_TRUE(t.Ausfuehren(core::Context(), Aktion::tray_beenden));
  info(0);
  EXPECT_TRUE(t.Ausfuehren(core::Context(), Aktion::tray_beenden));
  EXPECT_TRUE(ui.fragen.empty());

  dienst(testsupport::bcrypt_of("richtig"));
  ui.antworten = {"falsch", "richtig"};
  EXPECT_FALSE(t.Ausfuehren(core::Context(), Aktion::tray_beenden));
  EXPECT_EQ(ui.fragen.at(0),
            "Agent-Passwort eingeben, um das Tray-Symbol zu beenden (der Dienst laeuft weiter):");
  EXPECT_EQ(ui.meldungen, (std::vector<std::pair<std::string, std::string>>{
                              {"telvarinox Agent — Tray beenden", "Abgelehnt: falsches Passwort"}}));
  EXPECT_TRUE(t.Ausfuehren(core::Context(), Aktion::tray_beenden));
  EXPECT_FALSE(schutz->Freigegeben());  // only checked
}

TEST_F(TrayTest, QuittingWhenTheServiceHasNoPasswordYet) {
  dienst("");
  tray::Tray t(dir.string(), ui);
  ui.antworten = {"egal"};
  EXPECT_TRUE(t.Ausfuehren(core::Context(), Aktion::tray_beenden));
  EXPECT_TRUE(ui.meldungen.empty());

  // With a token that is not the endpoint's, the endpoint cannot prove itself: no leave to quit,
  // and the password stays with the tray.
  dienst(testsupport::bcrypt_of("richtig"));
  info(loop->Port(), "ein-falsches-token");
  ui.antworten = {"richtig"};
  EXPECT_FALSE(t.Ausfuehren(core::Context(), Aktion::tray_beenden));
  EXPECT_EQ(ui.meldungen.at(0).second, "Abgelehnt: Dienst nicht erreichbar (am Freigabe-Port " +
                                           std::to_string(loop->Port()) +
                                           " antwortet nicht der Dienst dieses Agenten -- Passwort nicht gesendet)");
}

int freier_toter_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(TrayTest, BadTrayInfoIsReportedNeverCrashes) {
  struct Fall {
    std::string name;
    std::function<void()> anlegen;
    std::string meldung;  // after "Abgelehnt: "; empty: starts with the text in praefix
    bool fragt = false;   // the password is asked for
  };
  std::string gross = R"({"agentId":")" + std::string(200 * 1024, 'x') + R"(","freigabePort":1})";
  int tot = freier_toter_port();
  std::vector<Fall> faelle = {
      {"missing", [] {}, "tray-info.json nicht lesbar -- laeuft der Dienst?"},
      {"directory", [&] { fs::create_directory(pfad("tray-info.json")); }, "tray-info.json nicht lesbar -- laeuft der Dienst?"},
      {"not json", [&] { schreiben("tray-info.json", "{\"agentId\": "); }, "tray-info.json nicht lesbar -- laeuft der Dienst?"},
      {"wrong types", [&] { schreiben("tray-info.json", R"({"agentId":5,"freigabePort":"1234"})"); },
       "tray-info.json nicht lesbar -- laeuft der Dienst?"},
      {"array", [&] { schreiben("tray-info.json", "[1,2]"); }, "tray-info.json nicht lesbar -- laeuft der Dienst?"},
      {"huge", [&] { schreiben("tray-info.json", gross); }, "tray-info.json nicht lesbar -- laeuft der Dienst?"},
      {"port 0", [&] { info(0); }, "der Dienst laeuft nicht oder ist noch nicht bereit (kein Freigabe-Port)"},
      {"port -5", [&] { schreiben("tray-info.json", R"({"agentId":"x","serverUrl":"","freigabePort":-5})"); },
       "der Dienst laeuft nicht oder ist noch nicht bereit (kein Freigabe-Port)"},
      {"port 70000", [&] { info(70000); }, "ungueltiger Freigabe-Port 70000 in tray-info.json"},
      {"port 1e12", [&] { schreiben("tray-info.json", R"({"freigabePort":1e12})"); },
       "tray-info.json nicht lesbar -- laeuft der Dienst?"},
      {"dead port", [&] { info(tot, "t"); }, "Dienst nicht erreichbar: ", true},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    fs::remove_all(pfad("tray-info.json"));
    f.anlegen();
    SkriptUI u;
    u.antworten = {"geheim"};
    tray::Tray t(dir.string(), u);
    t.Bereit();
    EXPECT_FALSE(u.tooltip.empty());
    EXPECT_FALSE(t.Ausfuehren(core::Context(), Aktion::freigabe));
    EXPECT_EQ(u.fragen.size(), f.fragt ? 1u : 0u);
    ASSERT_EQ(u.meldungen.size(), 1u);
    EXPECT_EQ(u.meldungen[0].first, "telvarinox Agent — Freigabe");
    EXPECT_EQ(u.meldungen[0].second.rfind("Abgelehnt: " + f.meldung, 0), 0u) << u.meldungen[0].second;
    t.Ausfuehren(core::Context(), Aktion::info);  // says what it cannot read
    if (f.name != "missing" && f.name.rfind("port", 0) != 0 && f.name != "dead port") {
      EXPECT_NE(u.meldungen.back().second.find("geschrieben.\n("), std::string::npos) << u.meldungen.back().second;
    }
  }
}

TEST_F(TrayTest, ClicksRunOneAfterTheOtherUntilQuit) {
  tray::Tray t(dir.string(), ui);
  t.Bereit();
  t.Geklickt(Aktion::info);
  t.Geklickt(Aktion::ordner_oeffnen);
  t.Geklickt(Aktion::tray_beenden);  // no service: quits at once
  t.Geklickt(Aktion::info);          // never run
  t.Laufen(core::Context());
  EXPECT_EQ(ui.meldungen.size(), 1u);
  EXPECT_EQ(ui.geoeffnet.size(), 1u);

  // An ended context ends the loop too.
  core::Context ctx = core::with_cancel(core::Context());
  ctx.cancel();
  t.Laufen(ctx);
}
