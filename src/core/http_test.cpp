/*
 * Drives HttpClient against TestServer instances running inside the test process and checks both
 * ends of an exchange: what the caller gets back, and what the server recorded as received. A test
 * registers replies by request target, builds a client with the options under test, then compares
 * the result, often down to the exact error text. The shared fixture clears the proxy variables
 * and supplies a context and a plain HTTP server. Tests that need TLS, a unix socket, a proxy or a
 * long stall start a further server of their own. form_encode is checked from a table without a
 * server.
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/file.h"
#include "core/strings.h"
#include "core/sync.h"
#include "support/http_test_server.h"

using namespace tlx::core;
using namespace tlx::testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// Headers and body stay empty, so a test that uses this varies only the URL and the client's
// options.
HttpRequest get(std::string url) { return HttpRequest{"GET", std::move(url), {}, {}}; }

// The location may be relative or absolute. The body is not empty on purpose: a test can then tell
// whether a redirect's own body was returned, dropped or wrongly passed on.
Reply redirect(int status, std::string location) {
  return Reply{status, {{"Location", std::move(location)}}, "moved", 0ms};
}

// Members are constructed in declaration order, so the proxy variables are cleared before the
// server starts. GoogleTest builds a new fixture for each test, which is why tests can compare the
// number of received requests with absolute values.
class HttpTest : public ::testing::Test {
 protected:
  // Whatever proxy the machine has must not capture requests meant for our loopback server.
  ScopedEnv no_proxy_env_{{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                          {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
                          {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
  Context ctx;
  TestServer server;
};

TEST_F(HttpTest, SendsMethodHeadersAndBodyAndReadsTheResponse) {
  // The reply echoes method and body, so the response body shows what arrived: a POST of "raw"
  // comes back as "POST:raw". The set-cookie name is in lower case so that the lookup of
  // "Set-Cookie" below has to ignore case.
  server.on("/echo?q=1", [](const Received& r) {
    return Reply{201, {{"X-Reply", "yes"}, {"set-cookie", "a=1"}}, r.method + ":" + r.body, 0ms};
  });
  struct Case {
    std::string method, body;
    Headers headers;
    // With nullopt the header must be absent at the server, not merely empty.
    std::optional<std::string> content_type;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "", {{"X-Test", "1"}}, std::nullopt},
           {"POST", R"({"a":1})", {{"X-Test", "1"}, {"Content-Type", "application/json"}}, "application/json"},
           {"POST", "raw", {{"X-Test", "1"}}, std::nullopt},  // no made-up form content type
           {"PUT", "data", {{"X-Test", "1"}}, std::nullopt},
           {"DELETE", "", {{"X-Test", "1"}}, std::nullopt},
       }) {
    SCOPED_TRACE(c.method + " " + c.body);
    HttpClient client(HttpClientOptions{.user_agent = "tlx-test/1"});
    auto r = client.request(ctx, HttpRequest{c.method, server.url("/echo?q=1"), c.headers, c.body});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, c.method + ":" + c.body);
    EXPECT_EQ(r->header("x-reply"), "yes");
    EXPECT_EQ(r->header("Set-Cookie"), "a=1");
    // Unlike header(), the list keeps the spelling the server sent.
    EXPECT_THAT(r->headers, ::testing::Contains(std::pair<std::string, std::string>("set-cookie", "a=1")));
    EXPECT_EQ(r->header("missing"), std::nullopt);
    EXPECT_EQ(r->url, server.url("/echo?q=1"));
    // The server is shared by all cases and keeps earlier requests, so the latest one belongs to
    // this case.
    const Received got = server.received().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.header("X-Test"), "1");
    EXPECT_EQ(got.header("User-Agent"), "tlx-test/1");
    EXPECT_EQ(got.header("Content-Type"), c.content_type);
    // libcurl can add "Expect: 100-continue" to an upload and wait for the server's go-ahead; the
    // client must keep that header from going out.
    EXPECT_EQ(got.header("Expect"), std::nullopt);
  }
}

TEST_F(HttpTest, OneClientServesSeveralThreadsAtOnce) {
  // A distinct body for each thread makes a response that reaches the wrong thread visible.
  for (int i = 0; i < 4; ++i) server.on("/t" + std::to_string(i), Reply{200, {}, "body " + std::to_string(i), 0ms});
  const HttpClient client;
  // Thread i writes only to failures[i], so the vectors need no lock.
  std::vector<std::string> failures[4];
  {
    // The jthreads join at the end of this scope, so the main thread reads the failures only after
    // the last write.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < 5; ++n) {
          auto r = client.request(ctx, get(server.url("/t" + std::to_string(i))));
          if (!r || r->body != "body " + std::to_string(i)) failures[i].push_back(r ? r->body : r.error().text());
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_THAT(f, ::testing::IsEmpty());
}

TEST_F(HttpTest, RedirectPolicySeesEveryHop) {
  // One relative and one absolute Location: the policy must get both as absolute URLs.
  server.on("/a", redirect(302, "/b"));
  server.on("/b", redirect(301, server.url("/c")));
  server.on("/c", Reply{200, {}, "at c", 0ms});
  std::vector<RedirectHop> hops;
  auto policy = [&](const RedirectHop& h) -> Status {
    hops.push_back(h);
    return {};
  };
  HttpClient client(HttpClientOptions{.redirect_policy = policy});
  auto r = client.request(ctx, get(server.url("/a")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "at c");
  EXPECT_EQ(r->url, server.url("/c"));
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].from_url, server.url("/a"));
  EXPECT_EQ(hops[0].to_url, server.url("/b"));
  EXPECT_EQ(hops[0].status, 302);
  EXPECT_EQ(hops[0].hop, 1);
  EXPECT_EQ(hops[1].from_url, server.url("/b"));
  EXPECT_EQ(hops[1].to_url, server.url("/c"));
  EXPECT_EQ(hops[1].status, 301);
  EXPECT_EQ(hops[1].hop, 2);

  // Refuses only the second hop, so /b is still fetched but /c must not be.
  HttpClient refusing(HttpClientOptions{.redirect_policy = [](const RedirectHop& h) -> Status {
    if (h.hop == 2) return fail("not there");
    return {};
  }});
  auto refused = refusing.request(ctx, get(server.url("/a")));
  ASSERT_FALSE(refused);
  // The error names the URL the caller asked for, /a, although the refusal came at /b.
  EXPECT_EQ(refused.error().text(), "GET " + server.url("/a") + ": not there");
  // Both clients' requests in order: the first made three, the second stopped after /b.
  EXPECT_THAT(server.targets(), ::testing::ElementsAre("/a", "/b", "/c", "/a", "/b"));

  // Without following, the 302 is a success, and its body and Location reach the caller.
  HttpClient not_following(HttpClientOptions{.follow_redirects = false});
  r = not_following.request(ctx, get(server.url("/a")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/b");
  EXPECT_EQ(r->body, "moved");
}

// A 303 turns POST and PUT into GET, and 301 and 302 do the same to POST. 307 and 308 repeat the
// method and the body unchanged.
TEST_F(HttpTest, RedirectRewritesMethodAndBodyByStatus) {
  server.on("/done", [](const Received& r) { return Reply{200, {}, r.method + ":" + r.body, 0ms}; });
  struct Case {
    std::string method;
    int status;
    std::string expect;  // what /done saw
  };
  for (const auto& c : std::vector<Case>{
           {"POST", 303, "GET:"},
           {"POST", 302, "GET:"},
           {"POST", 301, "GET:"},
           {"PUT", 303, "GET:"},
           {"GET", 303, "GET:"},
           {"POST", 307, "POST:payload"},
           {"PUT", 308, "PUT:payload"},
       }) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    std::string from = "/from" + std::to_string(c.status);
    server.on(from, redirect(c.status, "/done"));
    auto r = HttpClient().request(
        ctx,
        HttpRequest{c.method, server.url(from), {{"Content-Type", "text/plain"}}, c.method == "GET" ? "" : "payload"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, c.expect);
    bool body_kept = c.expect.ends_with("payload");
    // Content-Type describes a body, so it must go when the body goes. The GET case has no body
    // from the start, yet its header must be gone after the 303 as well.
    EXPECT_EQ(server.received().back().header("Content-Type").has_value(), body_kept);
  }
  // HEAD stays HEAD: a 303 must not turn a probe into a download.
  server.on("/head", redirect(303, "/done"));
  auto r = HttpClient().request(ctx, HttpRequest{"HEAD", server.url("/head"), {}, {}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server.received().back().method, "HEAD");
}

TEST_F(HttpTest, CredentialsDoNotFollowARedirectToAnotherHost) {
  std::string other = "http://localhost:" + std::to_string(server.port());
  server.on("/a", redirect(302, "/b"));
  server.on("/b", redirect(302, other + "/c"));
  server.on("/c", Reply{200, {}, "ok", 0ms});
  auto r = HttpClient().request(
      ctx, HttpRequest{"GET", server.url("/a"), {{"Authorization", "Bearer x"}, {"X-Keep", "1"}}, {}});
  ASSERT_TRUE(r) << r.error().text();
  auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  // The first redirect stays on the host and keeps the credentials; the second changes the host
  // and must lose them, while an ordinary header such as X-Keep goes along.
  EXPECT_EQ(got[1].header("Authorization"), "Bearer x");
  EXPECT_EQ(got[2].header("Authorization"), std::nullopt);
  EXPECT_EQ(got[2].header("X-Keep"), "1");
}

TEST_F(HttpTest, MaxRedirectsStopsALoop) {
  server.on("/loop", redirect(302, "/loop"));
  HttpClient client(HttpClientOptions{.max_redirects = 3});
  auto r = client.request(ctx, get(server.url("/loop")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GET " + server.url("/loop") + ": stopped after 3 redirects");
  // The first request plus three followed redirects make four; the redirect in the fourth response
  // is the one not followed.
  EXPECT_EQ(server.received().size(), 4u);
}

TEST_F(HttpTest, ContextEndWhileTheServerStallsReturnsPromptly) {
  struct Case {
    std::string name;
    bool cancel;  // else a deadline
    ErrorKind kind;
    std::string reason;
  };
  for (const auto& c : {Case{"cancel", true, ErrorKind::cancelled, "context canceled"},
                        Case{"deadline", false, ErrorKind::deadline_exceeded, "context deadline exceeded"}}) {
    SCOPED_TRACE(c.name);
    Notifier arrived;     // outlives the server thread that notifies it
    TestServer stalling;  // its one thread stays in the stall until it is destroyed
    stalling.on("/stall", [&](const Received&) {
      arrived.notify();
      return Reply{200, {}, "late", 60s};
    });
    // The deadline case ends by itself after 300 ms; the other ends only when the canceller thread
    // acts.
    Context req_ctx = c.cancel ? with_cancel(ctx) : with_timeout(ctx, 300ms);
    // Declared after the notifier and the context it refers to, so it is destroyed, and thereby
    // joined, while both still exist.
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([&] {
        // Cancels only after the handler has run, so the request is known to be waiting for its
        // reply. The wait has its own limit, so a request that never arrives cannot block the join
        // for good.
        if (arrived.wait(with_timeout(ctx, 30s))) req_ctx.cancel();
      });
    }
    auto t0 = steady::now();
    auto r = HttpClient().request(req_ctx, get(stalling.url("/stall")));
    // The bound is half the stall: generous for a slow machine, yet out of reach for a client that
    // waits for the reply.
    EXPECT_LT(steady::now() - t0, 30s) << "ended with the server's minute-long stall";
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), c.kind)) << r.error().text();
    // The reason must be the context's own error, not libcurl's text for an aborted transfer.
    EXPECT_EQ(r.error().text(), "GET " + stalling.url("/stall") + ": " + c.reason);
  }
}

TEST_F(HttpTest, WholeRequestTimeoutSpansAllRedirects) {
  // Every hop fits in the limit on its own; together they do not.
  server.on("/1", Reply{302, {{"Location", "/2"}}, "", 400ms});
  server.on("/2", Reply{302, {{"Location", "/3"}}, "", 400ms});
  server.on("/3", Reply{200, {}, "too late", 400ms});
  // Three delays of 400 ms make 1200 ms, so the limit runs out while waiting for /3. A limit
  // started afresh at each hop would let the request succeed.
  HttpClient client(HttpClientOptions{.timeout = 1000ms});
  auto r = client.request(ctx, get(server.url("/1")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::timeout)) << r.error().text();
  // The client's own time limit and the end of the context are different kinds, so that a caller
  // can tell them apart.
  EXPECT_FALSE(is(r.error(), ErrorKind::deadline_exceeded));
  EXPECT_TRUE(r.error().text().starts_with("GET " + server.url("/1") + ": ")) << r.error().text();
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("timed out"));
}

TEST_F(HttpTest, BodyBound) {
  server.on("/1000", Reply{200, {}, std::string(1000, 'x'), 0ms});
  server.on("/1001", Reply{200, {}, std::string(1001, 'x'), 0ms});
  server.on("/big", Reply{200, {}, std::string(300000, 'x'), 0ms});
  // The bound is inclusive: 1000 bytes pass and 1001 fail. The 300000 bytes of /big are more than
  // one libcurl write callback delivers, so they also cover a body that arrives in pieces.
  HttpClient client(HttpClientOptions{.max_body = 1000});
  auto r = client.request(ctx, get(server.url("/1000")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body.size(), 1000u);
  for (std::string path : {"/1001", "/big"}) {
    r = client.request(ctx, get(server.url(path)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "GET " + server.url(path) + ": response body exceeds 1000 bytes");
  }

  // A stream has no bound of ours; its consumer decides and may stop early.
  std::string streamed;
  // The lambda's single parameter selects the request_stream overload that does not pass the
  // status.
  r = client.request_stream(ctx, get(server.url("/big")), [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(streamed.size(), 300000u);
  // The bytes went to the callback, so the response's own body stays empty.
  EXPECT_EQ(r->body, "");
  int chunks = 0;
  // The first call makes chunks 1, and 1 < 1 is false, so the transfer stops after one chunk. This
  // counts as success, and the status is still filled in.
  r = client.request_stream(ctx, get(server.url("/big")), [&](std::string_view) { return ++chunks < 1; });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(chunks, 1);
}

TEST_F(HttpTest, RedirectBodyIsNotStreamed) {
  server.on("/moved", redirect(302, "/final"));
  server.on("/final", Reply{200, {}, "final body", 0ms});
  std::string streamed;
  auto r = HttpClient().request_stream(ctx, get(server.url("/moved")), [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  });
  ASSERT_TRUE(r) << r.error().text();
  // If the redirect's body leaked into the stream, this would read "movedfinal body".
  EXPECT_EQ(streamed, "final body");
}

TEST_F(HttpTest, UnixSocketIgnoresProxy) {
  TestServer unix_server(TestServer::Mode::unix_socket);
  unix_server.on("/v1/ping", Reply{200, {}, "pong", 0ms});
  // A client that honoured this variable would connect to port 1 on loopback and never reach the
  // socket.
  ScopedEnv env{{"http_proxy", "http://127.0.0.1:1"}};
  HttpClient client(HttpClientOptions{.unix_socket = unix_server.socket_path()});
  auto r = client.request(ctx, get("http://localhost/v1/ping"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "pong");
  // The host in the URL plays no part in the connection, but it must still be sent as the Host
  // header.
  EXPECT_EQ(unix_server.received().at(0).header("Host"), "localhost");
}

TEST_F(HttpTest, ProxyFromTheEnvironment) {
  TestServer proxy;
  // A client asks a proxy for the whole URL, so replies are registered here by URL and not by
  // path. The .invalid domain is reserved and does not resolve, so a reply for it can only have
  // come through the proxy.
  proxy.on("http://example.invalid/x", Reply{200, {}, "via proxy", 0ms});
  proxy.on(server.url("/direct"), Reply{200, {}, "via proxy", 0ms});
  // The same URL gets a different body from each server, so the body tells which route the request
  // took.
  server.on("/direct", Reply{200, {}, "direct", 0ms});
  struct Case {
    std::string name, url;
    std::optional<std::string> no_proxy;
    bool use_env_proxy;
    std::string expect;
    std::string proxy_var = "http_proxy";
  };
  for (const auto& c : std::vector<Case>{
           {"proxied", "http://example.invalid/x", std::nullopt, true, "via proxy"},
           {"loopback proxied too", server.url("/direct"), std::nullopt, true, "via proxy"},
           {"no_proxy bypasses", server.url("/direct"), "127.0.0.1", true, "direct"},
           {"proxy switched off", server.url("/direct"), std::nullopt, false, "direct"},
           // The WebSocket link reads the upper-case name as well; one policy for both.
           {"upper-case name", "http://example.invalid/x", std::nullopt, true, "via proxy", "HTTP_PROXY"},
           {"no_proxy with the port", server.url("/direct"), "127.0.0.1:" + std::to_string(server.port()), true,
            "direct"},
       }) {
    SCOPED_TRACE(c.name);
    // The fixture has cleared the proxy variables, so only the ones set here can have an effect in
    // this case.
    ScopedEnv env{{c.proxy_var, proxy.url("")}, {"no_proxy", c.no_proxy}};
    auto proxied_before = proxy.received().size();
    HttpClient client(HttpClientOptions{.use_env_proxy = c.use_env_proxy});
    auto r = client.request(ctx, get(c.url));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, c.expect);
    if (c.expect == "via proxy") {
      // Absolute form: the whole URL on the request line.
      EXPECT_EQ(proxy.received().back().target, c.url);
    } else {
      // The proxy keeps its records across cases, so a bypass shows as an unchanged count.
      EXPECT_EQ(proxy.received().size(), proxied_before);
    }
  }
}

TEST_F(HttpTest, TlsVerification) {
  TestServer tls(TestServer::Mode::tls);
  tls.on("/", Reply{200, {}, "secure", 0ms});
  // The process id keeps test processes that run at the same time from sharing a file.
  fs::path ca = fs::temp_directory_path() / ("tlx-http-ca-" + std::to_string(::getpid()) + ".pem");
  // The server's certificate is self-signed, so it serves as its own CA: trusting it completes the
  // chain.
  ASSERT_TRUE(write_file(ca.string(), tls.cert_pem(), 0644));
  struct Case {
    std::string name, url;
    HttpClientOptions opts;
    std::optional<long> x509_code;  // nullopt: success
    std::string curl_says = "";
  };
  // The same listener under a name that the certificate does not cover, which separates a name
  // mismatch from an untrusted chain.
  std::string by_name = "https://localhost:" + std::to_string(tls.port()) + "/";
  for (const auto& c : std::vector<Case>{
           {"self-signed refused", tls.url("/"), {}, 18, "self-signed certificate"},
           {"verification off", tls.url("/"), {.verify_tls = false}, std::nullopt},
           {"trusted through ca_file", tls.url("/"), {.ca_file = ca.string()}, std::nullopt},
           // curl checks the name itself, after OpenSSL: it reports 1 (unspecified) then.
           {"trusted, wrong host name", by_name, {.ca_file = ca.string()}, 1, "'localhost'"},
           {"wrong host name, verification off", by_name, {.verify_tls = false}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto r = HttpClient(c.opts).request(ctx, get(c.url));
    if (!c.x509_code) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, "secure");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("GET " + c.url + ": ")) << r.error().text();
    // The code travels as a typed detail, so a caller can tell the causes apart without parsing
    // the text.
    const auto* failure = as<TlsVerifyFailure>(r.error());
    ASSERT_NE(failure, nullptr) << r.error().text();
    EXPECT_EQ(failure->x509_code, *c.x509_code) << r.error().text();
    EXPECT_THAT(r.error().text(), ::testing::HasSubstr(c.curl_says));
  }
  fs::remove(ca);
}

TEST_F(HttpTest, AcceptCertificateDecidesBeforeTheRequestLeaves) {
  TestServer tls(TestServer::Mode::tls);
  tls.on("/", Reply{200, {}, "secure", 0ms});
  tls.on("/hop", redirect(302, "/"));
  // The expected fingerprint is computed here with OpenSSL, independently of the client.
  // X509_digest hashes the DER encoding, the same input that der_sha256 is defined on.
  std::string want;
  {
    const std::string pem = tls.cert_pem();
    // The BIO reads the string's memory in place, so pem has to outlive it. A length of -1 makes
    // OpenSSL look for the terminating NUL.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), -1), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ASSERT_EQ(X509_digest(cert.get(), EVP_sha256(), md, &n), 1);
    want = hex_lower(std::string_view(reinterpret_cast<const char*>(md), n));
  }
  fs::path ca = fs::temp_directory_path() / ("tlx-http-pin-ca-" + std::to_string(::getpid()) + ".pem");
  ASSERT_TRUE(write_file(ca.string(), tls.cert_pem(), 0644));
  struct Case {
    std::string name;
    bool verify, trust_ca, accept;
    std::string path;
    const char* outcome;  // "ok", "refused", or "unverified"
    // Expected number of calls to accept_certificate: /hop redirects to / on the same server, and
    // the question is asked again for the second request.
    int asked;
  } cases[] = {
      {"accepted, verification off", false, false, true, "/", "ok", 1},
      {"refused, verification off", false, false, false, "/", "refused", 1},
      {"every hop is asked", false, false, true, "/hop", "ok", 2},
      {"accepted, yet verification still applies", true, false, true, "/", "unverified", 1},
      {"verified, refused all the same", true, true, false, "/", "refused", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = tls.received().size();
    int asked = 0;
    std::string seen;
    HttpClientOptions o{.verify_tls = c.verify, .ca_file = c.trust_ca ? ca.string() : ""};
    // The callback records what it saw before it decides, so the fingerprint is checked for
    // refusals too.
    o.accept_certificate = [&](const PeerCertificate& pc) -> Status {
      ++asked;
      seen = pc.der_sha256;
      if (c.accept) return {};
      return fail("not the one we know");
    };
    // A POST with a body, because the body is what must not leave before the certificate is
    // accepted.
    auto r = HttpClient(o).request(ctx, HttpRequest{"POST", tls.url(c.path), {}, "login=secret"});
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(seen, want);
    if (std::string(c.outcome) == "ok") {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, "secure");
      continue;
    }
    ASSERT_FALSE(r);
    // Nothing of the request reached the server.
    EXPECT_EQ(tls.received().size(), before);
    if (std::string(c.outcome) == "refused") {
      const auto* refused = as<TlsCertificateRefused>(r.error());
      ASSERT_NE(refused, nullptr) << r.error().text();
      // The detail holds the callback's error as it was returned; only the outer text adds method,
      // URL and the fixed phrase.
      EXPECT_EQ(refused->der_sha256, want);
      EXPECT_EQ(refused->reason.text(), "not the one we know");
      EXPECT_EQ(r.error().text(), "POST " + tls.url(c.path) + ": TLS certificate refused: not the one we know");
    } else {
      // The callback accepted here, so the failure must be reported as a verification failure and
      // not as a refusal.
      ASSERT_NE(as<TlsVerifyFailure>(r.error()), nullptr) << r.error().text();
    }
  }
  fs::remove(ca);
}

TEST_F(HttpTest, TransportErrorsNameMethodAndUrl) {
  // Finds a port without a listener: binding to port 0 lets the kernel choose one, getsockname
  // reads it back, and closing the socket frees it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nobody listens there now
  std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto r = HttpClient().request(ctx, HttpRequest{"POST", refused, {}, "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("POST " + refused + ": ")) << r.error().text();
  // Some reason must follow the prefix; its wording is left open.
  EXPECT_GT(r.error().text().size(), ("POST " + refused + ": ").size());
  EXPECT_FALSE(is(r.error(), ErrorKind::timeout));

  // A redirect must never reach beyond HTTP(S): libcurl refuses the scheme itself.
  server.on("/to-file", redirect(302, "file:///etc/hostname"));
  std::string to_file = server.url("/to-file");
  r = HttpClient().request(ctx, HttpRequest{"POST", to_file, {}, "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "POST " + to_file + ": Protocol \"file\" not supported or disabled in libcurl");
  // Only the redirect itself was requested, and the error above still names the caller's URL, not
  // the file URL.
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(FormEncode, EscapesAndSortsKeys) {
  struct Case {
    std::map<std::string, std::string> fields;
    std::string expect;
  };
  // std::map orders keys by byte value, so "M" comes before "a" and "z". A literal plus becomes
  // %2B because a bare one stands for a space. Escaping works on bytes, not characters: the
  // two-byte and three-byte UTF-8 sequences give five escapes. Keys are escaped like values, as "k
  // y" shows.
  for (const auto& c : std::vector<Case>{
           {{}, ""},
           {{{"a", "b c"}}, "a=b+c"},
           {{{"plus", "1+1"}, {"amp", "a&b=c"}}, "amp=a%26b%3Dc&plus=1%2B1"},
           {{{"z", "1"}, {"a", "2"}, {"M", "3"}}, "M=3&a=2&z=1"},
           {{{"keep", "AZaz09-_.~"}}, "keep=AZaz09-_.~"},
           {{{"utf8", "\xc3\xa4\xe2\x82\xac"}}, "utf8=%C3%A4%E2%82%AC"},
           {{{"k y", "/?#%"}}, "k+y=%2F%3F%23%25"},
           {{{"empty", ""}}, "empty="},
       }) {
    EXPECT_EQ(form_encode(c.fields), c.expect);
  }
}

}  // namespace
