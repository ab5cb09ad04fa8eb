#include "modules/monitoring/checks.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>

#include "core/file.h"
#include "core/http.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "modules/monitoring/dsm.h"

namespace tlx::modules::monitoring {

namespace {

using steady = std::chrono::steady_clock;

double ms_since(steady::time_point start) {
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

std::optional<double> parse_double(std::string_view s) {
  s = core::trim(s);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

core::Status dialTCP(const core::Context& ctx, const std::string& host, int port, std::chrono::seconds limit) {
  const std::string addr = hostPort(host, port);
  auto fail = [&](const std::string& why) { return core::fail("dial tcp " + addr + ": " + why); };
  if (host.empty()) return fail("no host configured");
  if (port < 1 || port > 65535) return fail("invalid port " + std::to_string(port));
  if (auto e = ctx.err()) return core::fail(core::wrap(*e, "dial tcp " + addr));
  auto st = connectTCP(ctx, host, port, steady::now() + limit);
  if (st) return {};
  if (auto e = ctx.err()) return core::fail(core::wrap(*e, "dial tcp " + addr));
  return fail(st.error().text());
}

OpenSSLThreadState::~OpenSSLThreadState() { OPENSSL_thread_stop(); }

std::string formatf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

std::string hostPort(std::string_view host, int port) {
  std::string p = std::to_string(port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + p;
  return std::string(host) + ":" + p;
}

bool pingOutputIndicatesReply(std::string_view output) {
  const std::string low = core::to_lower(output);
  for (const char* neg : {"unreachable", "nicht erreichbar", "request timed out", "zeit\xC3\xBC" "berschreitung",
                          "zeitueberschreitung", "allgemeiner fehler", "general failure", "could not find host",
                          "ping-anforderung konnte", "100% packet loss", "100% loss"}) {
    if (low.find(neg) != std::string::npos) return false;
  }
  for (const char* pos : {"ttl=", "time=", "zeit=", "1 received", "1 empfangen"}) {
    if (low.find(pos) != std::string::npos) return true;
  }
  return false;
}

double parsePingRTT(std::string_view out) {
  if (auto at = out.find("min/avg/max"); at != std::string_view::npos) {
    if (auto eq = out.find('=', at); eq != std::string_view::npos) {
      auto pieces = core::split(core::trim(out.substr(eq + 1)), "/");
      if (pieces.size() >= 2) {
        if (auto v = parse_double(pieces[1])) return *v;
      }
    }
  }
  for (std::string_view label : {"Average = ", "Mittelwert = "}) {
    auto at = out.find(label);
    if (at == std::string_view::npos) continue;
    auto rest = core::trim(out.substr(at + label.size()));
    if (rest.ends_with("ms")) rest.remove_suffix(2);
    if (auto v = parse_double(rest)) return *v;
  }
  return 0;
}

bool tasklistShows(std::string_view output, std::string_view name) {
  if (name.empty()) return false;
  // tasklist's table cuts image names to its 25-character column: a longer name shows as its
  // start, and the filter has already matched it whole.
  constexpr size_t kImageColumn = 25;
  std::string_view cut = name.size() > kImageColumn ? name.substr(0, kImageColumn) : std::string_view();
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto row = core::trim(output.substr(0, nl));
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    // "INFO: No tasks are running ...", "INFORMATION: Es werden keine Aufgaben ...": a name such
    // as "tasks" must not be found in the notice that nothing runs.
    if (row.starts_with("INFO:") || row.starts_with("INFORMATION:")) continue;
    if (row.find(name) != std::string_view::npos) return true;
    if (!cut.empty() && row.starts_with(cut)) return true;
  }
  return false;
}

std::string diskStatus(double used, double threshold) {
  return used >= threshold ? "critical" : used >= 0.9 * threshold ? "warning" : "ok";
}

std::string redactURLPassword(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto auth_end = url.find_first_of("/?#", scheme + 3);
  auto authority = url.substr(scheme + 3, auth_end == std::string_view::npos ? url.npos : auth_end - scheme - 3);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, scheme + 3 + colon + 1)) + "***" + std::string(url.substr(scheme + 3 + at));
}

std::string hideURLPassword(std::string text, const std::string& url) {
  const std::string shown = redactURLPassword(url);
  if (shown == url || url.empty()) return text;
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + shown.size()))
    text.replace(at, url.size(), shown);
  return text;
}

core::Status validateHttpURL(std::string_view url) {
  for (unsigned char ch : url) {
    if (ch <= 0x20 || ch == 0x7f) return core::fail("URL contains blanks or control characters");
  }
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return core::fail("URL has no scheme (http:// or https://)");
  auto scheme = core::to_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return core::fail("unsupported protocol scheme \"" + scheme + "\"");
  auto rest = url.substr(colon + 3);
  auto host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty() || host.front() == ':') return core::fail("URL has no host");
  return {};
}

ServiceCheckResult ServiceChecker::result(const ServiceCheck& c, std::string type, std::string status,
                                          std::string message, double ms) const {
  return ServiceCheckResult{c.Name, std::move(type), std::move(status), std::move(message), ms, env_.clock->now()};
}

ServiceCheckResult ServiceChecker::runCheck(const core::Context& ctx, const ServiceCheck& c) const {
  const auto& t = c.Type;
  if (t == "http" || t == "website_uptime") return checkHTTP(ctx, c);
  if (t == "tcp") return checkTCP(ctx, c);
  if (t == "process") return checkProcess(ctx, c);
  if (t == "ping") return checkPing(ctx, c);
  if (t == "disk") return checkDisk(ctx, c);
  if (t == "snmp" || t == "synology_dsm") return RunDeviceCheck(ctx, c).Result;
  return result(c, c.Type, "unknown", "unknown check type: " + c.Type, 0);
}

