#include "modules/monitoring/website.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/file.h"
#include "modules/monitoring/checks.h"
#include "support/http_test_server.h"
#include "support/loopback_listener.h"
#include "support/test_certs.h"

namespace tlx::modules::monitoring {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::CertSpec;
using testsupport::make_cert;
using testsupport::Reply;
using testsupport::TestServer;
namespace fs = std::filesystem;

constexpr long kDay = 86400;

// A CA of the test, trusted through a file, and servers with certificates of each kind.
class WebsiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_path = (fs::temp_directory_path() / ("tlx-mon-ca-" + std::to_string(::getpid()) + ".pem")).string();
    ASSERT_TRUE(core::write_file(ca_path, ca.pem(), 0644));
    env.ca_file = ca_path;
  }
  void TearDown() override { fs::remove(ca_path); }

  std::unique_ptr<TestServer> tls_server(const CertSpec& spec, bool self_signed = false) {
    auto cert = self_signed ? make_cert(spec) : make_cert(spec, &ca);
    auto s = std::make_unique<TestServer>(cert.identity());
    s->on("/", Reply{200, {}, "<html>Willkommen im Shop</html>", 0ms});
    return s;
  }
  WebsiteCheckJob job(const std::string& url) {
    WebsiteCheckJob j;
    j.WebsiteId = 42;
    j.Url = url;
    j.TimeoutSec = 5;
    return j;
  }

  testsupport::TestCert ca = make_cert({.cn = "TLX Test CA", .valid_until = 365 * kDay, .is_ca = true});
  std::string ca_path;
  WebsiteEnv env;
  core::Context ctx;
};

TEST_F(WebsiteTest, CertificateDetailsAndVerdicts) {
  struct Case {
    std::string name;
    CertSpec spec;
    bool self_signed;
    std::optional<bool> verify;
    std::string status, error_start;
    int64_t days_min, days_max;
    std::string issuer;
  } cases[] = {
      {"valid", {.cn = "shop", .alt_names = {"IP:127.0.0.1"}}, false, std::nullopt, "ok", "", 29, 30, "CN=TLX Test CA"},
      {"near expiry", {.cn = "shop", .alt_names = {"IP:127.0.0.1"}, .valid_until = 2 * kDay + 600}, false,
       std::nullopt, "ok", "", 2, 2, "CN=TLX Test CA"},
      {"expired",
       {.cn = "old", .alt_names = {"IP:127.0.0.1"}, .valid_from = -30 * kDay, .valid_until = -3 * kDay},
       false, std::nullopt, "warning",
       "E-AP-21108: TLS-Zertifikat ist abgelaufen oder noch nicht g\xC3\xBCltig: certificate has expired", -4, -3,
       "CN=TLX Test CA"},
      {"self-signed", {.cn = "selbst", .alt_names = {"IP:127.0.0.1"}}, true, std::nullopt, "warning",
       "E-AP-21108: TLS-Zertifikat stammt von einer nicht vertrauensw\xC3\xBCrdigen Stelle (selbstsigniert oder "
       "unbekannte Zertifizierungsstelle)",
       29, 30, "CN=selbst"},
      {"self-signed, verification off", {.cn = "selbst", .alt_names = {"IP:127.0.0.1"}}, true, false, "ok", "", 29,
       30, "CN=selbst"},
      {"wrong host",
       {.cn = "other", .alt_names = {"DNS:a.test", "DNS:b.test", "DNS:c.test", "DNS:d.test", "DNS:e.test",
                                     "DNS:f.test", "DNS:g.test"}},
       false, std::nullopt, "warning",
       "E-AP-21108: TLS-Zertifikat ist nicht f\xC3\xBCr \"127.0.0.1\" ausgestellt (g\xC3\xBCltig f\xC3\xBCr: a.test, "
       "b.test, c.test, d.test, e.test und 2 weitere)",
       29, 30, "CN=TLX Test CA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = tls_server(c.spec, c.self_signed);
    auto j = job(server->url("/"));
    j.VerifyCert = c.verify;
    auto r = runWebsiteCheck(ctx, j, env);
    EXPECT_EQ(r.WebsiteId, 42);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.StatusCode, 200);  // from the second attempt where the first was refused
    EXPECT_THAT(r.ErrorMessage, StartsWith(c.error_start));
    ASSERT_TRUE(r.Certificate);
    EXPECT_EQ(r.Certificate->Subject, "CN=" + c.spec.cn);
    EXPECT_EQ(r.Certificate->Issuer, c.issuer);
    EXPECT_GE(r.Certificate->DaysLeft, c.days_min);
    EXPECT_LE(r.Certificate->DaysLeft, c.days_max);
    core::ojson j2 = r;
    EXPECT_EQ(j2["certificate"]["subject"], "CN=" + c.spec.cn);
  }
}

