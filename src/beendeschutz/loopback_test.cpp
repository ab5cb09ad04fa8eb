#include "beendeschutz/loopback.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "core/http.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

#include "support/bcrypt.h"

using namespace tlx;
using namespace std::chrono_literals;
using beendeschutz::Anfragen;
using beendeschutz::IstChallenge;
using beendeschutz::Loopback;
using beendeschutz::Schutz;

namespace {
core::HttpResponse raw(int port, const std::string& method, const std::string& path, const std::string& body,
                       const std::string& token, std::vector<std::pair<std::string, std::string>> extra = {}) {
  core::HttpClientOptions o;
  o.use_env_proxy = false;
  o.timeout = 20s;  // beyond the wait for the service manager
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  if (!token.empty()) headers.emplace_back(beendeschutz::kTokenHeader, token);
  for (auto& h : extra) headers.push_back(std::move(h));
  auto r = core::HttpClient(o).request(core::Context(), {method, "http://127.0.0.1:" + std::to_string(port) + path,
                                                         headers, body});
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : core::HttpResponse{};
}

size_t offene_deskriptoren() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A connection to the endpoint that sends nothing; -1 when no descriptor is left.
int leere_verbindung(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schutz = std::make_unique<Schutz>(testsupport::bcrypt_of("richtig"), clock);
    auto l = Loopback::Starten(*schutz);
    ASSERT_TRUE(l);
    loop = std::move(*l);
    ASSERT_GT(loop->Port(), 0);
  }
  void TearDown() override { loop->Schliessen(); }
  core::HttpResponse post(const std::string& path, const std::string& body, const std::string& method = "POST") {
    return raw(loop->Port(), method, path, body, loop->Token());
  }
  std::pair<beendeschutz::Antwort, core::Status> anfragen(const std::string& pw, const std::string& zweck) {
    return Anfragen(core::Context(), loop->Port(), loop->Token(), pw, zweck);
  }
  core::ManualClock clock;
  std::unique_ptr<Schutz> schutz;
  std::unique_ptr<Loopback> loop;
};

TEST_F(LoopbackTest, ReleaseStopAndCheckThroughTheClient) {
  EXPECT_EQ(loop->Token().size(), 64u);
  EXPECT_EQ(loop->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  auto [a, st] = anfragen("richtig", "freigabe");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(a.Ok);
  EXPECT_TRUE(a.HatPasswort);
  EXPECT_EQ(a.FreigabeBis, std::optional(clock.now() + 10min));
  EXPECT_TRUE(schutz->Freigegeben());
  EXPECT_FALSE(schutz->StoppAnforderung().try_take());

  auto [p, pst] = anfragen("richtig", "pruefen");
  ASSERT_TRUE(pst);
  EXPECT_EQ(p.FreigabeBis, std::optional(clock.now() + 10min));  // the earlier window shows

  auto [b, bst] = anfragen("richtig", "BeEnDeN");
  ASSERT_TRUE(bst);
  EXPECT_TRUE(schutz->StoppAnforderung().try_take());
}

TEST_F(LoopbackTest, RefusalsAndLock) {
  for (int i = 1; i <= 4; ++i) {
    auto [a, st] = anfragen("falsch", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "falsches Passwort");
    EXPECT_FALSE(a.Ok);
    EXPECT_TRUE(a.HatPasswort);
  }
  auto fifth = post("/freigabe", R"({"passwort":"falsch","zweck":"freigabe"})");
  EXPECT_EQ(fifth.status, 429);
  auto right = post("/freigabe", R"({"passwort":"richtig"})");
  EXPECT_EQ(right.status, 429);
  EXPECT_EQ(right.body, "{\"ok\":false,\"fehler\":\"zu viele Fehlversuche, Eingabe vorerst gesperrt\","
                        "\"freigabeBis\":\"0001-01-01T00:00:00Z\",\"hatPasswort\":true}\n");
  EXPECT_EQ(right.header("Content-Type"), std::optional<std::string>("application/json"));
  clock.advance(15min);
  EXPECT_EQ(post("/freigabe", R"({"passwort":"richtig"})").status, 200);
}

TEST_F(LoopbackTest, HttpEdges) {
  auto get = post("/freigabe", "", "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");
  EXPECT_FALSE(beendeschutz::DecodeAntwort(get.body));
  EXPECT_EQ(post("/other", "{}").status, 404);

  std::string big = R"({"passwort":")" + std::string(5000, 'x') + R"(","zweck":"freigabe"})";
  auto too_big = post("/freigabe", big);
  EXPECT_EQ(too_big.status, 400);
  EXPECT_NE(too_big.body.find("\"fehler\":\"anfrage nicht lesbar\""), std::string::npos);
  EXPECT_EQ(post("/freigabe", "[1]").status, 400);
  EXPECT_EQ(post("/freigabe", R"({"passwort":5})").status, 400);
  EXPECT_EQ(post("/freigabe", R"({"passwort":"richtig"} trailing)").status, 200);
  EXPECT_EQ(post("/freigabe", std::string(70000, ' ')).status, 400);
}

TEST_F(LoopbackTest, ListensOnLoopbackOnly) {
  ifaddrs* ifs = nullptr;
  ASSERT_EQ(getifaddrs(&ifs), 0);
  int tried = 0;
  for (auto* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto addr = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(addr.sin_addr.s_addr) >> 24) == 127) continue;
    addr.sin_port = htons(static_cast<uint16_t>(loop->Port()));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i->ifa_name;
    ::close(fd);
    ++tried;
  }
  freeifaddrs(ifs);
  if (tried == 0) GTEST_SKIP() << "no non-loopback IPv4 address here";
}