DeviceCheckOutcome ServiceChecker::RunDeviceCheck(const core::Context& ctx, const ServiceCheck& c) const {
  if (c.Type == "ping") return checkPingDevice(ctx, c);
  if (c.Type == "snmp") return checkSNMP(ctx, c);
  if (c.Type == "synology_dsm") return checkSynologyDSM(ctx, c, DsmEnv{env_.ca_file, env_.dsm_verify, env_.dsm_pins}, *env_.clock);
  return {runCheck(ctx, c), {}};
}

ServiceCheckResult ServiceChecker::checkHTTP(const core::Context& ctx, const ServiceCheck& c) const {
  if (auto st = validateHttpURL(c.URL); !st) return result(c, "http", "critical", "invalid URL: " + st.error().text(), 0);
  OpenSSLThreadState release_tls_state;
  core::HttpClient client({.timeout = std::chrono::seconds(c.Timeout > 0 ? c.Timeout : 10), .ca_file = env_.ca_file});
  auto start = steady::now();
  // The body is not read: the first chunk ends the transfer.
  auto resp = client.request_stream(ctx, core::HttpRequest{"GET", c.URL, {}, {}}, [](std::string_view) { return false; });
  double ms = ms_since(start);
  if (!resp) return result(c, "http", "critical", "request failed: " + hideURLPassword(resp.error().text(), c.URL), ms);
  int want = c.ExpectedStatus != 0 ? c.ExpectedStatus : 200;
  auto got = static_cast<int>(resp->status);
  if (got == want) return result(c, "http", "ok", formatf("HTTP %d (%.0fms)", got, ms), ms);
  return result(c, "http", "critical", formatf("expected %d, got %d (%.0fms)", want, got, ms), ms);
}

ServiceCheckResult ServiceChecker::checkTCP(const core::Context& ctx, const ServiceCheck& c) const {
  const std::string addr = hostPort(c.Host, c.Port);
  auto start = steady::now();
  auto st = dialTCP(ctx, c.Host, c.Port, std::chrono::seconds(c.Timeout > 0 ? c.Timeout : 5));
  double ms = ms_since(start);
  if (!st) return result(c, "tcp", "critical", "connection failed: " + st.error().text(), ms);
  return result(c, "tcp", "ok", formatf("connected to %s (%.0fms)", addr.c_str(), ms), ms);
}

ServiceCheckResult ServiceChecker::checkPing(const core::Context& ctx, const ServiceCheck& c) const {
  if (c.Host.empty()) return result(c, "ping", "unknown", "E-AP-21020: kein Host konfiguriert", 0);
  const int secs = c.Timeout >= 1 ? c.Timeout : 5;
  auto spec = pingSpec(env_.ping_command, c.Host, secs);
  if (!spec) return result(c, "ping", "critical", "E-AP-21020: " + c.Host + " nicht erreichbar", 0);
  auto start = steady::now();
  auto run = env_.run_process(ctx, *spec);
  double ms = ms_since(start);
  if (!run || run->exit_code != 0) return result(c, "ping", "critical", "E-AP-21020: " + c.Host + " nicht erreichbar", ms);
  const std::string out = consoleText(std::move(run->out));
  if (pingOutputIndicatesReply(out)) {
    double rtt = parsePingRTT(out);
    if (!(rtt > 0)) rtt = ms;
    return result(c, "ping", "ok", formatf("Ping ok \xE2\x80\x94 %s (%.0fms)", c.Host.c_str(), rtt), rtt);
  }
  return result(c, "ping", "critical", "E-AP-21020: " + c.Host + " nicht erreichbar (keine Antwort vom Ziel)", ms);
}

DeviceCheckOutcome ServiceChecker::checkPingDevice(const core::Context& ctx, const ServiceCheck& c) const {
  DeviceCheckOutcome o{checkPing(ctx, c), {}};
  if (c.DeviceId == 0) return o;
  if (o.Result.ResponseTime > 0)
    o.Metrics.push_back({c.DeviceId, "ping", "latency_ms", o.Result.ResponseTime, "ms"});
  o.Metrics.push_back({c.DeviceId, "ping", "packet_loss_percent", o.Result.Status == "ok" ? 0.0 : 100.0, "%"});
  return o;
}

ServiceCheckResult ServiceChecker::checkDisk(const core::Context& ctx, const ServiceCheck& c) const {
  const double threshold = c.Threshold != 0 ? c.Threshold : 90;
  const std::string shown = c.Mountpoint.empty() ? "C:" : c.Mountpoint;
  const auto& volumes = env_.volumes ? env_.volumes : VolumeProbe::shared();
  auto usage = volumes->usageOf(ctx, volumePath(c.Mountpoint));
  if (!usage) {
    logger::warn("monitoring: disk check failed", {{"mountpoint", shown}, {"error", usage.error()}});
    return result(c, "disk", "unknown", "cannot read disk: " + usage.error().text(), 0);
  }
  double u = usage->UsedPercent;
  return result(c, "disk", diskStatus(u, threshold),
                formatf("%.1f%% used (%.1f GB / %.1f GB)", u, static_cast<double>(usage->Used) / 1e9,
                        static_cast<double>(usage->Total) / 1e9),
                0);
}

}  // namespace tlx::modules::monitoring
