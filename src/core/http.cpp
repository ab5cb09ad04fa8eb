/*
 * Runs HTTP requests on libcurl but follows redirects itself, so that each hop passes the caller's
 * policy and the header rules here. The client's request methods differ only in where the body
 * goes; all end in run, which loops over hops: a fresh Transfer, a reset handle, configure,
 * perform, then a response, an error or the next Hop. Transfer is the state shared with curl's
 * callbacks. They note there why they stopped a transfer, and those notes take precedence over
 * curl's result code. One deadline and one cancel hook span all hops.
 */
#include "core/http.h"
#include "core/proxy.h"
#include "core/systls.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "core/process.h"
#include "core/systime.h"
#include "core/strings.h"

namespace tlx::core {

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The cleanup function is a template argument, so the deleter holds no state and each handle type
// gets its own.
template <auto Free>
struct CurlFree {
  void operator()(auto* p) const { Free(p); }
};
// CURL and CURLM are both void: the deleter, not the type, tells them apart.
using EasyPtr = std::unique_ptr<CURL, CurlFree<curl_easy_cleanup>>;
using MultiPtr = std::unique_ptr<CURLM, CurlFree<curl_multi_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, CurlFree<curl_slist_free_all>>;
using UrlPtr = std::unique_ptr<CURLU, CurlFree<curl_url_cleanup>>;

void global_init_once() {
  // Threads that make their first request together wait here until curl's global setup has
  // finished; no handle may be created before that.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  init_process_once();
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && to_lower(a) == to_lower(b); }

// Only the statuses that name a new place for the request; 304, for one, is handed to the caller
// like a normal answer.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Removes every header bearing one of the names, repeated ones included, in whatever case the
// caller wrote them.
void erase_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    for (auto n : names)
      if (iequals(h.first, n)) return true;
    return false;
  });
}

// Lower-case host of a URL, so that hosts can be compared byte by byte. Empty if the URL does not
// parse, which Hop::follow treats as a foreign host.
std::string url_host(const std::string& url) {
  UrlPtr u(curl_url());
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return {};
  std::string out = to_lower(host);
  curl_free(host);
  return out;
}

// What goes on the wire for one hop of a request.
struct Hop {
  // Starts as a copy of the caller's request and is changed in place by follow. curl reads body
  // through a pointer, so it must not change while a transfer runs.
  std::string method, url, body;
  Headers headers;

  // As browsers do: 301/302 turn any method but GET and HEAD into GET, 303 anything but
  // HEAD; the body goes with it. 307/308 repeat the request as it was.
  void follow(const RedirectHop& r, const std::string& first_url) {
    if (r.status != 307 && r.status != 308) {
      if (method != "HEAD" && (r.status == 303 || method != "GET")) method = "GET";
      body.clear();
      erase_headers(headers, {"Content-Type", "Content-Length"});
    }
    // Credentials go only to the host they were meant for, or one of its subdomains.
    std::string from = url_host(first_url), to = url_host(r.to_url);
    // The leading dot matters: from example.com, api.example.com keeps the credentials but
    // notexample.com loses them. Headers erased here do not come back on a later hop, even one
    // that returns to the first host.
    if (from.empty() || (to != from && !to.ends_with("." + from)))
      erase_headers(headers, {"Authorization", "Cookie", "Cookie2", "WWW-Authenticate"});
    url = r.to_url;
  }
};

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  // Set by run before configure, because the callbacks query the handle and the options through
  // this struct. curl holds its address, so it must not move during the transfer.
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  const HttpClientOptions* opts = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;  // null: into resp.body
  const std::function<bool(long, std::string_view)>* on_body_status = nullptr;
  long body_status = 0;
  HttpResponse resp;
  bool saw_location = false;
  std::optional<bool> keep_body;  // decided at the first body byte
  // These two flags tell run why on_write returned 0; curl itself reports the same write error for
  // both.
  bool too_large = false;
  bool consumer_stopped = false;
  bool hooks_ok = true;  // the TLS hooks were taken (libcurl on OpenSSL)
  bool cert_seen = false;
  std::optional<Status> cert_verdict;  // what accept_certificate said of the leaf
  std::string cert_sha256;
  // curl writes its detailed message here. It starts empty, and transport_error takes an empty
  // buffer to mean that only the generic text is available.
  char errbuf[CURL_ERROR_SIZE] = {};
};

