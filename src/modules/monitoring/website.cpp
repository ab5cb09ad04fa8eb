#include "modules/monitoring/website.h"

#include <openssl/x509_vfy.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "core/strings.h"
#include "core/timefmt.h"
#include "logger/logger.h"
#include "modules/monitoring/checks.h"

namespace tlx::modules::monitoring {

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t kKeywordBodyLimit = 1'048'576;
constexpr size_t kSecondAttemptBodyLimit = 65'536;

bool is_token(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      return false;
  }
  return true;
}

core::HttpClientOptions client_options(const WebsiteCheckJob& job, bool verify, const WebsiteEnv& env) {
  return {.timeout = std::chrono::seconds(job.TimeoutSec > 0 ? job.TimeoutSec : 15),
          .verify_tls = verify,
          .follow_redirects = job.FollowRedirects,
          .use_env_proxy = false,
          .user_agent = "telvarinox-agent/1.0 monitoring",
          .ca_file = env.ca_file};
}

struct SecondAttempt {
  bool ok = false;
  int status = 0;
  double ms = 0;
};

SecondAttempt zweiterVersuchOhnePruefung(const core::Context& ctx, const std::string& method, const WebsiteCheckJob& job,
                                         const WebsiteEnv& env) {
  core::HttpClient client(client_options(job, false, env));
  size_t seen = 0;
  auto start = steady::now();
  auto resp = client.request_stream(ctx, core::HttpRequest{method, job.Url, {}, {}}, [&](std::string_view chunk) {
    seen += chunk.size();
    return seen < kSecondAttemptBodyLimit;
  });
  if (!resp) return {};
  return {true, static_cast<int>(resp->status), std::chrono::duration<double, std::milli>(steady::now() - start).count()};
}

bool host_mismatch(long code) {
  // curl checks the name itself after a chain that verified (0); OpenSSL's own name checks: 62, 64.
  return code == 0 || code == 1 || code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH;
}

CertificateInfo cert_info(const core::PeerCertificate& pc, core::SysTime now) {
  CertificateInfo ci;
  ci.Subject = pc.subject;
  ci.Issuer = pc.issuer;
  ci.DnsNames = pc.dns_names;
  ci.NotBefore = pc.not_before;
  ci.NotAfter = pc.not_after;
  auto left = std::chrono::duration<double>(pc.not_after - now).count();
  ci.DaysLeft = static_cast<int64_t>(std::floor(left / 86400.0));
  return ci;
}

}  // namespace

bool websiteVerifyCertFromValue(const char* value) {
  if (value == nullptr) return true;
  auto v = core::to_lower(core::trim(value));
  return !(v == "0" || v == "off" || v == "nein" || v == "false");
}

bool websiteVerifyCertAktiv() {
  static const bool on = [] {
    bool v = websiteVerifyCertFromValue(std::getenv("AGENT_WEBSITE_VERIFY_CERT"));
    if (!v) {
      logger::warn(
          "monitoring: AGENT_WEBSITE_VERIFY_CERT=false \xE2\x80\x94 die Website-Ueberwachung prueft KEINE "
          "TLS-Zertifikate mehr. Ein abgelaufenes, widerrufenes oder untergeschobenes Zertifikat wird damit als 'ok' "
          "gemeldet.");
    }
    return v;
  }();
  return on;
}

std::chrono::seconds websiteJobTimeout(const WebsiteCheckJob& job) {
  if (job.TimeoutSec <= 0) return std::chrono::seconds(20);
  return std::chrono::seconds(std::min<int64_t>(static_cast<int64_t>(job.TimeoutSec) + 5, 120));
}

std::string kuerzeNamensliste(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 5; ++i) out += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > 5) out += " und " + std::to_string(names.size() - 5) + " weitere";
  return out;
}

std::string kuerzeMeldung(std::string msg) {
  if (msg.size() <= 480) return msg;
  msg.resize(477);
  return msg + "...";
}

std::string urlHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

std::string zertifikatsFehler(const core::Error& err, const std::string& host,
                              const std::optional<core::PeerCertificate>& cert) {
  const auto* tls = core::as<core::TlsVerifyFailure>(err);
  if (tls == nullptr) return {};
  long code = tls->x509_code;
  if (host_mismatch(code)) {
    std::vector<std::string> names = cert ? cert->dns_names : std::vector<std::string>{};
    std::string quoted = core::dump(core::json(host));
    if (names.empty()) return "TLS-Zertifikat ist nicht f\xC3\xBCr " + quoted + " ausgestellt";
    return "TLS-Zertifikat ist nicht f\xC3\xBCr " + quoted + " ausgestellt (g\xC3\xBCltig f\xC3\xBCr: " +
           kuerzeNamensliste(names) + ")";
  }
  if (code == X509_V_ERR_CERT_HAS_EXPIRED || code == X509_V_ERR_CERT_NOT_YET_VALID) {
    std::string detail = X509_verify_cert_error_string(code);
    if (cert) {
      detail += code == X509_V_ERR_CERT_HAS_EXPIRED ? ": not valid after " + core::rfc3339_utc(cert->not_after)
                                                    : ": not valid before " + core::rfc3339_utc(cert->not_before);
    }
    return "TLS-Zertifikat ist abgelaufen oder noch nicht g\xC3\xBCltig: " + detail;
  }
  if (code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
      code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
      code == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) {
    return "TLS-Zertifikat stammt von einer nicht vertrauensw\xC3\xBCrdigen Stelle (selbstsigniert oder unbekannte "
           "Zertifizierungsstelle)";
  }
  return "TLS-Zertifikat ung\xC3\xBCltig: " + err.text();
}