TEST_F(WebsiteTest, StatusKeywordRedirectAndMethod) {
  TestServer server;
  server.on("/shop", Reply{200, {}, "<h1>Willkommen im Shop</h1>", 0ms});
  server.on("/down", Reply{503, {}, "wartung", 0ms});
  server.on("/err", Reply{500, {}, "", 0ms});
  server.on("/moved", Reply{301, {{"Location", "/shop"}}, "", 0ms});
  server.on("/big", Reply{200, {}, std::string(1'048'576, 'x') + "Schluessel", 0ms});
  // The connection breaks off after the first 40 bytes of the body.
  const std::string page = "<h1>Willkommen im Shop</h1>" + std::string(5000, ' ') + "Ende";
  server.on("/cut", Reply{.status = 200, .headers = {}, .body = page, .cut_body_at = 40});
  server.on("/cutdown", Reply{.status = 503, .headers = {}, .body = "Wartung bis morgen" + std::string(5000, ' '), .cut_body_at = 40});
  struct Case {
    std::string name, path, keyword;
    bool follow;
    int expected;
    std::string status, error;
    int code;
  } cases[] = {
      {"keyword hit", "/shop", "Willkommen", false, 0, "ok", "", 200},
      {"keyword miss", "/shop", "willkommen", false, 0, "warning",
       "Keyword 'willkommen' nicht im Response-Body gefunden (HTTP 200)", 200},
      {"keyword miss on 503", "/down", "Shop", false, 0, "warning",
       "Keyword 'Shop' nicht im Response-Body gefunden (HTTP 503)", 503},
      {"keyword past the first MiB", "/big", "Schluessel", false, 0, "warning",
       "Keyword 'Schluessel' nicht im Response-Body gefunden (HTTP 200)", 200},
      {"body cut after the keyword", "/cut", "Willkommen", false, 0, "ok", "", 200},
      {"body cut before the keyword", "/cut", "Ende", false, 0, "warning",
       "Keyword 'Ende' nicht im Response-Body gefunden (HTTP 200)", 200},
      {"body cut on a 503", "/cutdown", "Wartung", false, 0, "critical", "HTTP 503 (Server-Error)", 503},
      {"server error", "/err", "", false, 0, "critical", "HTTP 500 (Server-Error)", 500},
      {"503 expected", "/down", "", false, 503, "ok", "", 503},
      {"redirect not followed", "/moved", "", false, 0, "warning", "HTTP 301 (erwartet 200)", 301},
      {"redirect followed", "/moved", "", true, 0, "ok", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = job(server.url(c.path));
    j.KeywordMatch = c.keyword;
    j.FollowRedirects = c.follow;
    j.ExpectedStatus = c.expected;
    auto r = runWebsiteCheck(ctx, j, env);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.ErrorMessage, c.error);
    EXPECT_EQ(r.StatusCode, c.code);
    EXPECT_TRUE(r.ResponseTime);
    EXPECT_FALSE(r.Certificate);
  }
  auto j = job(server.url("/shop"));
  j.Method = "  post ";
  EXPECT_EQ(runWebsiteCheck(ctx, j, env).Status, "ok");
  auto last = server.received().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.header("User-Agent"), "telvarinox-agent/1.0 monitoring");
}

TEST_F(WebsiteTest, FailuresCarryTheirCodes) {
  TestServer server;
  server.on("/slow", Reply{200, {}, "late", 10s});
  auto j = job(server.url("/slow"));
  j.TimeoutSec = 1;
  auto r = runWebsiteCheck(ctx, j, env);
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_THAT(r.ErrorMessage, StartsWith("E-AP-21016: "));
  EXPECT_FALSE(r.StatusCode);
  EXPECT_TRUE(r.ResponseTime);

  int closed;
  {
    testsupport::LoopbackListener gone;
    closed = gone.port();
  }
  r = runWebsiteCheck(ctx, job("http://user:pw-secret@127.0.0.1:" + std::to_string(closed) + "/"), env);
  EXPECT_EQ(r.Status, "critical");
  EXPECT_THAT(r.ErrorMessage, StartsWith("E-AP-21015: "));
  EXPECT_THAT(r.ErrorMessage, Not(HasSubstr("pw-secret")));

  for (auto [url, method] : {std::pair{"ftp://127.0.0.1/", ""}, {"http://a b/", ""}, {"http://127.0.0.1/", "GE T"}}) {
    auto bad = job(url);
    bad.Method = method;
    r = runWebsiteCheck(ctx, bad, env);
    EXPECT_EQ(r.Status, "critical") << url;
    EXPECT_THAT(r.ErrorMessage, StartsWith("invalid request: "));
    EXPECT_FALSE(r.ResponseTime);
  }
}

TEST(WebsiteHelpers, NamesMessagesSettingsAndDeadlines) {
  EXPECT_EQ(kuerzeNamensliste({}), "");
  EXPECT_EQ(kuerzeNamensliste({"a", "b"}), "a, b");
  EXPECT_EQ(kuerzeNamensliste({"1", "2", "3", "4", "5"}), "1, 2, 3, 4, 5");
  EXPECT_EQ(kuerzeNamensliste({"1", "2", "3", "4", "5", "6"}), "1, 2, 3, 4, 5 und 1 weitere");
  EXPECT_EQ(kuerzeMeldung(std::string(480, 'x')), std::string(480, 'x'));
  EXPECT_EQ(kuerzeMeldung(std::string(481, 'x')), std::string(477, 'x') + "...");

  struct Setting {
    const char* value;
    bool on;
  } settings[] = {{nullptr, true}, {"", true}, {"1", true}, {"true", true}, {"0", false},
                  {" OFF ", false}, {"Nein", false}, {"false", false}, {"no", true}};
  for (auto s : settings) EXPECT_EQ(websiteVerifyCertFromValue(s.value), s.on) << (s.value ? s.value : "unset");

  WebsiteCheckJob j;
  EXPECT_EQ(websiteJobTimeout(j), 20s);
  j.TimeoutSec = 10;
  EXPECT_EQ(websiteJobTimeout(j), 15s);
  j.TimeoutSec = 500;
  EXPECT_EQ(websiteJobTimeout(j), 120s);

  EXPECT_EQ(urlHost("https://u:p@[::1]:8443/x"), "::1");
  EXPECT_EQ(urlHost("http://shop.example:80/a?b"), "shop.example");
  EXPECT_EQ(redactURLPassword("https://u:p@h/x@y"), "https://u:***@h/x@y");
  EXPECT_EQ(redactURLPassword("https://h/x"), "https://h/x");
}

}  // namespace
}  // namespace tlx::modules::monitoring