std::string name_text(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || name == nullptr) return {};
  // Without the ESC_MSB flag, bytes above 127 are printed as they are instead of as backslash
  // escapes, so UTF-8 names stay readable.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied into the result before it is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Turns a certificate time into a clock time. A missing or unreadable one becomes the clock's
// epoch instead of an error.
std::chrono::system_clock::time_point asn1_time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(utc_time(tm));
}

// Collects what the hooks get to see of a certificate. A part that cannot be read stays empty and
// the rest is still filled in.
PeerCertificate describe(X509* cert) {
  PeerCertificate pc;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &md_len) == 1)
    pc.der_sha256 = hex_lower(std::string_view(reinterpret_cast<const char*>(md), md_len));
  pc.subject = name_text(X509_get_subject_name(cert));
  pc.issuer = name_text(X509_get_issuer_name(cert));
  pc.not_before = asn1_time(X509_get0_notBefore(cert));
  pc.not_after = asn1_time(X509_get0_notAfter(cert));
  // Null when the certificate has no such extension: the loop is then skipped, and the free below
  // accepts null. Otherwise the list is ours to free.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const auto* s = g->d.dNSName;
      // The length is passed along because an ASN.1 string may contain zero bytes, where a plain C
      // string would end early.
      pc.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const auto* s = g->d.iPAddress;
      int len = ASN1_STRING_length(s);
      // Four bytes are an IPv4 address, sixteen an IPv6 one; entries of another length are left
      // out.
      if (len == 4 || len == 16) pc.ip_addresses.push_back(ip_text(
            std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(len))));
    }
  }
  GENERAL_NAMES_free(names);
  return pc;
}

// One slot number for the whole process, reserved on first use. on_ssl_ctx stores the Transfer
// under it and on_verify finds it there.
int transfer_ex_index() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Shows the leaf certificate to the options' hooks. OpenSSL's verdict is passed on unchanged
// when verify_tls is on; when it is off, only accept_certificate can refuse.
int on_verify(int preverify_ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* t = ssl != nullptr ? static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transfer_ex_index()))
                           : nullptr;
  if (t == nullptr) return preverify_ok;
  const int verdict = t->opts->verify_tls ? preverify_ok : 1;
  // Depth 0 is the leaf. Issuers higher up are not shown to the hooks and get OpenSSL's verdict,
  // or a pass when verification is off.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return verdict;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  // OpenSSL may call back several times for the same leaf, once for each problem and again at the
  // end. The hooks run only the first time and their verdict is kept.
  if (cert != nullptr && !t->cert_seen) {
    t->cert_seen = true;
    PeerCertificate pc = describe(cert);
    t->cert_sha256 = pc.der_sha256;
    if (t->opts->on_peer_certificate) t->opts->on_peer_certificate(pc);
    if (t->opts->accept_certificate) t->cert_verdict = t->opts->accept_certificate(pc);
  }
  // A leaf without a verdict counts as refused. An accepted one still falls through to OpenSSL's
  // verdict, so with verify_tls on both must agree.
  if (t->opts->accept_certificate && !(t->cert_verdict && *t->cert_verdict)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return verdict;
}

// The last word before the request leaves: a TLS connection whose leaf the check has not
// accepted (a resumed session, a backend that skipped the callback) is not used.
int on_prereq(void* transfer, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(transfer);
  char* scheme = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_SCHEME, &scheme);
  if (scheme == nullptr || !iequals(scheme, "https") || (t->cert_verdict && *t->cert_verdict))
    return CURL_PREREQFUNC_OK;
  // Recording a verdict here makes transport_error report a refused certificate instead of a
  // transfer stopped by a callback.
  if (!t->cert_verdict) t->cert_verdict = fail("the certificate was not shown to the check");
  return CURL_PREREQFUNC_ABORT;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* transfer) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* t = static_cast<Transfer*>(transfer);
  SSL_CTX_set_ex_data(ctx, transfer_ex_index(), transfer);
  // A refusal ends the handshake only in this mode; with verify_tls off on_verify lets
  // everything else pass.
  int mode = t->opts->accept_certificate ? SSL_VERIFY_PEER : SSL_CTX_get_verify_mode(ctx);
  SSL_CTX_set_verify(ctx, mode, on_verify);
  return CURLE_OK;
}

