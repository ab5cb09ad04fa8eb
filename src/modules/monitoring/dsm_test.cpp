#include "modules/monitoring/dsm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/file.h"
#include "logger/record.h"
#include "modules/monitoring/checks.h"
#include "modules/monitoring/monitoring.h"
#include "core/strings.h"
#include "support/fake_dsm.h"
#include "support/test_certs.h"
#include "support/log_capture.h"

namespace tlx::modules::monitoring {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::FakeDsm;

// Keeps the order of the points, so an ElementsAre on the result checks order, count and
// duplicates as well as the names.
std::vector<std::string> names(const std::vector<DeviceMetricPoint>& points) {
  std::vector<std::string> out;
  for (const auto& m : points) out.push_back(m.MetricName);
  return out;
}

// The first point with the name wins. An absent one gives -1, which none of the expected values
// equals, so a missing metric fails the comparison instead of passing as 0.
double value(const std::vector<DeviceMetricPoint>& points, const std::string& name) {
  for (const auto& m : points)
    if (m.MetricName == name) return m.Value;
  return -1;
}

// GoogleTest builds a new fixture for each test, so login counts, received requests and captured
// logs start empty. The capture is declared first, hence built first and destroyed last, and
// covers what the other members log over their lifetime.
class DsmTest : public ::testing::Test {
 protected:
  // A check that succeeds against the unmodified fake. The port is read from the running server,
  // and tests that need a failure change a field of the returned copy.
  ServiceCheck device() {
    return {.Type = "synology_dsm", .Name = "nas", .Host = "127.0.0.1", .Port = nas.port(), .Timeout = 5,
            .DsmUsername = FakeDsm::kUser, .DsmPassword = FakeDsm::kPassword, .DsmUseHttps = true, .DeviceId = 21};
  }
  // Nothing that the agent logs or returns carries the password or the session id.
  void expect_no_secrets(const std::string& text) {
    // The third string is the password in form encoding, where & becomes %26 and a space becomes
    // +. Searching for the plain text alone would miss a logged request body.
    for (const char* secret : {FakeDsm::kPassword, FakeDsm::kSid, "Nas-Secret%26Pass+1"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }
  // Joins the formatted lines instead of the bare messages, so that the search for secrets covers
  // the line as it would be written out.
  std::string all_logs() {
    std::string out;
    for (const auto& r : logs->records()) out += logger::format_line(r);
    return out;
  }

  testsupport::LogCapture logs;
  FakeDsm nas;
  core::Context ctx;
  DsmEnv env;
  ServiceChecker checker;
};

TEST_F(DsmTest, HealthyDeviceGivesEveryMetricPoint) {
  auto o = checker.RunDeviceCheck(ctx, device());
  EXPECT_EQ(o.Result.Status, "ok");
  EXPECT_EQ(o.Result.Type, "synology_dsm");
  EXPECT_THAT(o.Result.Message, StartsWith("Synology DSM DSM 7.2.1-69057 ("));
  EXPECT_THAT(o.Result.Message, Not(HasSubstr("Update")));
  // The exact list also fixes what is left out: volume_2 has a status but no sizes, and sata1 has
  // no bad_sectors point while sata2 has one.
  EXPECT_THAT(names(o.Metrics),
              ElementsAre("response_ms", "cpu_load_percent", "temperature_celsius", "cpu_user_percent",
                          "cpu_system_percent", "memory_usage_percent", "net.total.rx_bps", "net.total.tx_bps",
                          "net.eth0_1.rx_bps", "net.eth0_1.tx_bps", "vol.volume_1.status", "vol.volume_1.used_bytes",
                          "vol.volume_1.total_bytes", "vol.volume_1.used_percent", "vol.volume_2.status",
                          "disk.sata1.health", "disk.sata1.temperature", "disk.sata2.health", "disk.sata2.temperature",
                          "disk.sata2.bad_sectors", "dsm_update_available", "package_updates_count"));
  EXPECT_EQ(value(o.Metrics, "vol.volume_1.used_percent"), 25);
  EXPECT_EQ(value(o.Metrics, "vol.volume_2.status"), 1);
  EXPECT_EQ(value(o.Metrics, "disk.sata2.health"), 1);
  EXPECT_EQ(value(o.Metrics, "temperature_celsius"), 41);
  EXPECT_EQ(value(o.Metrics, "package_updates_count"), 1);
  // The point and the result must carry the same measurement, not two separate timings.
  EXPECT_EQ(value(o.Metrics, "response_ms"), o.Result.ResponseTime);
  for (const auto& m : o.Metrics) {
    EXPECT_EQ(m.DeviceId, 21);
    EXPECT_EQ(m.MetricType, "dsm");
  }
  // One check opens one session and closes it again. A missing logout would leave a session on the
  // device after every round.
  EXPECT_EQ(nas.logins(), 1);
  EXPECT_EQ(nas.logouts(), 1);
  // The password went in the POST body, never in an address.
  for (const auto& r : nas.server().received()) {
    EXPECT_THAT(r.target, Not(HasSubstr("passwd")));
    if (r.target.starts_with("/webapi/auth.cgi") && r.method == "POST") {
      EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    }
  }
  // The self-signed certificate is accepted without checking, which is logged once per host.
  (void)checker.RunDeviceCheck(ctx, device());
  // Counts over both runs made so far, so 1 means that the second run against the same host added
  // no warning.
  size_t warnings = 0;
  for (const auto& r : logs->records()) warnings += r.msg.starts_with("dsm: TLS-Zertifikat wird NICHT geprueft") ? 1 : 0;
  EXPECT_EQ(warnings, 1u);
  // The whole outcome is serialised, so a secret in a metric point or an unexpected field is found
  // too, not just one in the message.
  expect_no_secrets(core::dump(core::ojson(o)) + all_logs());
}

TEST_F(DsmTest, FailuresEndInTheirResults) {
  // 100000 arrays inside one another. A parser that recurses without a depth limit could run out
  // of stack here; the case expects an ordinary decode failure.
  auto deep = std::string(100000, '[') + std::string(100000, ']');
  // The port number is read before the server is destroyed at the end of the lambda, which leaves
  // a port that was just in use and now has no listener.
  const int closed = [] {
    testsupport::TestServer s;
    return s.port();
  }();
  // One row sets the device's switches and may alter the check. A null change leaves the check as
  // device() made it. Messages are compared as prefixes, because ports and transport errors follow
  // them.
  struct Case {
    const char* what;
    FakeDsm::Switches sw;
    std::function<void(ServiceCheck&)> change;
    const char* status;
    std::string message;  // prefix
  } cases[] = {
      {"wrong password", {}, [](auto& c) { c.DsmPassword = "nope-nope"; }, "critical",
       "E-AP-21012: dsm login failed: DSM login abgelehnt"},
      {"refused with 400", {.login_error = 400}, nullptr, "critical", "E-AP-21012: dsm login failed: DSM login abgelehnt"},
      {"login answers 500", {.login_status = 500}, nullptr, "critical", "E-AP-21012: dsm login failed: DSM login: HTTP 500"},
      {"unreachable", {}, [&](auto& c) { c.Port = closed; }, "critical",
       "E-AP-21013: reach dsm: E-AP-21013: DSM nicht erreichbar: POST https://127.0.0.1:"},
      {"certificate checked", {}, [](auto& c) { c.DsmVerifyCert = true; }, "critical",
       "E-AP-21013: reach dsm: E-AP-21013: DSM nicht erreichbar: POST https://127.0.0.1:"},
      {"expired session", {.expired_session = true}, nullptr, "warning", "dsm info decode failed"},
      {"malformed", {.info_body = R"({"success":true,"data":)"}, nullptr, "warning", "dsm info decode failed"},
      {"html", {.info_body = "<html><body>Login</body></html>"}, nullptr, "warning", "dsm info decode failed"},
      {"nested", {.info_body = deep}, nullptr, "warning", "dsm info decode failed"},
      {"not an object", {.info_body = R"({"success":true,"data":[1,2]})"}, nullptr, "ok", "Synology DSM  ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Done before the check is built and run, so that the row's switches, and not those of the row
    // before, decide how the device answers.
    nas.set(c.sw);
    auto check = device();
    if (c.change) c.change(check);
    auto o = checker.RunDeviceCheck(ctx, check);
    EXPECT_EQ(o.Result.Status, c.status);
    EXPECT_THAT(o.Result.Message, StartsWith(c.message));
    // A check that fails after a good login must not hand out the points it could have gathered so
    // far; only the last row, which ends in ok, may have some.
    if (std::string(c.status) != "ok") {
      EXPECT_TRUE(o.Metrics.empty());
    }
    expect_no_secrets(o.Result.Message);
  }
  // Every session that was opened was closed.
  EXPECT_EQ(nas.logins(), nas.logouts());
  // A reply slower than the check's limit (this one-thread server then misses the logout too).
  nas.set({.info_delay = 3s});
  // A limit of 1 against an answer after 3 s: the login gets through and the info request runs out
  // of time. This stands after the comparison of logins and logouts, since the missed logout would
  // upset it.
  auto slow = device();
  slow.Timeout = 1;
  auto o = checker.RunDeviceCheck(ctx, slow);
  EXPECT_EQ(o.Result.Status, "warning");
  EXPECT_EQ(o.Result.Message, "dsm login ok but info failed");
  expect_no_secrets(all_logs());
}

TEST_F(DsmTest, LoginFallsBackToTheQueryStringOnlyWhenPostIsUnknown) {
  // A 404 for the POST login makes the client repeat the login as GET, and the check still ends in
  // ok.
  nas.set({.login_status = 404});
  auto o = checker.RunDeviceCheck(ctx, device());
  EXPECT_EQ(o.Result.Status, "ok") << o.Result.Message;
  (void)checker.RunDeviceCheck(ctx, device());
  // Two checks fell back by now, and the warning about it may appear only once.
  size_t warnings = 0;
  for (const auto& r : logs->records())
    warnings += r.msg.starts_with("dsm: Anmeldung per POST wird von diesem DSM nicht angenommen") ? 1 : 0;
  EXPECT_EQ(warnings, 1u);
  expect_no_secrets(all_logs());
  // Code 102 (method unknown) falls back as well.
  nas.set({.login_error = 102});
  // Here the repeated login is refused too, so the message is that of a refusal. That the fallback
  // took place shows in the method of the last request, which is GET.
  EXPECT_THAT(checker.RunDeviceCheck(ctx, device()).Result.Message, HasSubstr("DSM login abgelehnt"));
  EXPECT_EQ(nas.server().received().back().method, "GET");
  // A refusal without a code, or a reply that is not the API's, is a refusal: the password
  // never goes into a query string for it.
  for (const char* body : {R"({"success":false})", R"({"success":false,"error":{}})", "<html>Anmeldung</html>"}) {
    SCOPED_TRACE(body);
    nas.set({.login_body = body});
    // Taken anew in each round, since the device keeps its list of requests. Exactly one more
    // means a single POST: no second login by GET, and no logout, as no session came about.
    const size_t before = nas.server().received().size();
    EXPECT_EQ(checker.RunDeviceCheck(ctx, device()).Result.Message, "E-AP-21012: dsm login failed: DSM login abgelehnt");
    auto got = nas.server().received();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().method, "POST");
  }
}

TEST_F(DsmTest, FullInformationAndUpdateTrigger) {
  nas.set({.update_available = true});
  auto o = checker.RunDeviceCheck(ctx, device());
  // The bytes E2 80 94 are the dash in UTF-8. The update text appears in the message only when the
  // device reports one; the healthy device's message is checked for its absence.
  EXPECT_THAT(o.Result.Message, HasSubstr(" \xE2\x80\x94 Update verfuegbar: DSM 7.2.2-72806"));
  EXPECT_EQ(value(o.Metrics, "dsm_update_available"), 1);

  auto info = GetDsmInfo(ctx, device(), env);
  // An assertion instead of an expectation, because the next line dereferences the result.
  ASSERT_TRUE(info) << info.error().text();
  // Comparing the dumped text fixes key names, key order and value types in one go. packageUpdates
  // is 1 as just one of the two packages, Docker, has the status for an available update.
  EXPECT_EQ(core::dump(core::ojson(*info)),
            R"({"version":"DSM 7.2.1-69057","uptime":"12:34:56","updateAvailable":true,"updateVersion":"DSM 7.2.2-72806",)"
            R"("packageUpdates":1,"packages":[{"id":"HyperBackup","name":"Hyper Backup","version":"4.1.0","status":"running"},)"
            R"({"id":"Docker","name":"Container Manager","version":"20.10","status":"Update available"}]})");
  auto msg = TriggerDSMUpdate(ctx, device(), env);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "DSM Update angestossen");
  // Counted on the device, so the message alone cannot make the trigger look successful.
  EXPECT_EQ(nas.update_starts(), 1);

  auto bad = device();
  bad.DsmPassword = "wrong-one";
  // The info query and the trigger report a failed login under E-AP-21015, whereas RunDeviceCheck
  // uses E-AP-21012 for the same refusal.
  EXPECT_EQ(GetDsmInfo(ctx, bad, env).error().text(), "E-AP-21015: DSM login failed: DSM login abgelehnt");
  EXPECT_EQ(TriggerDSMUpdate(ctx, bad, env).error().text(), "E-AP-21015: DSM login failed: DSM login abgelehnt");
  // An empty check is refused by the login, not sent anywhere odd.
  EXPECT_THAT(GetDsmInfo(ctx, ServiceCheck{}, env).error().text(), StartsWith("E-AP-21015: DSM login failed: "));
  // The balance over the whole test: the check, the query and the trigger each close their
  // session, and the refused logins leave none open.
  EXPECT_EQ(nas.logins(), nas.logouts());
}

TEST_F(DsmTest, BackgroundReportAndCommands) {
  nas.set({.update_available = true});
  // The module is not started in this test. runDsmUpdateChecks is called directly further down and
  // sends on the calling thread, so the report is there once the call returns.
  auto mod = New({.dsm_report_delay = 0ms});
  std::mutex mu;
  std::vector<std::pair<std::string, core::ojson>> sent;
  // Returning an empty status means delivered, so the module's outbox stays empty and nothing is
  // sent twice.
  mod->SetSendFuncErr([&](const std::string& type, const core::ojson& data) -> core::Status {
    std::lock_guard lk(mu);
    sent.emplace_back(type, data);
    return {};
  });
  auto dev = device();
  // Three jobs, of which one qualifies for the report: the second has device id 0 and the third is
  // polled by SNMP. The single message expected below shows that both were passed over.
  std::string job = R"([{"deviceId":21,"name":"nas","ipAddress":"127.0.0.1","port":)" + std::to_string(nas.port()) +
                    R"(,"pollingMethod":"dsm_api","dsmUsername":"admin","dsmPassword":"Nas-Secret&Pass 1","dsmUseHttps":true},)" +
                    R"({"deviceId":0,"name":"zero","ipAddress":"127.0.0.1","pollingMethod":"dsm_api"},)" +
                    R"({"deviceId":22,"name":"sw","ipAddress":"127.0.0.1","pollingMethod":"snmp"}])";
  ASSERT_TRUE(mod->HandleCommand(ctx, {"configure_devices", job}));
  mod->runDsmUpdateChecks(ctx);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "dsm_info_report");
    EXPECT_EQ(core::dump(sent[0].second),
              R"({"deviceId":21,"version":"DSM 7.2.1-69057","updateAvailable":true,"updateVersion":"DSM 7.2.2-72806"})");
  }
  // Commands for a single device take the fields of a check (type, host), unlike the poll jobs
  // above with their pollingMethod and ipAddress.
  std::string params = core::dump(core::ojson{{"type", "synology_dsm"},
                                              {"host", "127.0.0.1"},
                                              {"port", nas.port()},
                                              {"dsmUsername", "admin"},
                                              {"dsmPassword", FakeDsm::kPassword},
                                              {"dsmUseHttps", true}});
  auto info = mod->HandleCommand(ctx, {"get_dsm_info", params});
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["packageUpdates"], 1);
  auto trig = mod->HandleCommand(ctx, {"trigger_dsm_update", params});
  ASSERT_TRUE(trig);
  EXPECT_EQ(core::dump(*trig), R"({"message":"DSM Update angestossen"})");
  auto probe = mod->HandleCommand(ctx, {"test_connection", params});
  ASSERT_TRUE(probe);
  EXPECT_EQ((*probe)["result"]["status"], "ok");
  // JSON that breaks off. The handler goes on with an empty check, so the error comes from the
  // login and not from the parser.
  auto refused = mod->HandleCommand(ctx, {"get_dsm_info", "{\"type\":"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), StartsWith("E-AP-21015: DSM login failed: "));
  expect_no_secrets(all_logs());
}

