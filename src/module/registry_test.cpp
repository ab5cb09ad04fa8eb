#include "module/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"
#include "support/fake_module.h"

using namespace tlx;
using testsupport::FakeModule;
using testsupport::GuardedFakeModule;
using testsupport::attr_text;

namespace {

const char* kNotActivated =
    "modul \"cirunner\" ist auf diesem Agent nicht aktiviert — Befehl \"ci.run\" abgelehnt. Modul zuerst installieren "
    "(install_module) oder in AGENT_MODULES_ENABLED eintragen";

std::string exec_payload(const std::string& module, const std::string& command) {
  return R"({"module":")" + module + R"(","command":{"name":")" + command + R"(","params":{"x":1}}})";
}

}  // namespace

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& m : {backup, monitoring, updates, docker}) reg.Register(m);
    reg.Register(cirunner);
    logs->clear();
  }
  size_t count(const std::string& msg) {
    size_t n = 0;
    for (const auto& r : logs->records()) n += r.msg == msg;
    return n;
  }

  module::Registry reg;
  core::Context ctx;
  std::shared_ptr<FakeModule> backup = std::make_shared<FakeModule>("backup");
  std::shared_ptr<FakeModule> monitoring = std::make_shared<FakeModule>("monitoring");
  std::shared_ptr<FakeModule> updates = std::make_shared<FakeModule>("system-updates");
  std::shared_ptr<FakeModule> docker = std::make_shared<FakeModule>("docker", "running");
  std::shared_ptr<GuardedFakeModule> cirunner = std::make_shared<GuardedFakeModule>("cirunner");
  testsupport::LogCapture logs;
};

TEST_F(RegistryTest, RegisterReplacesAndLogs) {
  auto other = std::make_shared<FakeModule>("backup");
  reg.Register(other);
  EXPECT_EQ(reg.Get("backup"), other);
  EXPECT_EQ(reg.Get("Backup"), nullptr);
  auto rec = logs->find("module registered");
  ASSERT_TRUE(rec);
  EXPECT_EQ(attr_text(*rec, "module"), "backup");
  EXPECT_EQ(attr_text(*rec, "version"), "0.0.1");
}

TEST_F(RegistryTest, ExecuteActivationPolicy) {
  struct Case {
    const char* name;
    bool strict;
    std::vector<std::string> enabled;
    std::string module, command;
    bool activate_at_runtime;
    const char* want_error;  // nullptr: the module handles the command
    const char* want_warn;   // nullptr: no warning
  };
  const char* lenient = "module command an nicht aktiviertes modul (im nicht-strikten Modus zugelassen)";
  const char* refused = "module command abgelehnt: modul nicht aktiviert";
  const Case cases[] = {
      {"lenient runs after a warning", false, {}, "backup", "backup.run", false, nullptr, lenient},
      {"guarded refused also when lenient", false, {}, "cirunner", "ci.run", false, kNotActivated, refused},
      {"strict refuses", true, {}, "backup", "backup.run", false,
       "modul \"backup\" ist auf diesem Agent nicht aktiviert — Befehl \"backup.run\" abgelehnt. Modul zuerst "
       "installieren (install_module) oder in AGENT_MODULES_ENABLED eintragen",
       refused},
      // A stopped core module is not activated either, but it is never refused.
      {"core monitoring never refused", true, {}, "monitoring", "run_checks", false, nullptr, lenient},
      {"core system-updates never refused", true, {}, "system-updates", "scan", false, nullptr, lenient},
      {"enabled after normalising", true, {" BACKUP "}, "backup", "backup.run", false, nullptr, nullptr},
      {"running counts as activated", true, {}, "docker", "docker.list", false, nullptr, nullptr},
      {"activated at run time", true, {}, "cirunner", "ci.run", true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs->clear();
    reg.SetActivationPolicy(c.enabled, c.strict);
    if (c.activate_at_runtime) reg.markActivated(c.module);
    auto r = reg.ExecuteCommand(ctx, exec_payload(c.module, c.command));
    reg.clearActivated(c.module);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want_error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(core::dump(*r), R"({"handled":")" + c.command + R"(","params":"{\"x\":1}"})");
    }
    auto recs = logs->records();
    if (c.want_warn == nullptr) {
      EXPECT_TRUE(recs.empty()) << recs.front().msg;
      continue;
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logger::Level::Warn);
    EXPECT_EQ(recs[0].msg, c.want_warn);
    EXPECT_EQ(attr_text(recs[0], "module"), c.module);
    EXPECT_EQ(attr_text(recs[0], "command"), c.command);
    EXPECT_EQ(attr_text(recs[0], "hinweis"),
              c.want_warn == lenient ? "AGENT_STRICT_MODULE_ACTIVATION=true blockt solche Befehle" : "<absent>");
  }
}