// Receives one header line per call. Returning anything but the full size would make curl abort,
// so lines that fit no case are passed over.
size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& headers = t->resp.headers;
  // Clearing here leaves only the last response's headers, so a Location seen in an earlier block
  // cannot affect the body of this one.
  if (line.starts_with("HTTP/")) {  // a new response: 1xx before the real one, or a proxy's
    headers.clear();
    t->saw_location = false;
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // A folded line continues the value before it: "X: a" followed by " b" gives "a b".
    if (!headers.empty()) headers.back().second.append(" ").append(trim(line));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    if (iequals(headers.back().first, "Location")) t->saw_location = true;
  }
  return size * n;
}

// Returning less than the chunk's size makes curl end the transfer with a write error. That is how
// both a consumer's stop and an oversized body are enforced.
size_t on_write(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view chunk(data, size * n);
  if (!t->keep_body) {
    // The headers are complete once body bytes arrive, so the status and saw_location are final
    // here and the decision holds for the rest of the body.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->body_status);
    // The body of a redirect we follow is nobody's business.
    t->keep_body = !(t->opts->follow_redirects && t->saw_location && is_redirect(t->body_status));
  }
  if (!*t->keep_body) return chunk.size();
  if (t->on_body || t->on_body_status) {
    if (t->on_body ? (*t->on_body)(chunk) : (*t->on_body_status)(t->body_status, chunk)) return chunk.size();
    t->consumer_stopped = true;
    return 0;
  }
  // Checked before appending, so the stored body never exceeds the limit. With max_body 10 and 8
  // bytes held, a chunk of 2 is taken and one of 3 ends the transfer. Streamed bodies returned
  // above and are not limited.
  if (t->resp.body.size() + chunk.size() > t->opts->max_body) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(chunk);
  return chunk.size();
}

// A nonzero result aborts the transfer. run asks the context before it looks at curl's code, so
// the caller gets the context's error.
int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->ctx->done() ? 1 : 0;
}

// The proxy for this URL, by the policy the WebSocket link uses too.
std::string proxy_for_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = proxy_for(iequals(scheme, "https"), host, port);
  }
  // Each pointer started as null and curl_free ignores null, so this also holds when the chain
  // above stopped halfway.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// Sets up a freshly reset handle for one hop. The returned header list, the Transfer and the hop's
// body are used by curl without a copy and must outlive the transfer.
SlistPtr configure(CURL* easy, const HttpClientOptions& o, const Hop& hop, Transfer& t,
                   std::optional<milliseconds> time_left) {
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  // Keeps curl from using signals for timeouts, which would affect the other threads of the
  // process.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A redirect must not lead us to file:// or any other scheme.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  // curl calls the progress function only when this is switched off.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  // These three methods announce a body even when it is empty, so the request carries a length of
  // 0 instead of none.
  bool send_body = !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    // The explicit size lets a body contain zero bytes; without it curl would measure the body as
    // a C string.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body.data());
  }
  // curl already sends POST with a body and GET without. Other combinations need the name spelled
  // out: DELETE without a body, or GET with one.
  if (hop.method != "HEAD" && hop.method != (send_body ? "POST" : "GET"))
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());

  curl_slist* list = nullptr;
  bool has_type = false;
  for (const auto& [name, value] : hop.headers) {
    // To curl "Name:" means "leave this header out", while "Name;" sends it with an empty value.
    list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
    has_type = has_type || iequals(name, "Content-Type");
  }
  // Neither curl's form content type nor its 100-continue round trip unless asked for.
  if (send_body && !has_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  SlistPtr headers(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  if (!o.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (long opts = system_curl_ssl_options(); opts != 0) curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, opts);
  if (!o.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
  if (!o.verify_tls) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (o.on_peer_certificate || o.accept_certificate) {
    t.hooks_ok = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx) == CURLE_OK &&
                 curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t) == CURLE_OK;
  }
  if (o.accept_certificate) {
    // A resumed session would skip the certificate exchange and leave on_verify nothing to show,
    // so each connection makes a full handshake.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    t.hooks_ok = t.hooks_ok && curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prereq) == CURLE_OK &&
                 curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t) == CURLE_OK;
  }
  if (!o.unix_socket.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
  // Our own policy instead of libcurl's, which ignores HTTP_PROXY for http URLs.
  std::string proxy;
  // A Unix socket is already the place to connect to, so no proxy is looked up for it.
  if (o.use_env_proxy && o.unix_socket.empty()) proxy = proxy_for_url(hop.url);
  // Set even when empty: an empty string turns proxies off, whereas leaving the option unset lets
  // curl read the environment itself. The same goes for the empty NOPROXY below.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // Zero or less leaves curl's own connect timeout in force.
  if (o.connect_timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (time_left) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left->count()));
  return headers;
}