WebsiteCheckResultPayload runWebsiteCheck(const core::Context& ctx, const WebsiteCheckJob& job, const WebsiteEnv& env) {
  WebsiteCheckResultPayload out;
  out.WebsiteId = job.WebsiteId;
  std::string method = core::to_upper(core::trim(job.Method));
  if (method.empty()) method = "GET";
  const bool verify = job.VerifyCert.value_or(env.verify_default);

  if (auto st = validateHttpURL(job.Url); !st) {
    out.Status = "critical";
    out.ErrorMessage = "invalid request: " + st.error().text();
    return out;
  }
  if (!is_token(method)) {
    out.Status = "critical";
    out.ErrorMessage = "invalid request: invalid method " + core::dump(core::json(method));
    return out;
  }

  OpenSSLThreadState release_tls_state;
  std::optional<core::PeerCertificate> cert;
  auto opts = client_options(job, verify, env);
  opts.on_peer_certificate = [&](const core::PeerCertificate& pc) { cert = pc; };
  core::HttpClient client(std::move(opts));
  std::string body;
  std::optional<steady::time_point> first_byte;
  long status = 0;  // of the response whose body is read
  const auto start = steady::now();
  auto resp = client.request_stream(ctx, core::HttpRequest{method, job.Url, {}, {}},
                                    [&](long st, std::string_view chunk) {
                                      if (!first_byte) first_byte = steady::now();
                                      status = st;
                                      if (job.KeywordMatch.empty()) return false;
                                      body.append(chunk.substr(0, kKeywordBodyLimit - body.size()));
                                      return body.size() < kKeywordBodyLimit;
                                    });
  const double ms = std::chrono::duration<double, std::milli>(first_byte.value_or(steady::now()) - start).count();
  if (cert) out.Certificate = cert_info(*cert, env.clock->now());

  // A body that broke off after it began is judged by what was read: the response was there.
  if (!resp && status != 0 && !job.KeywordMatch.empty()) {
    resp = core::HttpResponse{};
    resp->status = status;
  }
  if (!resp) {
    const core::Error& err = resp.error();
    std::string cert_desc = hideURLPassword(zertifikatsFehler(err, urlHost(job.Url), cert), job.Url);
    std::string desc = cert_desc.empty() ? hideURLPassword(err.text(), job.Url) : cert_desc;
    if (!cert_desc.empty() && verify) {
      auto second = zweiterVersuchOhnePruefung(ctx, method, job, env);
      if (second.ok) {
        out.Status = "warning";
        out.StatusCode = second.status;
        out.ResponseTime = second.ms;
        out.ErrorMessage = kuerzeMeldung("E-AP-21108: " + cert_desc);
        return out;
      }
    }
    bool timed_out = core::is(err, core::ErrorKind::timeout) || core::is(err, core::ErrorKind::deadline_exceeded) ||
                     err.text().find("context deadline exceeded") != std::string::npos;
    out.Status = timed_out ? "timeout" : "critical";
    out.ErrorMessage = kuerzeMeldung(std::string(timed_out ? "E-AP-21016" : "E-AP-21015") + ": " + desc);
    out.ResponseTime = ms;
    return out;
  }

  const int got = static_cast<int>(resp->status);
  out.StatusCode = got;
  out.ResponseTime = ms;
  if (!job.KeywordMatch.empty()) {
    if (body.find(job.KeywordMatch) == std::string::npos) {
      out.Status = "warning";
      out.ErrorMessage = "Keyword '" + job.KeywordMatch + "' nicht im Response-Body gefunden (HTTP " +
                         std::to_string(got) + ")";
      return out;
    }
  }
  const int want = job.ExpectedStatus > 0 ? job.ExpectedStatus : 200;
  if (got == want) {
    out.Status = "ok";
  } else if (got >= 500) {
    out.Status = "critical";
    out.ErrorMessage = "HTTP " + std::to_string(got) + " (Server-Error)";
  } else {
    out.Status = "warning";
    out.ErrorMessage = "HTTP " + std::to_string(got) + " (erwartet " + std::to_string(want) + ")";
  }
  return out;
}

}  // namespace tlx::modules::monitoring