TEST(LoopbackClient, UnreachableAndNoHash) {
  core::Context ctx;
  auto [a, st] = Anfragen(ctx, 0, "", "x", "freigabe");
  EXPECT_EQ(st.error().text(), "Dienst nicht erreichbar (kein Freigabe-Port in tray-info.json -- laeuft der Dienst?)");

  Schutz ohne("");
  auto l = Loopback::Starten(ohne);
  ASSERT_TRUE(l);
  int port = (*l)->Port();
  auto [b, bst] = Anfragen(ctx, port, (*l)->Token(), "x", "freigabe");
  EXPECT_EQ(bst.error().text(), "agent hat noch kein Beenden-Passwort");
  EXPECT_FALSE(b.HatPasswort);
  (*l)->Schliessen();
  auto [c, cst] = Anfragen(ctx, port, (*l)->Token(), "x", "freigabe");
  ASSERT_FALSE(cst);
  EXPECT_TRUE(cst.error().text().starts_with("Dienst nicht erreichbar: ")) << cst.error().text();
}

TEST_F(LoopbackTest, ForeignCallersAreRefusedWithoutCountingAsWrongPasswords) {
  const std::string pw = R"({"passwort":"richtig","zweck":"freigabe"})";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Fall {
    const char* name;
    std::string token;
    Headers headers;
    int code;
    const char* fehler;
  } faelle[] = {
      {"no token", "", {}, 401, "anfrage nicht autorisiert"},
      {"wrong token", std::string(64, '0'), {}, 401, "anfrage nicht autorisiert"},
      {"token of another length", loop->Token().substr(1), {}, 401, "anfrage nicht autorisiert"},
      {"a browser page", loop->Token(), {{"Origin", "http://127.0.0.1:8080"}}, 403, "anfrage nicht erlaubt"},
      {"DNS rebinding", loop->Token(), {{"Host", "evil.example:4711"}}, 403, "anfrage nicht erlaubt"},
      {"lookalike host", loop->Token(), {{"Host", "127.0.0.1.evil.example"}}, 403, "anfrage nicht erlaubt"},
      {"host with a bad port", loop->Token(), {{"Host", "localhost:80a"}}, 403, "anfrage nicht erlaubt"},
  };
  for (int runde = 0; runde < 2; ++runde) {  // twice five: enough to lock the input if they counted
    for (auto& f : faelle) {
      auto r = raw(loop->Port(), "POST", "/freigabe", R"({"passwort":"falsch"})", f.token, f.headers);
      EXPECT_EQ(r.status, f.code) << f.name;
      EXPECT_EQ(r.body, std::string("{\"ok\":false,\"fehler\":\"") + f.fehler +
                            "\",\"freigabeBis\":\"0001-01-01T00:00:00Z\",\"hatPasswort\":false}\n")
          << f.name;
    }
  }
  EXPECT_FALSE(schutz->Freigegeben());
  for (const char* host : {"localhost", "LOCALHOST:1", "[::1]:65535", "127.0.0.1"}) {
    EXPECT_EQ(raw(loop->Port(), "POST", "/freigabe", pw, loop->Token(), {{"Host", host}}).status, 200) << host;
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(anfragen("falsch", "").second.error().text(), "falsches Passwort");
}

TEST_F(LoopbackTest, RefusalsAreLoggedAtMostOnceASecond) {
  testsupport::LogCapture logs;
  const std::string lang = "freigabe-" + std::string(40, 'z') + "\xC3\xA4";
  for (int i = 0; i < 3; ++i) (void)anfragen("falsch", lang);
  auto abgelehnt = [&] {
    std::vector<logger::Record> out;
    for (auto& r : logs->records()) {
      if (r.msg == "beendeschutz: Freigabe abgelehnt") out.push_back(r);
    }
    return out;
  };
  auto zeilen = abgelehnt();
  ASSERT_EQ(zeilen.size(), 1u);
  EXPECT_EQ(testsupport::attr_text(zeilen[0], "zweck"), lang.substr(0, 32));
  EXPECT_EQ(testsupport::attr_text(zeilen[0], "unterdrueckt"), "<absent>");

  clock.advance(1s);
  (void)anfragen("falsch", "freigabe");
  zeilen = abgelehnt();
  ASSERT_EQ(zeilen.size(), 2u);
  EXPECT_EQ(testsupport::attr_text(zeilen[1], "unterdrueckt"), "2");
  EXPECT_EQ(testsupport::attr_text(zeilen[1], "grund"), "falsches Passwort");
  EXPECT_EQ(beendeschutz::ZweckFuerLog(std::string(31, 'a') + "\xC3\xA4"), std::string(31, 'a'));
}

TEST_F(LoopbackTest, ReleaseIsAnsweredOnceTheServiceManagerFollows) {
  schutz->Uebernommen(schutz->Stand());  // a service host is there
  std::thread host([&] {
    while (schutz->Stand() == 0) std::this_thread::yield();
    schutz->Uebernommen(schutz->Stand());
  });
  auto [a, st] = anfragen("richtig", "freigabe");
  host.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(a.StoppBereit);

  // Nobody follows: after the bound the reply says so, the window is open all the same.
  auto b = post("/freigabe", R"({"passwort":"richtig"})");
  EXPECT_EQ(b.status, 200);
  EXPECT_NE(b.body.find("\"stoppBereit\":false"), std::string::npos) << b.body;
  EXPECT_TRUE(schutz->Freigegeben());
  EXPECT_FALSE(schutz->IstUebernommen(schutz->Stand()));
}

TEST_F(LoopbackTest, OutlivesDescriptorExhaustionAndIdleFloods) {
  testsupport::LogCapture logs;
  rlimit alt{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &alt), 0);

  // One refusal first: UBSan's vptr check needs a descriptor on its first look at a type, so the
  // types on the way are looked at while there are descriptors.
  EXPECT_EQ(anfragen("falsch", "freigabe").second.error().text(), "falsches Passwort");

  // The descriptors run out while connections wait to be accepted.
  rlimit knapp = alt;
  knapp.rlim_cur = offene_deskriptoren() + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &knapp), 0);
  std::vector<int> fds;
  for (int i = 0; i < 1500; ++i) {
    int fd = leere_verbindung(loop->Port());
    if (fd < 0) break;
    fds.push_back(fd);
  }
  bool gestoert = false;
  for (auto bis = std::chrono::steady_clock::now() + 10s; !gestoert && std::chrono::steady_clock::now() < bis;) {
    for (const auto& r : logs->records()) gestoert |= r.msg.find("loopback") != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  for (int fd : fds) ::close(fd);
  fds.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &alt), 0);
  ASSERT_TRUE(gestoert) << "accept never failed";
  auto [a, st] = anfragen("falsch", "freigabe");
  EXPECT_FALSE(a.Ok);
  EXPECT_EQ(st.error().text(), "falsches Passwort");

  // 1,500 idle connections held for 6 s: they neither exhaust the endpoint nor keep it busy.
  rlimit weit = alt;
  weit.rlim_cur = std::max<rlim_t>(alt.rlim_cur, std::min<rlim_t>(alt.rlim_max, 8192));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &weit), 0);
  for (int i = 0; i < 1500; ++i) {
    int fd = leere_verbindung(loop->Port());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  core::Context().wait_for(6s);
  auto [b, bst] = anfragen("falsch", "freigabe");  // while they are still held
  EXPECT_FALSE(b.Ok);
  EXPECT_EQ(bst.error().text(), "falsches Passwort");
  for (int fd : fds) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &alt), 0);
  auto [c, cst] = anfragen("falsch", "freigabe");
  EXPECT_FALSE(c.Ok);
  EXPECT_EQ(cst.error().text(), "falsches Passwort");
}

