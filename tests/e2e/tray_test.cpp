#include <gtest/gtest.h>

#include <filesystem>

#include "core/file.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"
#include "support/agent_setup.h"
#include "support/bcrypt.h"
#include "support/eventually.h"
#include "tray/tray.h"

using namespace tlx;
using namespace std::chrono_literals;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::slurp;

namespace {

class SkriptUI : public tray::Oberflaeche {
 public:
  void MenuZeigen(const std::vector<tray::Eintrag>&) override {}
  void TooltipSetzen(const std::string& t) override { tooltip = t; }
  std::optional<std::string> PasswortFragen(const core::Context&, const std::string&) override { return passwort; }
  void Meldung(const std::string&, const std::string& text) override { meldungen.push_back(text); }
  void Oeffnen(const std::string&) override {}
  std::string tooltip, passwort;
  std::vector<std::string> meldungen;
};

void register_dir(const AgentDir& dir) { testsupport::register_with_exit_password(dir, "R1ght-Pw-42"); }

}  // namespace

TEST(Tray, PasswordActionsReachTheRunningAgent) {
  AgentDir dir("tray");
  register_dir(dir);
  AgentProcess agent(dir, {});
  ASSERT_TRUE(testsupport::release_port_published(dir)) << slurp(agent.stderr_path());

  SkriptUI ui;
  tray::Tray t(dir.path().string(), ui);
  t.Bereit();
  EXPECT_EQ(ui.tooltip.substr(ui.tooltip.find('\n')), "\n127.0.0.1:1\nID: agent-x");

  ui.passwort = "R1ght-Pw-42";
  t.Ausfuehren(core::Context(), tray::Aktion::freigabe);
  ui.passwort = "Wr0ng-Pw-77";
  for (int i = 0; i < 5; ++i) t.Ausfuehren(core::Context(), tray::Aktion::freigabe);
  ui.passwort = "R1ght-Pw-42";
  EXPECT_FALSE(t.Ausfuehren(core::Context(), tray::Aktion::tray_beenden));
  ASSERT_EQ(ui.meldungen.size(), 7u);
  EXPECT_EQ(ui.meldungen[0].rfind("Stopp freigegeben bis ", 0), 0u) << ui.meldungen[0];
  EXPECT_EQ(ui.meldungen[1], "Abgelehnt: falsches Passwort");
  EXPECT_EQ(ui.meldungen[5], "Abgelehnt: zu viele Fehlversuche, Eingabe vorerst gesperrt");
  EXPECT_EQ(ui.meldungen[6], "Abgelehnt: zu viele Fehlversuche, Eingabe vorerst gesperrt");
  EXPECT_FALSE(agent.wait_exit(200ms));

  std::string log = slurp(dir.file("telvarinox-agent.log"));
  EXPECT_EQ(log.find("R1ght-Pw-42"), std::string::npos);
  EXPECT_EQ(log.find("Wr0ng-Pw-77"), std::string::npos);
  // A console run leaves the autostart entry alone; this machine has no logind to find sessions in.
  EXPECT_NE(log.find("tray: interaktiver Lauf -- Autostart-Eintrag wird nicht angefasst"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"tray: initial spawn skipped\""), std::string::npos) << log;
}

TEST(Tray, TrayFlagRunsTheTrayFileBesideTheAgent) {
  AgentDir dir("trayflag");
  {
    AgentProcess p(dir, {"--tray"});
    EXPECT_EQ(p.wait_exit(30s).value_or(-100), 1);
    EXPECT_EQ(slurp(p.stderr_path()), "tray: telvarinox-agent-tray fehlt neben dem Programm -- kein Tray-Symbol moeglich\n");
  }
  ASSERT_TRUE(core::write_file(dir.file("telvarinox-agent-tray"), "#!/bin/sh\necho \"tray $#\" > \"$(dirname \"$0\")/lief\"\n", 0755));
  AgentProcess p(dir, {"--tray"});
  EXPECT_EQ(p.wait_exit(30s).value_or(-100), 0);
  EXPECT_EQ(slurp(dir.file("lief")), "tray 0\n");
}
