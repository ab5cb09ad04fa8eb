#include "modules/stub/stub.h"

#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "support/log_capture.h"
#include "module/registry.h"

using namespace tlx;

class StubTest : public ::testing::Test {
 protected:
  void SetUp() override { reg.Register(stub); }

  core::ManualClock clock;
  std::shared_ptr<modules::stub::StubModule> stub = modules::stub::New(clock);
  module::Registry reg;
  core::Context ctx;
  testsupport::LogCapture logs;
};

TEST_F(StubTest, InstallExecuteRemoveThroughRegistry) {
  EXPECT_EQ(stub->Name(), "stub");
  EXPECT_EQ(stub->Version(), "1.0.0");
  EXPECT_EQ(stub->Status().State, "stopped");
  EXPECT_EQ(stub->Status().Message, "not installed");
  EXPECT_EQ(reg.AllStatuses()["stub"].State, "disabled");

  clock.advance(std::chrono::seconds(5));
  auto installed = reg.InstallModule(ctx, R"({"module":"stub","config":{"apiToken":"geheim","level":2}})");
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ((*installed)["state"], "running");
  EXPECT_EQ((*installed)["message"], "running");
  EXPECT_EQ((*installed)["since"], core::rfc3339_nano_local(clock.now()));
  EXPECT_FALSE(installed->contains("metrics"));
  EXPECT_EQ(logs.attr("stub: installed", "config"), R"({"apiToken":"***","level":2})");
  EXPECT_TRUE(logs->find("stub: started"));
  EXPECT_TRUE(reg.IsActivated("stub"));

  reg.SetActivationPolicy({}, true);
  auto echoed = reg.ExecuteCommand(ctx, R"({"module":"stub","command":{"name":"ping","params":[1,2]}})");
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(core::dump(*echoed), R"({"command":"ping","echo":"stub received command: ping","module":"stub"})");
  EXPECT_EQ(logs.attr("stub: command received", "command"), "ping");

  auto configured = reg.ConfigureModule(ctx, R"({"module":"stub","config":{"a":1}})");
  ASSERT_TRUE(configured);
  EXPECT_EQ((*configured)["state"], "running");
  EXPECT_EQ(logs.attr("stub: configured", "config"), R"({"a":1})");

  clock.advance(std::chrono::seconds(5));
  auto removed = reg.RemoveModule(ctx, R"({"module":"stub","keepData":true})");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(core::dump(*removed), R"({"status":"removed"})");
  EXPECT_TRUE(logs->find("stub: stopped"));
  EXPECT_EQ(logs.attr("stub: uninstalled", "keepData"), "true");
  auto s = stub->Status();
  EXPECT_EQ(s.State, "stopped");
  EXPECT_EQ(s.Message, "not installed");
  EXPECT_EQ(s.Since, clock.now());

  auto table = reg.AllStatuses();
  EXPECT_EQ(table["stub"].State, "disabled");
  EXPECT_EQ(table["stub"].Message, "not installed");
  reg.SetActivationPolicy({"stub"}, true);
  EXPECT_EQ(reg.AllStatuses()["stub"].State, "stopped");
}

TEST_F(StubTest, InstallResetsAfterRun) {
  ASSERT_TRUE(stub->Start(ctx));
  ASSERT_TRUE(stub->Install(ctx, module::ConfigTable::object()));
  EXPECT_EQ(stub->Status().State, "stopped");
  EXPECT_EQ(stub->Status().Message, "installed");
  ASSERT_TRUE(stub->Stop(ctx));
  EXPECT_EQ(stub->Status().Message, "stopped");
}
