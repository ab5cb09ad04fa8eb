/*
 * Pins what callers of the engine client rely on: reason codes, error texts, exact size bounds and
 * the names that may enter a URL. Pure functions are checked against tables of cases. The other
 * tests send real requests over a unix socket, either to a path nobody serves or to the server of
 * FakeEngine. Replies are scripted there under the full path with its /v1.41 prefix, while the
 * calls name the path without it. Many error texts are compared literally, so rewording one in the
 * client breaks tests here.
 */
#include "modules/docker/engine.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "support/http_test_server.h"

namespace tlx::modules::docker {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;
using testsupport::TestServer;

// The cause can sit in an errno, in the error's kind or only in its text, and wrapping must not
// hide it: the ENOENT under a "GET ..." text still gives socket_fehlt. An engine that did answer,
// as with the 500, is no connection failure and falls to sonstiges.
TEST(GrundAusFehler, MapsEveryKindOfFailure) {
  auto mit_errno = [](int e) { return core::errno_error("connect", e); };
  // This text names no cause, so the errno has to decide for engine_steht.
  core::Error refused("Failed to connect: Couldn't connect to server");
  refused.set_errno(ECONNREFUSED);
  struct Case {
    std::optional<core::Error> err;
    const char* want;
  } cases[] = {
      {std::nullopt, ""},
      {mit_errno(ENOENT), "socket_fehlt"},
      {core::wrap(mit_errno(ENOENT), "GET http://docker/v1.41/version"), "socket_fehlt"},
      {core::Error("open \\\\.\\pipe\\docker_engine: The system cannot find the file specified."), "socket_fehlt"},
      {mit_errno(EACCES), "keine_rechte"},
      {mit_errno(EPERM), "keine_rechte"},
      {core::Error("open: Access is denied."), "keine_rechte"},
      {refused, "engine_steht"},
      {core::Error("open: All pipe instances are busy."), "engine_steht"},
      {core::wrap(core::deadline_error(), "GET x"), "zeitueberschreitung"},
      {core::Error("Operation timed out", core::ErrorKind::timeout), "zeitueberschreitung"},
      {engineFehler(500, R"({"message":"boom"})"), "sonstiges"},
      {core::Error("transfer closed with outstanding read data remaining"), "sonstiges"},
  };
  for (const auto& c : cases) EXPECT_EQ(grundAusFehler(c.err), c.want) << (c.err ? c.err->text() : "none");
}

// The process id in the paths keeps concurrent runs apart. A missing socket must give the same
// code both ways: from the failed request, and from StandardErzeuger, which returns the code in
// place of an Engine.
TEST(GrundAusFehler, RealUnixSocketFailures) {
  std::string missing = "/tmp/tlx-no-engine-" + std::to_string(::getpid()) + ".sock";
  auto v = Engine(missing).Version(core::Context());
  ASSERT_FALSE(v);
  EXPECT_EQ(grundAusFehler(v.error()), "socket_fehlt") << v.error().text();
  auto declined = StandardErzeuger()(missing);
  ASSERT_TRUE(std::holds_alternative<std::string>(declined));
  EXPECT_EQ(std::get<std::string>(declined), "socket_fehlt");

  // A socket file nobody serves any more: the engine stopped without removing it.
  std::string stale = "/tmp/tlx-stale-engine-" + std::to_string(::getpid()) + ".sock";
  ::unlink(stale.c_str());
  // bind creates the socket file and close leaves it behind. With no listener a connect is refused
  // instead of failing with ENOENT, which is what separates engine_steht from socket_fehlt.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  stale.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  v = Engine(stale).Version(core::Context());
  ASSERT_FALSE(v);
  EXPECT_EQ(grundAusFehler(v.error()), "engine_steht") << v.error().text();
  ::unlink(stale.c_str());
}

// Either source is enough for podman: a component called "Podman Engine" without a platform name,
// or that platform name without components. A component called just "Engine" does not count as
// one.
TEST(Runtime, ToldByComponentsThenPlatformName) {
  VersionInfo podman;
  podman.Components = {{"Podman Engine", "4.3.1"}, {"Conmon", "2"}};
  EXPECT_EQ(podman.Runtime(), "podman");
  VersionInfo plattform;
  plattform.PlatformName = "Podman Engine";
  EXPECT_EQ(plattform.Runtime(), "podman");
  VersionInfo docker;
  docker.PlatformName = "Docker Engine - Community";
  EXPECT_EQ(docker.Runtime(), "docker");
  docker.Components = {{"Engine", "20.10"}};
  EXPECT_EQ(docker.Runtime(), "docker");
}

// An empty message counts as none, so the second case reports its whole JSON body, while the third
// loses only the blanks and line feed around its text.
TEST(EngineFehler, MessageFromJsonOrTheTrimmedBody) {
  struct Case {
    std::string body, meldung;
  } cases[] = {
      {R"({"message":"No such container: x"})", "No such container: x"},
      {R"({"message": ""})", R"({"message": ""})"},
      {"  404 page not found\n", "404 page not found"},
  };
  for (const auto& c : cases) {
    auto e = engineFehler(404, c.body);
    auto* d = core::as<EngineFehler>(e);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Status, 404);
    EXPECT_EQ(d->Meldung, c.meldung);
    EXPECT_EQ(e.text(), "Engine antwortet 404: " + c.meldung);
  }
}