// Runs one transfer. The context wakes the wait at once, so a cancel needs no poll round.
Result<CURLcode> perform(CURLM* multi, CURL* easy, const Context& ctx) {
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  std::optional<CURLcode> result;
  CURLMcode mc = CURLM_OK;
  while (!result && mc == CURLM_OK) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    int queued = 0;
    // The result is copied out at once, since the message is no longer valid after the handle is
    // removed from the multi handle.
    while (CURLMsg* m = curl_multi_info_read(multi, &queued))
      if (m->msg == CURLMSG_DONE) result = m->data.result;
    if (result || mc != CURLM_OK) break;
    // A cancel that arrives between this check and the poll is not lost: a wakeup sent early makes
    // the next poll return immediately.
    if (ctx.done())
      result = CURLE_ABORTED_BY_CALLBACK;
    else
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Reached from every exit of the loop, because the next hop adds the same handle again.
  curl_multi_remove_handle(multi, easy);
  if (!result) return fail(curl_multi_strerror(mc));
  return *result;
}

Error transport_error(CURL* easy, CURLcode rc, const Transfer& t) {
  // Comes first because curl's code would only say that verification failed or a callback aborted,
  // not why the check refused.
  if (t.cert_verdict && !*t.cert_verdict) {
    TlsCertificateRefused detail;
    detail.der_sha256 = t.cert_sha256;
    detail.reason = t.cert_verdict->error();
    return Error::with_detail("TLS certificate refused: " + detail.reason.text(), detail);
  }
  std::string text = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    TlsVerifyFailure detail;
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &detail.x509_code);
    return Error::with_detail(std::move(text), detail);
  }
  long os_errno = 0;
  // Only a failed connect carries a system error worth keeping, so callers can tell a refused
  // connection from other causes by kind or errno.
  if (rc == CURLE_COULDNT_CONNECT && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
      os_errno != 0) {
    Error e(std::move(text), kind_from_errno(static_cast<int>(os_errno)));
    e.set_errno(static_cast<int>(os_errno));
    return e;
  }
  return Error(std::move(text), rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::generic);
}