TEST_F(DsmTest, StopDoesNotWaitForAReportAgainstASlowDevice) {
  nas.set({.info_delay = 8s});  // logged in, then the device stalls
  auto mod = New({.dsm_report_delay = 0ms});
  // Without a sender runDsmUpdateChecks returns before it contacts a device, and the test would
  // have no stalled request to stop.
  mod->SetSendFuncErr([](const std::string&, const core::ojson&) -> core::Status { return {}; });
  std::string job = R"([{"deviceId":21,"name":"nas","ipAddress":"127.0.0.1","port":)" + std::to_string(nas.port()) +
                    R"(,"pollingMethod":"dsm_api","dsmUsername":"admin","dsmPassword":"Nas-Secret&Pass 1","dsmUseHttps":true}])";
  ASSERT_TRUE(mod->HandleCommand(ctx, {"configure_devices", job}));
  ASSERT_TRUE(mod->Start(ctx));
  // The & after the name ends it, so a request for a longer API name that starts the same way does
  // not count.
  auto asked_for_info = [&] {
    for (const auto& t : nas.server().targets())
      if (t.find("SYNO.Core.System&") != std::string::npos) return true;
    return false;
  };
  // Polls for up to 200 times 50 ms, which is 10 s, and ends as soon as the request is seen.
  // Stopping earlier would test a loop that has nothing outstanding.
  for (int i = 0; i < 200 && !asked_for_info(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(asked_for_info());
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(mod->Stop(ctx));
  // 4 s lies well under the 8 s stall, so a Stop that waited for the device's answer would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  EXPECT_EQ(mod->Status().State, "stopped");
}

// Trust on first use against the stand-in over TLS, with certificates of the test's own.
TEST(DsmPinning, AChangedCertificateGetsNoLogin) {
  testsupport::LogCapture logs;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // pin files.
  auto dir = std::filesystem::temp_directory_path() / ("tlx-dsm-pins-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "dsm-pins.json").string();
  // Both certificates have the same name and address, so a comparison of names could not tell them
  // apart; only the digest does.
  auto nas_cert = testsupport::make_cert({.cn = "nas", .alt_names = {"IP:127.0.0.1"}});
  auto impostor = testsupport::make_cert({.cn = "nas", .alt_names = {"IP:127.0.0.1"}});
  // SHA-256 over the DER form of the certificate as 64 hex digits, worked out here with OpenSSL
  // and not with the code under test. The length n is passed along because a digest may contain
  // zero bytes.
  auto digest = [](const testsupport::TestCert& c) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(c.cert.get(), EVP_sha256(), md, &n);
    return core::hex_lower(std::string_view(reinterpret_cast<const char*>(md), n));
  };
  FakeDsm nas(nas_cert.identity());
  core::Context ctx;
  const ServiceCheck dev{.Type = "synology_dsm", .Name = "nas", .Host = "127.0.0.1", .Port = nas.port(), .Timeout = 5,
                         .DsmUsername = FakeDsm::kUser, .DsmPassword = FakeDsm::kPassword, .DsmUseHttps = true,
                         .DeviceId = 21};
  // Pins are filed under host and port, so two devices behind one address but on different ports
  // have separate entries.
  const std::string key = "127.0.0.1:" + std::to_string(nas.port());
  // Verification is switched off so that the pins decide. Each call builds a new checker, and the
  // store passed in is the only state carried from one to the next.
  auto checker = [&](std::shared_ptr<DsmPins> pins) {
    CheckEnv e;
    e.dsm_verify = false;
    e.dsm_pins = std::move(pins);
    return ServiceChecker({}, e);
  };

  // First contact pins the certificate, in a file that outlives the process's store.
  auto first = checker(std::make_shared<DsmPins>(file)).RunDeviceCheck(ctx, dev);
  EXPECT_EQ(first.Result.Status, "ok") << first.Result.Message;
  // Read from disk, so the comparison shows what was saved and not what the first store holds in
  // memory.
  auto saved = core::parse_ojson(*core::read_file(file));
  ASSERT_TRUE(saved);
  EXPECT_EQ(core::dump(*saved), core::dump(core::ojson{{key, digest(nas_cert)}}));
  // The mask strips the bits above the permissions. What remains must be read and write for the
  // owner alone.
  EXPECT_EQ(*core::file_mode(file) & 0777, 0600u);

  // After a restart the same certificate passes.
  auto pins = std::make_shared<DsmPins>(file);
  EXPECT_EQ(checker(pins).RunDeviceCheck(ctx, dev).Result.Status, "ok");
  EXPECT_EQ(nas.logins(), 2);

  // Another certificate at the same address: refused at the handshake, nothing sent.
  nas.present(impostor.identity());
  // The baseline for the three attempts that follow, a check, a query and a trigger. The count
  // must still be the same after them, so not even a request without a password got through.
  const size_t before = nas.server().received().size();
  auto refused = checker(pins).RunDeviceCheck(ctx, dev);
  EXPECT_EQ(refused.Result.Status, "critical");
  // Compared in full, since an operator has to get the address, both digests and the file to edit
  // from this one message.
  EXPECT_EQ(refused.Result.Message, "E-AP-21014: TLS-Zertifikat von " + key +
                                        " hat sich geaendert \xE2\x80\x94 Anmeldung nicht gesendet (bekannt: SHA-256 " +
                                        digest(nas_cert) + ", vorgelegt: SHA-256 " + digest(impostor) +
                                        "). Ist das neue Zertifikat echt, den Eintrag in " + file +
                                        " entfernen oder dsmVerifyCert einschalten.");
  EXPECT_TRUE(refused.Metrics.empty());
  // The query and the trigger take their settings from a DsmEnv. It shares the checker's store, so
  // the refusal has to come from the same pin.
  DsmEnv env{.verify_default = false, .pins = pins};
  auto info = GetDsmInfo(ctx, dev, env);
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().text(), StartsWith("E-AP-21015: DSM login failed: E-AP-21014: TLS-Zertifikat von " + key));
  EXPECT_FALSE(TriggerDSMUpdate(ctx, dev, env));
  EXPECT_EQ(nas.server().received().size(), before);
  EXPECT_EQ(nas.logins(), 2);
  EXPECT_EQ(pins->pinned(key), digest(nas_cert));  // the pin stays

  // With verification on, the trust store decides and the pins are not consulted.
  const std::string ca = (dir / "impostor.pem").string();
  // The second certificate itself becomes the trust file. The store still holds the first one's
  // digest, so the ok below can only come from the trust file.
  ASSERT_TRUE(core::write_file(ca, impostor.pem(), 0644));
  auto verified = dev;
  verified.DsmVerifyCert = true;
  CheckEnv trusting;
  trusting.ca_file = ca;
  trusting.dsm_pins = pins;
  EXPECT_EQ(ServiceChecker({}, trusting).RunDeviceCheck(ctx, verified).Result.Status, "ok");
  EXPECT_EQ(pins->pinned(key), digest(nas_cert));

  // A pin file that cannot be read trusts nothing.
  ASSERT_TRUE(core::write_file(file, "{\"127.0.0.1:1\":", 0600));
  const size_t before_broken = nas.server().received().size();
  auto broken = checker(std::make_shared<DsmPins>(file)).RunDeviceCheck(ctx, dev);
  EXPECT_EQ(broken.Result.Status, "critical");
  EXPECT_THAT(broken.Result.Message, StartsWith("E-AP-21014: gemerkte DSM-Zertifikate (" + file + ") nicht lesbar"));
  EXPECT_EQ(nas.server().received().size(), before_broken);

  // This test has no fixture, so it gathers the log text itself before it removes the directory.
  std::string logged;
  for (const auto& r : logs->records()) logged += logger::format_line(r);
  EXPECT_THAT(logged, Not(HasSubstr(FakeDsm::kPassword)));
  std::filesystem::remove_all(dir);
}

TEST(DsmSettings, BaseAddressAndVerification) {
  // Without a port the scheme picks it, 5000 for http and 5001 for https. An IPv6 address goes in
  // brackets, as its colons would otherwise run into the port.
  EXPECT_EQ(dsmBaseURL({.Host = "nas"}), "http://nas:5000");
  EXPECT_EQ(dsmBaseURL({.Host = "nas", .DsmUseHttps = true}), "https://nas:5001");
  EXPECT_EQ(dsmBaseURL({.Host = "fd00::5", .Port = 8443, .DsmUseHttps = true}), "https://[fd00::5]:8443");
  struct Case {
    const char* value;
    std::optional<bool> want;
  } cases[] = {{"Yes ", true}, {"1", true}, {"TRUE", true}, {"no", false}, {"0", false},
               {"False", false}, {"off", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(dsmVerifyCertFromValue(c.value), c.want) << (c.value ? c.value : "(unset)");
  // A check's own setting beats the default in both directions; the default counts only when the
  // check says nothing.
  DsmEnv on{.verify_default = true};
  EXPECT_TRUE(dsmVerifyCert({}, on));
  EXPECT_FALSE(dsmVerifyCert({.DsmVerifyCert = false}, on));
  EXPECT_TRUE(dsmVerifyCert({.DsmVerifyCert = true}, DsmEnv{.verify_default = false}));
}

TEST(DsmReplies, ParsingOfOutsideInput) {
  EXPECT_EQ(parseIfaceFloat(core::ojson("1000")), 1000);
  EXPECT_EQ(parseIfaceFloat(core::ojson(250)), 250);
  // The whole string has to be a finite decimal number: 12abc has a tail, and 1e400 exceeds the
  // range of a double.
  for (const char* bad : {"12abc", "nan", "1e400", "0x10", ""}) EXPECT_EQ(parseIfaceFloat(core::ojson(bad)), std::nullopt) << bad;
  EXPECT_EQ(parseIfaceFloat(core::ojson()), std::nullopt);
  EXPECT_EQ(parseIfaceFloat(core::ojson::array()), std::nullopt);
  // Only a numeric code for an unknown API, method or version may allow the fallback to GET. Code
  // 400, a missing code, "102" as a string and a body that is not JSON all count as no, which
  // keeps the password out of the address.
  struct {
    const char* body;
    bool unsupported;
  } login_replies[] = {{R"({"error":{"code":103}})", true},
                       {R"({"success":false,"error":{"code":101}})", true},
                       {R"({"error":{"code":400}})", false},
                       {R"({"success":false})", false},
                       {R"({"success":false,"error":{"code":"102"}})", false},
                       {"<html>", false},
                       {"", false}};
  for (const auto& c : login_replies) EXPECT_EQ(dsmSaysMethodUnsupported(c.body), c.unsupported) << c.body;
  // The data is handed out only if success is the boolean true; the string "true" does not do.
  EXPECT_TRUE(dsmData(R"({"success":false,"data":{}})").is_null());
  EXPECT_TRUE(dsmData(R"({"success":"true"})").is_null());
  // Replies of the wrong shape give no points, never a crash.
  DsmReplies r;
  // The wrong shapes in turn: a number for cpu, an object where a list of networks belongs, a
  // volume that is a number and one whose size is an object, and a string for the disks.
  r.util = *core::parse_ojson(R"({"cpu":7,"network":{"device":"x"}})");
  r.volumes = *core::parse_ojson(R"({"volumes":[7,{"size_total_byte":{}}]})");
  r.disks = *core::parse_ojson(R"({"disks":"none"})");
  // The network and the disks give no points. Both volume entries still give a status point, and
  // with no id the name has nothing between its dots.
  EXPECT_THAT(names(dsmMetricPoints(1, 5, r)),
              ElementsAre("response_ms", "cpu_user_percent", "cpu_system_percent", "memory_usage_percent",
                          "vol..status", "vol..status"));
  // Only the value of _sid is replaced. The address before it and the reason after it stay
  // readable for whoever looks for the cause.
  auto err = redactHTTPError(core::Error("GET https://nas:5001/webapi/entry.cgi?api=x&_sid=abc123: timeout"));
  EXPECT_EQ(err.text(), "GET https://nas:5001/webapi/entry.cgi?api=x&_sid=***redacted***: timeout");
}

}  // namespace
}  // namespace tlx::modules::monitoring
