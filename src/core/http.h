#pragma once
// HTTP(S) client on libcurl: whole-request time limits, a redirect policy that sees every
// hop, proxy from the environment, a TLS verification switch, HTTP over a unix socket.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tlx::core {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  std::string url;  // the final URL, after redirects
  // First value of the header, name compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct RedirectHop {
  std::string from_url;
  std::string to_url;
  long status = 0;
  int hop = 0;  // 1 for the first redirect
};

// Attached to the error when the server's certificate did not verify.
struct TlsVerifyFailure : ErrorDetail {
  // OpenSSL's X509_V_ERR_*: 18 self-signed, 20 unknown issuer, 10 expired; 1 when the
  // chain is fine but the host name does not match (curl checks that itself).
  long x509_code = 0;
};

// Attached to the error when accept_certificate refused the server's certificate.
struct TlsCertificateRefused : ErrorDetail {
  std::string der_sha256;  // of the certificate refused; empty when none was seen
  Error reason;            // accept_certificate's error
};

// The server's certificate as the TLS handshake presented it, whether it verified or not.
struct PeerCertificate {
  std::string der_sha256;  // SHA-256 of its DER encoding, lower-case hex
  std::string subject;  // RFC 2253 text
  std::string issuer;
  std::vector<std::string> dns_names;  // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;
  std::chrono::system_clock::time_point not_before{}, not_after{};
};

// Members all have initializers so that designated initializers name only what they change.
struct HttpClientOptions {
  std::chrono::milliseconds timeout{0};  // the whole request: all redirects and the body; 0: none
  std::chrono::milliseconds connect_timeout{0};
  bool verify_tls = true;  // false: neither the peer's certificate nor its host name is checked
  // Asked before every redirect is followed; its error fails the request (wrapped).
  std::function<Status(const RedirectHop&)> redirect_policy{};
  int max_redirects = 10;        // applies with and without a policy
  bool follow_redirects = true;  // false: a redirect response is itself the result
  std::string unix_socket{};     // if set: HTTP over this socket, no proxy
  bool use_env_proxy = true;     // http_proxy / https_proxy / no_proxy, else the system's (core::proxy_for)
  size_t max_body = 64 << 20;    // for request(); request_stream() leaves the bound to its consumer
  std::string user_agent{};
  std::string ca_file{};
  // Called on the requesting thread with the leaf certificate of every TLS handshake, before
  // the verification result is judged: it sees expired, self-signed and misnamed ones too.
  std::function<void(const PeerCertificate&)> on_peer_certificate{};
  // Asked on the requesting thread with the leaf certificate of every TLS handshake, with
  // verify_tls on or off. An error ends the handshake before a byte of the request is sent;
  // the request then fails with TlsCertificateRefused ("TLS certificate refused: <error>").
  // With it, TLS sessions are not resumed, so that no connection skips the question.
  std::function<Status(const PeerCertificate&)> accept_certificate{};
};

// Safe to use from several threads at once. Errors read "<METHOD> <url>: <reason>" with the
// URL as the caller gave it (callers redact secrets in it). The reason is libcurl's text
// (ErrorKind::timeout when the time limit passed; the socket's errno and its kind when the
// connect failed, as ENOENT for a missing unix socket), the context's error when it ended
// first, "response body exceeds <n> bytes", "stopped after <n> redirects", or the
// redirect policy's error.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});

  Result<HttpResponse> request(const Context& ctx, const HttpRequest& req) const;
  // The final response's body goes to on_body instead of HttpResponse::body. on_body
  // returning false stops the transfer; the response read so far is then returned.
  Result<HttpResponse> request_stream(const Context& ctx, const HttpRequest& req,
                                      const std::function<bool(std::string_view chunk)>& on_body) const;
  // As request_stream, and the consumer learns the final response's status before it reads a
  // byte of its body (a streaming reader that must not take an error page for data).
  Result<HttpResponse> request_stream(const Context& ctx, const HttpRequest& req,
                                      const std::function<bool(long status, std::string_view chunk)>& on_body) const;

  const HttpClientOptions& options() const { return opts_; }

 private:
  HttpClientOptions opts_;
};

// application/x-www-form-urlencoded: keys sorted, space as '+', A-Z a-z 0-9 - _ . ~ kept,
// every other byte as %XX (upper-case hex).
// The standard reason phrase of a status code ("Unauthorized"); empty for unknown codes.
std::string_view http_status_text(long status);

std::string form_encode(const std::map<std::string, std::string>& fields);

}  // namespace tlx::core