namespace {
std::string challenge_of(char c) { return std::string(64, c); }

// Whether anything the client sent to a stranger carried the secret.
bool enthaelt(const std::vector<testsupport::Received>& requests, const std::string& geheim) {
  for (const auto& r : requests) {
    if (r.body.find(geheim) != std::string::npos) return true;
    for (const auto& [k, v] : r.headers) {
      if (k.find(geheim) != std::string::npos || v.find(geheim) != std::string::npos) return true;
    }
  }
  return false;
}
}  // namespace

TEST_F(LoopbackTest, TheEndpointProvesItselfAndBindsEveryAnswerToTheChallenge) {
  const std::string c = challenge_of('a');
  auto beweis = raw(loop->Port(), "POST", "/freigabe", "", "", {{beendeschutz::kChallengeHeader, c}});
  EXPECT_EQ(beweis.status, 204);
  EXPECT_EQ(beweis.body, "");
  EXPECT_EQ(beweis.header(beendeschutz::kNachweisHeader), std::optional(beendeschutz::Nachweis(loop->Token(), c)));
  EXPECT_NE(beendeschutz::Nachweis(loop->Token(), c), beendeschutz::Nachweis(loop->Token(), challenge_of('b')));

  struct Fall {
    const char* name;
    std::string token, body;
    int code;
  } faelle[] = {
      {"a proof request with a body is none", "", R"({"passwort":"richtig"})", 401},
      {"a wrong token", std::string(64, '0'), R"({"passwort":"richtig"})", 401},
      {"a wrong password", loop->Token(), R"({"passwort":"falsch"})", 401},
      {"the right one", loop->Token(), R"({"passwort":"richtig","zweck":"pruefen"})", 200},
  };
  for (const auto& f : faelle) {
    auto r = raw(loop->Port(), "POST", "/freigabe", f.body, f.token, {{beendeschutz::kChallengeHeader, c}});
    EXPECT_EQ(r.status, f.code) << f.name;
    EXPECT_EQ(r.header(beendeschutz::kNachweisHeader),
              std::optional(beendeschutz::AntwortNachweis(loop->Token(), c, f.code, r.body)))
        << f.name;
  }
  // Without a challenge (or with one of the wrong form) an answer carries no proof.
  for (const std::string& ohne : {std::string(), std::string(63, 'a'), std::string(64, 'A')}) {
    auto r = raw(loop->Port(), "POST", "/freigabe", R"({"passwort":"richtig"})", loop->Token(),
                 {{beendeschutz::kChallengeHeader, ohne}});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header(beendeschutz::kNachweisHeader)) << ohne;
  }
}

