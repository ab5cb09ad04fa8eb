#include "beendeschutz/loopback.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/http.h"

using namespace tlx;
using namespace std::chrono_literals;
using beendeschutz::Anfragen;
using beendeschutz::Loopback;
using beendeschutz::Schutz;

namespace {
std::string bcrypt_of(const std::string& pw) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt);
  auto data = std::make_unique<crypt_data>();
  return crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
}

core::HttpResponse raw(int port, const std::string& method, const std::string& path, const std::string& body) {
  core::HttpClientOptions o;
  o.use_env_proxy = false;
  o.timeout = 10s;
  auto r = core::HttpClient(o).request(core::Context(), {method, "http://127.0.0.1:" + std::to_string(port) + path,
                                                         {{"Content-Type", "application/json"}}, body});
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : core::HttpResponse{};
}
}  // namespace

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schutz = std::make_unique<Schutz>(bcrypt_of("richtig"), clock);
    auto l = Loopback::Starten(*schutz);
    ASSERT_TRUE(l);
    loop = std::move(*l);
    ASSERT_GT(loop->Port(), 0);
  }
  void TearDown() override { loop->Schliessen(); }
  core::ManualClock clock;
  std::unique_ptr<Schutz> schutz;
  std::unique_ptr<Loopback> loop;
};

TEST_F(LoopbackTest, ReleaseStopAndCheckThroughTheClient) {
  core::Context ctx;
  auto [a, st] = Anfragen(ctx, loop->Port(), "richtig", "freigabe");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(a.Ok);
  EXPECT_TRUE(a.HatPasswort);
  EXPECT_EQ(a.FreigabeBis, std::optional(clock.now() + 10min));
  EXPECT_TRUE(schutz->Freigegeben());
  EXPECT_FALSE(schutz->StoppAnforderung().try_take());

  auto [p, pst] = Anfragen(ctx, loop->Port(), "richtig", "pruefen");
  ASSERT_TRUE(pst);
  EXPECT_EQ(p.FreigabeBis, std::optional(clock.now() + 10min));  // the earlier window shows

  auto [b, bst] = Anfragen(ctx, loop->Port(), "richtig", "BeEnDeN");
  ASSERT_TRUE(bst);
  EXPECT_TRUE(schutz->StoppAnforderung().try_take());
}

TEST_F(LoopbackTest, RefusalsAndLock) {
  core::Context ctx;
  for (int i = 1; i <= 4; ++i) {
    auto [a, st] = Anfragen(ctx, loop->Port(), "falsch", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "falsches Passwort");
    EXPECT_FALSE(a.Ok);
    EXPECT_TRUE(a.HatPasswort);
  }
  auto fifth = raw(loop->Port(), "POST", "/freigabe", R"({"passwort":"falsch","zweck":"freigabe"})");
  EXPECT_EQ(fifth.status, 429);
  auto right = raw(loop->Port(), "POST", "/freigabe", R"({"passwort":"richtig"})");
  EXPECT_EQ(right.status, 429);
  EXPECT_EQ(right.body, "{\"ok\":false,\"fehler\":\"zu viele Fehlversuche, Eingabe vorerst gesperrt\","
                        "\"freigabeBis\":\"0001-01-01T00:00:00Z\",\"hatPasswort\":true}\n");
  EXPECT_EQ(right.header("Content-Type"), std::optional<std::string>("application/json"));
  clock.advance(15min);
  EXPECT_EQ(raw(loop->Port(), "POST", "/freigabe", R"({"passwort":"richtig"})").status, 200);
}

TEST_F(LoopbackTest, HttpEdges) {
  auto get = raw(loop->Port(), "GET", "/freigabe", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");
  EXPECT_FALSE(beendeschutz::DecodeAntwort(get.body));
  EXPECT_EQ(raw(loop->Port(), "POST", "/other", "{}").status, 404);

  std::string big = R"({"passwort":")" + std::string(5000, 'x') + R"(","zweck":"freigabe"})";
  auto too_big = raw(loop->Port(), "POST", "/freigabe", big);
  EXPECT_EQ(too_big.status, 400);
  EXPECT_NE(too_big.body.find("\"fehler\":\"anfrage nicht lesbar\""), std::string::npos);
  EXPECT_EQ(raw(loop->Port(), "POST", "/freigabe", "[1]").status, 400);
  EXPECT_EQ(raw(loop->Port(), "POST", "/freigabe", R"({"passwort":5})").status, 400);
  EXPECT_EQ(raw(loop->Port(), "POST", "/freigabe", R"({"passwort":"richtig"} trailing)").status, 200);
  EXPECT_EQ(raw(loop->Port(), "POST", "/freigabe", std::string(70000, ' ')).status, 400);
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
  auto [a, st] = Anfragen(ctx, 0, "x", "freigabe");
  EXPECT_EQ(st.error().text(), "Dienst nicht erreichbar (kein Freigabe-Port in tray-info.json -- laeuft der Dienst?)");

  Schutz ohne("");
  auto l = Loopback::Starten(ohne);
  ASSERT_TRUE(l);
  int port = (*l)->Port();
  auto [b, bst] = Anfragen(ctx, port, "x", "freigabe");
  EXPECT_EQ(bst.error().text(), "agent hat noch kein Beenden-Passwort");
  EXPECT_FALSE(b.HatPasswort);
  (*l)->Schliessen();
  auto [c, cst] = Anfragen(ctx, port, "x", "freigabe");
  ASSERT_FALSE(cst);
  EXPECT_TRUE(cst.error().text().starts_with("Dienst nicht erreichbar: ")) << cst.error().text();
}