TEST_F(RegistryTest, PayloadErrorsOfEveryOperation) {
  using Op = core::Result<core::ojson> (module::Registry::*)(const core::Context&, std::string_view);
  const std::pair<const char*, Op> ops[] = {{"install", &module::Registry::InstallModule},
                                            {"remove", &module::Registry::RemoveModule},
                                            {"configure", &module::Registry::ConfigureModule},
                                            {"execute", &module::Registry::ExecuteCommand}};
  struct Case {
    const char* payload;
    const char* want;  // "%s" stands for the operation
    bool prefix;       // the JSON library's own detail follows
  };
  const Case cases[] = {
      {"", "parse %s payload: invalid JSON: ", true},
      {"[1]", "parse %s payload: expected a JSON object, got array", false},
      {R"({"module":["backup"]})", "parse %s payload: field \"module\": expected a string, got array", false},
      {R"({"module":"backup","config":"x"})", "parse %s payload: field \"config\": expected an object, got string",
       false},
      {R"({"module":"Backup"})", "module \"Backup\" not found", false},
      {R"({"module":"ba\"ck\nup"})", R"(module "ba\"ck\nup" not found)", false},
      {"null", "module \"\" not found", false},
  };
  for (const auto& [op_name, op] : ops) {
    for (const auto& c : cases) {
      std::string want = c.want;
      if (auto pos = want.find("%s"); pos != std::string::npos) want.replace(pos, 2, op_name);
      auto r = (reg.*op)(ctx, c.payload);
      ASSERT_FALSE(r) << op_name << " " << c.payload;
      if (c.prefix) {
        EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
      } else {
        EXPECT_EQ(r.error().text(), want);
      }
    }
  }
  EXPECT_TRUE(backup->Calls().empty());
}