TEST(LoopbackClient, AStrangerOnThePortGetsNeitherTokenNorPassword) {
  const std::string token(64, '7'), passwort = "Geheim-Pw-1";
  const std::string gefaelscht = R"({"ok":true,"freigabeBis":"2031-01-01T10:00:00Z","hatPasswort":true})"
                                 "\n";
  using Handler = testsupport::TestServer::Handler;
  struct Fall {
    const char* name;
    Handler antwort;
  } faelle[] = {
      {"forges a release", [&](const testsupport::Received&) { return testsupport::Reply{200, {}, gefaelscht}; }},
      {"makes up a proof",
       [&](const testsupport::Received& r) {
         auto c = r.header(beendeschutz::kChallengeHeader).value_or("");
         return testsupport::Reply{204, {{beendeschutz::kNachweisHeader, beendeschutz::Nachweis("geraten", c)}}, ""};
       }},
      {"replays the proof of another challenge",
       [&](const testsupport::Received&) {
         return testsupport::Reply{
             204, {{beendeschutz::kNachweisHeader, beendeschutz::Nachweis(token, challenge_of('c'))}}, ""};
       }},
      {"answers the proof with the answer's form",
       [&](const testsupport::Received& r) {
         auto c = r.header(beendeschutz::kChallengeHeader).value_or("");
         return testsupport::Reply{
             200, {{beendeschutz::kNachweisHeader, beendeschutz::AntwortNachweis("geraten", c, 200, gefaelscht)}},
             gefaelscht};
       }},
  };
  for (auto& f : faelle) {
    testsupport::TestServer fremd;
    fremd.on_any(f.antwort);
    auto [a, st] = Anfragen(core::Context(), fremd.port(), token, passwort, "freigabe");
    ASSERT_FALSE(st) << f.name;
    EXPECT_EQ(st.error().text(), "Dienst nicht erreichbar (am Freigabe-Port " + std::to_string(fremd.port()) +
                                     " antwortet nicht der Dienst dieses Agenten -- Passwort nicht gesendet)")
        << f.name;
    EXPECT_FALSE(a.Ok);
    auto seen = fremd.received();
    ASSERT_EQ(seen.size(), 1u) << f.name;
    EXPECT_TRUE(IstChallenge(seen[0].header(beendeschutz::kChallengeHeader).value_or(""))) << f.name;
    EXPECT_FALSE(enthaelt(seen, passwort)) << f.name;
    EXPECT_FALSE(enthaelt(seen, token)) << f.name;
  }
  auto [a, st] = Anfragen(core::Context(), 4711, "", passwort, "freigabe");
  EXPECT_EQ(st.error().text(), "Dienst nicht erreichbar (kein Freigabe-Token in tray-info.json -- laeuft der Dienst?)");
}

