#include "modules/monitoring/types.h"

#include <gtest/gtest.h>

namespace tlx::modules::monitoring {
namespace {

core::ojson J(const char* text) { return *core::parse_ojson(text); }

TEST(Types, DecodingKeepsAbsentKeysAndRefusesWrongTypes) {
  MonitoringConfig cfg;
  cfg.Checks.push_back({.Type = "tcp", .Name = "ssh"});
  ASSERT_TRUE(from_json(J(R"({"websites":[{"websiteId":5,"url":"https://x","verifyCert":false}]})"), cfg));
  ASSERT_EQ(cfg.Checks.size(), 1u);
  ASSERT_EQ(cfg.Websites.size(), 1u);
  EXPECT_EQ(cfg.Websites[0].VerifyCert, false);
  EXPECT_EQ(cfg.Interval, 60);

  struct Case {
    const char* json;
    const char* error;  // empty: decodes
  } cases[] = {
      {R"({"interval":"60"})", "field \"interval\": expected an integer, got string"},
      {R"({"interval":1.5})", "field \"interval\": expected an integer, got number"},
      {R"({"interval":99999999999})", "field \"interval\": expected a smaller integer, got number"},
      {R"({"checks":{}})", "checks: expected a JSON array, got object"},
      {R"({"checks":[{"port":"22"}]})", "checks: entry 0: field \"port\": expected an integer, got string"},
      {R"({"checks":null,"devices":[]})", ""},
      {R"({"checks":[{"type":"tcp","unknownKey":1,"port":70000,"timeout":-3}]})", ""},
  };
  for (const auto& c : cases) {
    MonitoringConfig m;
    auto st = from_json(J(c.json), m);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.json << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.json;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(Types, DevicePollingMethodGivesTheCheckType) {
  struct Case {
    const char* method;
    const char* user;
    const char* type;
  } cases[] = {{"ping", "", "ping"}, {"dsm_api", "", "synology_dsm"}, {"both", "admin", "synology_dsm"},
               {"both", "", "snmp"}, {"snmp", "", "snmp"},         {"", "", "snmp"}, {"other", "x", "snmp"}};
  for (const auto& c : cases) {
    DevicePollJob job{.DeviceId = 9, .Name = "nas", .IpAddress = "127.0.0.1", .Port = 161, .PollingMethod = c.method,
                      .DsmUsername = c.user, .IntervalSec = 300};
    auto check = DevicePollJobToServiceCheck(job);
    EXPECT_EQ(check.Type, c.type) << c.method << "/" << c.user;
    EXPECT_EQ(check.DeviceId, 9);
    EXPECT_EQ(check.Host, "127.0.0.1");
    EXPECT_EQ(check.Interval, 300);
  }
}

TEST(Types, WireFormsLeaveOutWhatIsEmpty) {
  EXPECT_EQ(core::dump(core::ojson(DevicePollResultPayload{7, "ok", "", {}})), R"({"deviceId":7,"status":"ok"})");
  EXPECT_EQ(core::dump(core::ojson(DeviceMetricPoint{7, "ping", "packet_loss_percent", 0, ""})),
            R"({"deviceId":7,"metricType":"ping","metricName":"packet_loss_percent","value":0.0})");
  WebsiteCheckResultPayload w;
  w.WebsiteId = 3;
  w.Status = "timeout";
  EXPECT_EQ(core::dump(core::ojson(w)), R"({"websiteId":3,"status":"timeout","checkedFrom":"agent"})");
  EXPECT_EQ(core::dump(core::ojson(DeviceCheckOutcome{})["metrics"]), "null");
  ServiceCheckResult r{"n", "tcp", "ok", "m", 1.5, {}};
  EXPECT_EQ(core::dump(core::ojson(r)),
            R"({"name":"n","type":"tcp","status":"ok","message":"m","responseTime":1.5,"timestamp":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace tlx::modules::monitoring