TEST_F(RegistryTest, ExecuteWithoutCommandFailsBeforeActivationCheck) {
  reg.SetActivationPolicy({}, true);
  auto r = reg.ExecuteCommand(ctx, R"({"module":"cirunner"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "command is required");
  EXPECT_TRUE(logs->records().empty());
}

TEST_F(RegistryTest, InstallStartsAndActivates) {
  reg.SetActivationPolicy({}, true);
  auto r = reg.InstallModule(ctx, R"({"module":"cirunner","config":{"token":"t","url":"u"}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["state"], "running");
  EXPECT_EQ(cirunner->Calls(), (std::vector<std::string>{"Install", "Start"}));
  EXPECT_EQ(core::dump(cirunner->LastConfig()), R"({"token":"t","url":"u"})");
  EXPECT_TRUE(reg.IsActivated("cirunner"));
  cirunner->SetState("stopped");
  EXPECT_TRUE(reg.IsActivated(" CIRunner"));  // activation outlives the running state
  auto rec = logs->find("module installed and started");
  ASSERT_TRUE(rec);
  EXPECT_EQ(attr_text(*rec, "module"), "cirunner");
  EXPECT_TRUE(reg.ExecuteCommand(ctx, exec_payload("cirunner", "ci.run")));
}

TEST_F(RegistryTest, InstallFailures) {
  struct Case {
    const char* op;
    const char* want;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"Install", "install cirunner: kaputt", {"Install"}},
      {"Start", "start cirunner after install: kaputt", {"Install", "Start"}},
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<GuardedFakeModule>("cirunner");
    reg.Register(m);
    m->FailNext(c.op, "kaputt");
    auto r = reg.InstallModule(ctx, R"({"module":"cirunner"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(m->Calls(), c.calls);
    EXPECT_FALSE(reg.IsActivated("cirunner"));
  }
}

TEST_F(RegistryTest, RemoveModule) {
  for (const char* core_name : {"monitoring", "system-updates"}) {
    logs->clear();
    auto r = reg.RemoveModule(ctx, std::string(R"({"module":")") + core_name + R"("})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("modul \"") + core_name +
                                    "\" gehoert zum Kern des Agents (Ueberwachung und Updates) und kann nicht entfernt "
                                    "werden");
    auto rec = logs->find("remove_module fuer Kern-Modul abgelehnt");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->level, logger::Level::Warn);
    EXPECT_EQ(attr_text(*rec, "module"), core_name);
  }
  EXPECT_TRUE(monitoring->Calls().empty());

  ASSERT_TRUE(reg.InstallModule(ctx, R"({"module":"backup"})"));
  backup->FailNext("Stop", "haengt");  // ignored: the module is uninstalled anyway
  auto r = reg.RemoveModule(ctx, R"({"module":"backup","keepData":true})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(core::dump(*r), R"({"status":"removed"})");
  EXPECT_EQ(backup->Calls(), (std::vector<std::string>{"Install", "Start", "Stop", "Uninstall"}));
  EXPECT_EQ(backup->LastKeepData(), true);
  EXPECT_TRUE(logs->find("module removed"));
  backup->SetState("stopped");
  EXPECT_EQ(reg.AllStatuses()["backup"].State, "disabled");

  backup->FailNext("Uninstall", "gesperrt");
  r = reg.RemoveModule(ctx, R"({"module":"backup"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "uninstall backup: gesperrt");
  EXPECT_EQ(backup->LastKeepData(), false);
}

TEST_F(RegistryTest, ConfigureNeitherStartsNorActivates) {
  auto r = reg.ConfigureModule(ctx, R"({"module":"backup","config":{"interval":5}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["state"], "stopped");
  EXPECT_EQ(backup->Calls(), std::vector<std::string>{"Configure"});
  EXPECT_EQ(core::dump(backup->LastConfig()), R"({"interval":5})");
  EXPECT_FALSE(reg.IsActivated("backup"));

  backup->FailNext("Configure", "ungueltig");
  r = reg.ConfigureModule(ctx, R"({"module":"backup"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "configure backup: ungueltig");
}

TEST_F(RegistryTest, StatusTable) {
  reg.SetActivationPolicy({"Storage"}, false);
  struct Case {
    const char* name;
    const char* state;
    const char* message;
    const char* want_state;
    const char* want_message;
  };
  const Case cases[] = {
      {"backup", "stopped", "", "disabled", "auf diesem Agent nicht aktiviert"},
      {"gitea", "stopped", "not installed", "disabled", "not installed"},
      {"cirunner", "installing", "", "disabled", "auf diesem Agent nicht aktiviert"},
      {"docker", "running", "", "running", ""},
      {"broken", "error", "", "error", ""},
      {"monitoring", "stopped", "", "stopped", ""},
      {"system-updates", "stopped", "", "stopped", ""},
      {"storage", "stopped", "", "stopped", ""},
  };
  for (const auto& c : cases) reg.Register(std::make_shared<FakeModule>(c.name, c.state, c.message));
  auto table = reg.AllStatuses();
  ASSERT_EQ(table.size(), std::size(cases));
  for (const auto& c : cases) {
    EXPECT_EQ(table[c.name].State, c.want_state) << c.name;
    EXPECT_EQ(table[c.name].Message, c.want_message) << c.name;
  }
}

TEST_F(RegistryTest, ActivationByName) {
  reg.SetActivationPolicy({"Docker", "  ", ""}, true);
  docker->SetState("stopped");
  EXPECT_TRUE(reg.IsActivated("docker"));
  EXPECT_TRUE(reg.IsActivated("DOCKER "));
  EXPECT_FALSE(reg.IsActivated(""));
  EXPECT_FALSE(reg.IsActivated("backup"));
  backup->SetState("running");
  EXPECT_TRUE(reg.IsActivated("backup"));
  EXPECT_FALSE(reg.IsActivated("Backup"));  // the running test looks the name up exactly
  reg.markActivated(" Gitea ");
  EXPECT_TRUE(reg.IsActivated("gitea"));
  reg.clearActivated("GITEA");
  EXPECT_FALSE(reg.IsActivated("gitea"));
}

TEST_F(RegistryTest, StartEnabledModules) {
  auto gitea = std::make_shared<FakeModule>("gitea");
  reg.Register(gitea);
  gitea->FailNext("Start", "port belegt");
  logs->clear();
  module::StartEnabledModules(ctx, reg, {"Docker", "gitea", "missing", "backup", "docker"});

  EXPECT_EQ(backup->Calls(), std::vector<std::string>{"Start"});
  EXPECT_EQ(gitea->Calls(), std::vector<std::string>{"Start"});
  EXPECT_TRUE(docker->Calls().empty());  // already running
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : logs->records()) got.emplace_back(logger::level_text(r.level) + " " + r.msg, attr_text(r, "module"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"WARN enabled module not registered", "Docker"}, {"INFO starting enabled module", "gitea"},
      {"ERROR failed to start module", "gitea"},         {"WARN enabled module not registered", "missing"},
      {"INFO starting enabled module", "backup"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(attr_text(*logs->find("failed to start module"), "error"), "port belegt");
}

TEST_F(RegistryTest, StopAllModulesStopsRunningOnes) {
  backup->SetState("running");
  monitoring->SetState("running");
  monitoring->FailNext("Stop", "zeitueberschreitung");
  module::StopAllModules(ctx, reg);
  EXPECT_EQ(backup->Calls(), std::vector<std::string>{"Stop"});
  EXPECT_EQ(docker->Calls(), std::vector<std::string>{"Stop"});
  EXPECT_EQ(monitoring->Calls(), std::vector<std::string>{"Stop"});
  EXPECT_TRUE(updates->Calls().empty());
  EXPECT_EQ(count("stopping module"), 3u);
  auto err = logs->find("failed to stop module");
  ASSERT_TRUE(err);
  EXPECT_EQ(attr_text(*err, "module"), "monitoring");
  EXPECT_EQ(attr_text(*err, "error"), "zeitueberschreitung");
}

TEST_F(RegistryTest, CommandsRunAlongsideStatusReads) {
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) {
      auto t = reg.AllStatuses();
      ASSERT_EQ(t.size(), 5u);
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(reg.InstallModule(ctx, R"({"module":"backup"})"));
    ASSERT_TRUE(reg.ExecuteCommand(ctx, exec_payload("backup", "backup.run")));
    ASSERT_TRUE(reg.RemoveModule(ctx, R"({"module":"backup"})"));
    reg.SetActivationPolicy({"docker"}, i % 2 == 0);
  }
  stop = true;
  reader.join();
}