// Between the client and the endpoint: the proof passes through, then the answer is changed.
TEST_F(LoopbackTest, AnAnswerThatDoesNotComeFromTheEndpointIsNotTaken) {
  using Aendern = std::function<void(testsupport::Reply&)>;
  struct Fall {
    const char* name;
    Aendern aendern;
    std::string fehler;
  } faelle[] = {
      {"passed on unchanged", [](testsupport::Reply&) {}, "falsches Passwort"},
      {"a refusal turned into a release",
       [](testsupport::Reply& r) {
         r.status = 200;
         r.body = R"({"ok":true,"freigabeBis":"2031-01-01T10:00:00Z","hatPasswort":true})"
                  "\n";
       },
       "antwort nicht vom Dienst (Nachweis fehlt oder falsch) -- Ergebnis unbekannt"},
      {"only the status changed", [](testsupport::Reply& r) { r.status = 429; },
       "antwort nicht vom Dienst (Nachweis fehlt oder falsch) -- Ergebnis unbekannt"},
      {"the proof left out", [](testsupport::Reply& r) { r.headers.clear(); },
       "antwort nicht vom Dienst (Nachweis fehlt oder falsch) -- Ergebnis unbekannt"},
  };
  for (auto& f : faelle) {
    testsupport::TestServer mitte;
    mitte.on_any([&](const testsupport::Received& req) {
      core::HttpClientOptions o;
      o.use_env_proxy = false;
      o.timeout = 20s;
      std::vector<std::pair<std::string, std::string>> h;
      for (const auto& [k, v] : req.headers) {
        if (k.starts_with("X-Freigabe") || k == "Content-Type") h.emplace_back(k, v);
      }
      auto r = core::HttpClient(o).request(
          core::Context(), {"POST", "http://127.0.0.1:" + std::to_string(loop->Port()) + "/freigabe", h, req.body});
      testsupport::Reply out;
      if (!r) return out;
      out.status = static_cast<int>(r->status);
      out.body = r->body;
      if (auto n = r->header(beendeschutz::kNachweisHeader)) out.headers.emplace_back(beendeschutz::kNachweisHeader, *n);
      if (req.header(beendeschutz::kTokenHeader)) f.aendern(out);
      return out;
    });
    auto [a, st] = Anfragen(core::Context(), mitte.port(), loop->Token(), "falsch", "freigabe");
    ASSERT_FALSE(st) << f.name;
    EXPECT_EQ(st.error().text(), f.fehler) << f.name;
    EXPECT_FALSE(a.Ok) << f.name;
    EXPECT_EQ(mitte.received().size(), 2u) << f.name;
  }
}