TEST(ContainerId, OnlyNamesThatStayInsideTheirPath) {
  for (std::string ok : std::vector<std::string>{"web", "a1b2c3", "my_app.v2-1", std::string(255, 'a'), "x..y"})
    EXPECT_TRUE(gueltigeContainerId(ok)) << ok;
  // Each of these could change where a request goes or breaks the length limit: a slash or dot
  // segment leads to another endpoint, ? and # end the path, and %2F is an encoded slash. Two dots
  // inside a name, as in "x..y" above, form no dot segment.
  for (std::string bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a?b=1", "a b", "a%2F", "a#b", std::string(256, 'a'), "ä"})
    EXPECT_FALSE(gueltigeContainerId(bad)) << bad;
}

// An engine that answers what each test scripts.
class FakeEngine : public ::testing::Test {
 protected:
  // Declared before engine, whose initialiser needs the socket path; members are built in this
  // order.
  TestServer server{TestServer::Mode::unix_socket};
  Engine engine{server.socket_path()};
};

TEST_F(FakeEngine, ReplySizeBoundIsExact) {
  // The quotes count too: 2 + 8388606 bytes make exactly kMaxAntwort. The blank added for /mehr
  // keeps the JSON valid, so that reply can fail on its length alone.
  std::string genau = "\"" + std::string(kMaxAntwort - 2, 'x') + "\"";
  server.on("/v1.41/genau", Reply{200, {}, genau});
  server.on("/v1.41/mehr", Reply{200, {}, genau + " "});
  core::json out;
  EXPECT_TRUE(engine.get(core::Context(), 30s, "/genau", &out));
  EXPECT_EQ(out.get<std::string>().size(), kMaxAntwort - 2);
  auto st = engine.get(core::Context(), 30s, "/mehr", &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Engine-Antwort auf /mehr ueberschreitet 8388608 Bytes -- abgeschnitten, nicht verwertet");
}

// A reply well inside the byte bound whose document would cost a multiple of it: refused while
// it is read.
TEST_F(FakeEngine, AReplyOfTooManyValuesIsRefusedBeforeItIsBuilt) {
  // The enclosing array is a value as well: 400000 empty objects make 400001 values and are
  // refused, 399999 make 400000 and pass.
  auto liste = [](size_t n) {
    std::string t = "[";
    for (size_t i = 0; i < n; ++i) t += i ? ",{}" : "{}";
    return t + "]";
  };
  server.on("/v1.41/containers/json?all=1&size=0", Reply{200, {}, liste(kMaxAntwortWerte)});
  auto viele = engine.Containers(core::Context());
  ASSERT_FALSE(viele);
  EXPECT_EQ(viele.error().text(),
            "Engine-Antwort auf /containers/json?all=1&size=0 ueberschreitet 400000 Werte -- nicht verwertet");
  server.on("/v1.41/containers/json?all=1&size=0", Reply{200, {}, liste(kMaxAntwortWerte - 1)});
  auto genug = engine.Containers(core::Context());
  ASSERT_TRUE(genug) << genug.error().text();
  EXPECT_EQ(genug->size(), kMaxAntwortWerte - 1);
}

TEST_F(FakeEngine, BadRepliesGiveTheirErrorAndReason) {
  server.on("/v1.41/version", Reply{200, {}, "{\"Version\": "});
  server.on("/v1.41/containers/json?all=1&size=0", Reply{200, {}, R"([{"Id": 5}])"});
  // The chunk announces hex 10, thus 16 bytes, but only 12 follow, so the transfer fails before
  // there is a document to decode.
  server.on("/v1.41/images/json?all=0",
            Reply{.status = 200, .headers = {}, .body = "", .delay = {}, .raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n[{\"Id\":\"a\"},"});
  server.on("/v1.41/networks", Reply{200, {}, "[]", 60s});

  auto v = engine.Version(core::Context());
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().text().starts_with("Engine-Antwort auf /version unlesbar: ")) << v.error().text();
  auto c = engine.Containers(core::Context());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("Engine-Antwort auf /containers/json?all=1&size=0 unlesbar: "));
  auto i = engine.Images(core::Context());
  ASSERT_FALSE(i);
  EXPECT_EQ(grundAusFehler(i.error()), "sonstiges") << i.error().text();
  // The reply is held back for 60 s while the context ends after 300 ms, so the caller's limit has
  // to cut the wait short.
  auto n = engine.Networks(core::with_timeout(core::Context(), 300ms));
  ASSERT_FALSE(n);
  EXPECT_EQ(grundAusFehler(n.error()), "zeitueberschreitung") << n.error().text();
}

// For post a 304 is a success, and the status still lets the caller tell it from a real start.
// With 409 the status comes twice, beside the error and inside its EngineFehler.
TEST_F(FakeEngine, PostAndStreamStatuses) {
  server.on("/v1.41/containers/a/start", Reply{304, {}, ""});
  server.on("/v1.41/containers/b/start", Reply{409, {}, R"({"message":"conflict"})"});
  server.on("/v1.41/containers/c/logs", Reply{404, {}, R"({"message":"No such container: c"})"});
  server.on("/v1.41/containers/d/logs", Reply{200, {}, "raw body"});
  auto [s304, st304] = engine.post(core::Context(), 5s, "/containers/a/start");
  EXPECT_TRUE(st304);
  EXPECT_EQ(s304, 304);
  auto [s409, st409] = engine.post(core::Context(), 5s, "/containers/b/start");
  ASSERT_FALSE(st409);
  EXPECT_EQ(s409, 409);
  EXPECT_EQ(core::as<EngineFehler>(st409.error())->Status, 409);

  bool gelesen = false;
  auto st = engine.stream(core::Context(), "/containers/c/logs", [&](std::string_view) { return gelesen = true; });
  ASSERT_FALSE(st);
  EXPECT_FALSE(gelesen) << "an error page is no log";
  EXPECT_EQ(st.error().text(), "Engine antwortet 404: No such container: c");
  std::string body;
  EXPECT_TRUE(engine.stream(core::Context(), "/containers/d/logs", [&](std::string_view b) {
    body += b;
    return true;
  }));
  EXPECT_EQ(body, "raw body");
}

}  // namespace
}  // namespace tlx::modules::docker