Result<HttpResponse> run(const HttpClientOptions& o, const Context& ctx, const HttpRequest& req,
                         const std::function<bool(std::string_view)>* on_body,
                         const std::function<bool(long, std::string_view)>* on_body_status = nullptr) {
  global_init_once();
  const std::string what = req.method + " " + req.url;
  // Every failure starts with the caller's method and URL, also when a later hop after a redirect
  // failed.
  auto failure = [&](const Error& e) { return std::unexpected(wrap(e, what)); };
  if (auto e = ctx.err()) return failure(*e);

  MultiPtr multi(curl_multi_init());
  EasyPtr easy(curl_easy_init());
  if (!multi || !easy) return failure(Error("cannot create a curl handle"));
  // Declared after multi and therefore destroyed before it, so the registration does not outlast
  // the handle it points to.
  auto wake = ctx.on_cancel([m = multi.get()] { curl_multi_wakeup(m); });

  // Fixed once for all hops: with a 10 s timeout and 4 s spent on the first hop, the second gets 6
  // s. A timeout of zero or less means no limit.
  std::optional<steady::time_point> deadline;
  if (o.timeout.count() > 0) deadline = steady::now() + o.timeout;
  Hop hop{req.method, req.url, req.body, req.headers};
  for (int redirects = 0;;) {
    std::optional<milliseconds> time_left;
    if (deadline) {
      // Rounded up so that a remaining 0.4 ms becomes 1 ms. Rounded down it would be 0 and count
      // as expired.
      time_left = std::chrono::ceil<milliseconds>(*deadline - steady::now());
      if (time_left->count() <= 0) {
        return failure(
            Error("request timed out after " + std::to_string(o.timeout.count()) + "ms", ErrorKind::timeout));
      }
    }
    Transfer t;
    t.easy = easy.get();
    t.ctx = &ctx;
    t.opts = &o;
    t.on_body = on_body;
    t.on_body_status = on_body_status;
    // Clears the previous hop's options, otherwise a POST turned into a GET would still carry its
    // body settings.
    curl_easy_reset(easy.get());
    auto headers = configure(easy.get(), o, hop, t, time_left);
    // A certificate check that cannot be installed must not be skipped silently.
    if (!t.hooks_ok && o.accept_certificate) return failure(Error("TLS certificate hooks not supported by libcurl"));
    auto rc = perform(multi.get(), easy.get(), ctx);
    if (!rc) return failure(rc.error());
    // The order decides which error the caller sees: cancellation first, then the size limit, then
    // curl's own. A consumer that stopped gets its response instead of the write error it caused.
    if (auto e = ctx.err()) return failure(*e);
    if (t.too_large) return failure(Error("response body exceeds " + std::to_string(o.max_body) + " bytes"));
    if (*rc != CURLE_OK && !t.consumer_stopped) return failure(transport_error(easy.get(), *rc, t));

    HttpResponse& resp = t.resp;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &resp.status);
    char* url = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &url);
    resp.url = url != nullptr ? url : hop.url;
    char* location = nullptr;
    // curl does not follow redirects here but still resolves the Location, so a relative "/login"
    // arrives as a full URL.
    curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
    // A redirect status without a Location is returned as an ordinary response, as there is
    // nowhere to go.
    if (!o.follow_redirects || !is_redirect(resp.status) || location == nullptr || t.consumer_stopped) {
      return std::move(resp);
    }
    // Counted before the hop is taken: a max_redirects of 3 allows three hops and fails on the
    // fourth, and 0 fails on the first.
    if (++redirects > o.max_redirects) {
      return failure(Error("stopped after " + std::to_string(o.max_redirects) + " redirects"));
    }
    RedirectHop next{resp.url, location, resp.status, redirects};
    // The policy sees the hop before anything is sent to the new URL, and its error ends the
    // request.
    if (o.redirect_policy) {
      if (auto st = o.redirect_policy(next); !st) return failure(st.error());
    }
    // The caller's URL is passed, not the previous hop's, so credentials stay tied to the host
    // they were first given for.
    hop.follow(next, req.url);
  }
}

}  // namespace

// The first match wins when a header occurs more than once; the others can be read from headers
// directly.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// libcurl is opened by the first request, not here: clients are made at start, requests come later.
HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)) {}

// With no consumer the body is gathered in the response, so max_body applies.
Result<HttpResponse> HttpClient::request(const Context& ctx, const HttpRequest& req) const {
  return run(opts_, ctx, req, nullptr);
}

// Hands each chunk to on_body and leaves the response's body empty. Returning false ends the
// transfer early, which still counts as success.
Result<HttpResponse> HttpClient::request_stream(const Context& ctx, const HttpRequest& req,
                                                const std::function<bool(std::string_view)>& on_body) const {
  return run(opts_, ctx, req, &on_body);
}

// As above, but each chunk comes with the status, so a consumer can treat an error page
// differently from the data it asked for.
Result<HttpResponse> HttpClient::request_stream(const Context& ctx, const HttpRequest& req,
                                                const std::function<bool(long, std::string_view)>& on_body) const {
  return run(opts_, ctx, req, nullptr, &on_body);
}

// Pairs come out sorted by key, as the map keeps them, whatever the order of insertion. The field
// "q" with the value "a b&c" becomes "q=a+b%26c".
std::string form_encode(const std::map<std::string, std::string>& fields) {
  std::string out;
  auto escape = [&](std::string_view s) {
    // Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" gives "%C3%A9".
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%' + hex_upper(std::string(1, static_cast<char>(c)));
      }
    }
  };
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    escape(k);
    out += '=';
    escape(v);
  }
  return out;
}

// A status missing from the table gives an empty text, so callers must be ready to show the number
// alone.
std::string_view http_status_text(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace tlx::core