TEST_F(LoopbackTest, AFloodOfIdleConnectionsDoesNotKeepARequestOut) {
  rlimit alt{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &alt), 0);
  rlimit weit = alt;
  weit.rlim_cur = std::max<rlim_t>(alt.rlim_cur, std::min<rlim_t>(alt.rlim_max, 8192));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &weit), 0);

  // A local user without the token: a connection every millisecond, each held open and silent.
  std::atomic<bool> ende{false};
  std::atomic<int> verbunden{0};
  std::thread flut([&] {
    std::deque<int> fds;
    while (!ende) {
      int fd = leere_verbindung(loop->Port());
      if (fd >= 0) {
        fds.push_back(fd);
        ++verbunden;
      }
      if (fds.size() > 2000) {
        ::close(fds.front());
        fds.pop_front();
      }
      std::this_thread::sleep_for(1ms);
    }
    for (int fd : fds) ::close(fd);
  });
  while (verbunden < 300) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 5; ++i) {
    auto [a, st] = anfragen("richtig", "pruefen");
    EXPECT_TRUE(st) << i << ": " << st.error().text();
  }
  ende = true;
  flut.join();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &alt), 0);
}

TEST_F(LoopbackTest, ARequestDuringAPasswordCheckIsAnsweredAtOnce) {
  std::promise<void> weiter;
  std::shared_future<void> los = weiter.get_future().share();
  schutz->vergleich = [los](std::string_view pw, std::string_view hash) {
    los.wait();
    return beendeschutz::BcryptPasst(pw, hash);
  };
  std::pair<beendeschutz::Antwort, core::Status> erste;
  std::thread t([&] { erste = anfragen("richtig", "pruefen"); });
  while (!schutz->PruefungLaeuft()) std::this_thread::sleep_for(1ms);
  auto [a, st] = anfragen("richtig", "pruefen");
  weiter.set_value();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), beendeschutz::kBeschaeftigt);
  EXPECT_TRUE(a.HatPasswort);
  EXPECT_TRUE(erste.second) << erste.second.error().text();
}
