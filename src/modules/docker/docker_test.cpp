#include "modules/docker/docker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <set>

#include "support/container_engine.h"
#include "support/eventually.h"
#include "support/http_test_server.h"

namespace tlx::modules::docker {
namespace {

using namespace std::chrono_literals;
using core::ojson;
using testsupport::ContainerEngine;

// What the module sent to the platform.
class Postfach {
 public:
  SendFunc func() {
    return [this](const std::string& type, const ojson& payload) {
      std::lock_guard lk(mu_);
      msgs_.emplace_back(type, payload);
      cv_.notify_all();
    };
  }
  // The first message of this type not taken yet, waiting up to d.
  std::optional<ojson> take(const std::string& type, std::chrono::milliseconds d = 60s) {
    std::unique_lock lk(mu_);
    std::optional<ojson> out;
    cv_.wait_for(lk, d, [&] {
      for (auto it = msgs_.begin(); it != msgs_.end(); ++it) {
        if (it->first == type) {
          out = it->second;
          msgs_.erase(it);
          return true;
        }
      }
      return false;
    });
    return out;
  }
  size_t count(const std::string& type) {
    std::lock_guard lk(mu_);
    return std::count_if(msgs_.begin(), msgs_.end(), [&](const auto& m) { return m.first == type; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, ojson>> msgs_;
};

// The platform's side of stream connections, in memory.
class FakeStrom {
 public:
  struct Seite {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ojson> msgs;
    bool zu = false;
    bool abschied = false;         // our close frame came
    bool abschied_vor_zu = false;  // ... before the connection was closed
  };
  StromVerbinder verbinder() {
    return [this](const core::Context&, const std::string& session) -> core::Result<std::unique_ptr<StromVerbindung>> {
      auto s = std::make_shared<Seite>();
      {
        std::lock_guard lk(mu_);
        seiten_[session] = s;
      }
      cv_.notify_all();
      return std::make_unique<Conn>(s);
    };
  }
  std::shared_ptr<Seite> seite(const std::string& session, std::chrono::milliseconds d = 30s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return seiten_.contains(session); });
    return seiten_.contains(session) ? seiten_[session] : nullptr;
  }
  // Waits until pred holds for the messages of a session.
  static bool warte(Seite& s, const std::function<bool(const std::vector<ojson>&)>& pred,
                    std::chrono::milliseconds d = 60s) {
    std::unique_lock lk(s.mu);
    return s.cv.wait_for(lk, d, [&] { return pred(s.msgs); });
  }
  static void platformSchliesst(Seite& s) {
    std::lock_guard lk(s.mu);
    s.zu = true;
    s.cv.notify_all();
  }
  static std::optional<std::string> ende(const std::vector<ojson>& msgs) {
    if (msgs.empty() || msgs.back()["type"] != "end") return std::nullopt;
    return msgs.back()["reason"].get<std::string>();
  }
  static std::vector<std::string> texte(const std::vector<ojson>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) {
      if (m["type"] != "lines") continue;
      for (const auto& z : m["lines"]) out.push_back(z["m"]);
    }
    return out;
  }

 private:
  class Conn : public StromVerbindung {
   public:
    explicit Conn(std::shared_ptr<Seite> s) : s_(std::move(s)) {}
    core::Status ReadMessage(const core::Context& ctx, std::string&) override {
      auto reg = ctx.on_cancel([this] { s_->cv.notify_all(); });
      std::unique_lock lk(s_->mu);
      s_->cv.wait(lk, [&] { return s_->zu || s_->abschied || ctx.done(); });
      return core::fail("closed");
    }
    core::Status Verabschieden(std::chrono::steady_clock::time_point) override {
      std::lock_guard lk(s_->mu);
      s_->abschied = true;  // the platform answers at once: the reader ends
      s_->cv.notify_all();
      return {};
    }
    core::Status WriteMessage(int kind, std::string_view bytes) override {
      EXPECT_EQ(kind, 1);
      std::lock_guard lk(s_->mu);
      if (s_->zu) return core::fail("closed");
      auto j = core::parse_ojson(bytes);
      EXPECT_TRUE(j);
      auto& m = s_->msgs.emplace_back(*j);
      if (m["type"] == "lines") {
        EXPECT_LE(m["lines"].size(), kZeilenProNachricht);
      }
      s_->cv.notify_all();
      return {};
    }
    void SetWriteDeadline(std::chrono::steady_clock::time_point) override {}
    void Close() override {
      std::lock_guard lk(s_->mu);
      if (!s_->zu) s_->abschied_vor_zu = s_->abschied;
      s_->zu = true;
      s_->cv.notify_all();
    }

   private:
    std::shared_ptr<Seite> s_;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Seite>> seiten_;
};

core::Result<ojson> befehl(DockerModule& m, const std::string& name, const std::string& params = "") {
  return m.HandleCommand(core::Context(), {name, params});
}

std::string fehlt() { return "/tmp/tlx-kein-engine-" + std::to_string(::getpid()) + ".sock"; }

TEST(DockerModul, WithoutEngineReportsOnceAndStaysQuiet) {
  Postfach post;
  Optionen o;
  o.pfade = {fehlt()};
  o.zeiten.ersterTakt = 10ms;
  o.zeiten.aenderung = 20ms;
  auto m = New(o);
  m->SetSendFunc(post.func());
  m->Wiederverbunden();
  ASSERT_TRUE(m->Start(core::Context()));
  auto u = post.take("docker_unavailable", 10s);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["reason"], "socket_fehlt");
  EXPECT_EQ((*u)["socketPath"], fehlt());
  EXPECT_EQ((*u)["detail"], "kein Socket unter " + fehlt());
  auto st = m->Status();
  EXPECT_EQ(st.State, "running");
  EXPECT_EQ(st.Metrics["available"], false);
  EXPECT_EQ(st.Metrics["reason"], "socket_fehlt");

  auto inv = befehl(*m, "docker_inventory_now");
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().text(), "E-AP-34073: keine Docker/Podman Engine erreichbar (socket_fehlt)");
  EXPECT_EQ(post.count("docker_unavailable"), 0u) << "one report per outage";

  m->Wiederverbunden();
  auto again = post.take("docker_unavailable", 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["detail"], "");
  EXPECT_EQ((*again)["reason"], "socket_fehlt");
  ASSERT_TRUE(m->Stop(core::Context()));
  EXPECT_EQ(m->Status().Message, "stopped");
}

TEST(DockerModul, ConfigureKeepsWhatIsNotGiven) {
  auto m = New({.pfade = {fehlt()}});
  ASSERT_TRUE(m->Configure(core::Context(), {{"socketPath", "/x.sock"}, {"intervalSeconds", 30}}));
  ASSERT_TRUE(m->Configure(core::Context(), {{"actionsEnabled", true}}));
  auto k = m->konfig();
  EXPECT_EQ(k.socketPath, "/x.sock");
  EXPECT_EQ(k.intervalSeconds, 30);
  EXPECT_TRUE(k.actionsEnabled);
  ASSERT_TRUE(m->Configure(core::Context(), {{"intervalSeconds", 5}}));
  EXPECT_EQ(m->konfig().intervalSeconds, 10);
  auto bad = m->Configure(core::Context(), {{"intervalSeconds", "60"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("E-AP-34073: Konfiguration unlesbar: ")) << bad.error().text();
  auto s = befehl(*m, "docker_status");
  ASSERT_TRUE(s);
  EXPECT_EQ(core::dump(*s),
            R"({"available":false,"containersTotal":0,"konfig":{"socketPath":"/x.sock","intervalSeconds":10,)"
            R"("actionsEnabled":true,"execEnabled":false,"deleteEnabled":false}})");
}

TEST(DockerModul, CommandsRefuseBadInputBeforeTheEngine) {
  testsupport::TestServer server(testsupport::TestServer::Mode::unix_socket);
  server.on("/v1.41/version", testsupport::Reply{200, {}, R"({"Version":"1"})"});
  server.on("/v1.41/containers/json?all=1&size=0", testsupport::Reply{200, {}, "[]"});
  auto m = New({.pfade = {server.socket_path()}});
  m->SetSendFunc([](const std::string&, const ojson&) {});
  struct Case {
    std::string name, params, want;
  } vorher[] = {
      {"docker_action", R"({"containerId":"web","action":"stop"})",
       "E-AP-34079: nicht_freigegeben -- Aktionen sind fuer diesen Agent nicht freigegeben"},
      {"docker_logs", R"({"containerId":"web"})",
       "E-AP-34079: nicht_freigegeben -- Logs sind fuer diesen Agent nicht freigegeben"},
  };
  for (const auto& c : vorher) {
    auto r = befehl(*m, c.name, c.params);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want);
  }
  ASSERT_TRUE(m->Configure(core::Context(), {{"actionsEnabled", true}}));
  auto r = befehl(*m, "docker_action", R"({"containerId":"web","action":"stop"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "E-AP-34073: keine Docker/Podman Engine erreichbar ()");
  ASSERT_TRUE(befehl(*m, "docker_inventory_now"));
  size_t anfragen = server.received().size();

  Case cases[] = {
      {"docker_action", R"({"containerId":5})", "E-AP-34080: Nutzlast unlesbar: containerId: keine Zeichenkette"},
      {"docker_action", "[1", ""},
      {"docker_action", R"({"containerId":"../../v1.41/x","action":"stop"})",
       "E-AP-34080: containerId fehlt oder ungueltig"},
      {"docker_action", R"({"containerId":"..","action":"start"})", "E-AP-34080: containerId fehlt oder ungueltig"},
      {"docker_action", R"({"containerId":"a?force=1","action":"stop"})",
       "E-AP-34080: containerId fehlt oder ungueltig"},
      {"docker_action", R"({"containerId":"web","action":"kill"})",
       R"(E-AP-34080: Aktion "kill" unbekannt (start|stop|restart))"},
      {"docker_logs", R"({"tail":5})", "E-AP-34081: containerId fehlt"},
      {"docker_logs", R"({"containerId":"a/b"})", "E-AP-34081: containerId fehlt oder ungueltig"},
      {"docker_logs", R"({"containerId":"web","follow":true,"sessionId":""})", "E-AP-34081: sessionId fehlt"},
      {"docker_logs", R"({"containerId":"a/b","follow":true,"sessionId":"s1"})",
       "E-AP-34081: containerId fehlt oder ungueltig"},
      {"docker_logs", R"({"containerId":"web","follow":true,"sessionId":")" + std::string(65, 's') + "\"}",
       "E-AP-34081: sessionId fehlt"},
      {"docker_logs", R"({"containerId":"web","follow":true,"sessionId":"s1"})",
       "E-AP-34081: kein Strom-Verbinder verdrahtet"},
      {"docker_exec", "", "unknown docker command: docker_exec"},
  };
  for (const auto& c : cases) {
    auto res = befehl(*m, c.name, c.params);
    ASSERT_FALSE(res) << c.name << " " << c.params;
    if (!c.want.empty()) {
      EXPECT_EQ(res.error().text(), c.want) << c.params;
    } else {
      EXPECT_TRUE(res.error().text().starts_with("E-AP-34080: Nutzlast unlesbar: ")) << res.error().text();
    }
  }
  for (const auto& req : server.received()) {
    EXPECT_EQ(req.target.find(".."), std::string::npos) << req.target;
    EXPECT_EQ(req.target.find("force"), std::string::npos) << req.target;
  }
  EXPECT_EQ(m->AnzahlLogStroeme(), 0u);
  (void)anfragen;
}

TEST(DockerModul, TaktWhileAnotherRunsReturnsTheLastInventory) {
  testsupport::TestServer server(testsupport::TestServer::Mode::unix_socket);
  server.on("/v1.41/version", testsupport::Reply{200, {}, R"({"Version":"1"})"});
  server.on("/v1.41/containers/json?all=1&size=0", testsupport::Reply{200, {}, "[]", 500ms});
  auto m = New({.pfade = {server.socket_path()}});
  m->SetSendFunc([](const std::string&, const ojson&) {});
  ASSERT_TRUE(m->Takt(core::Context()));
  std::thread erster([&] { m->Takt(core::Context()); });
  ASSERT_TRUE(testsupport::eventually([&] { return server.received().size() >= 4; }, 10s));
  size_t vorher = server.received().size();
  auto zweiter = m->Takt(core::Context());
  EXPECT_TRUE(zweiter) << "the previous inventory";
  EXPECT_EQ(server.received().size(), vorher) << "no engine request";
  erster.join();
}

// The same cases against a real Docker engine and a real Podman service.
class EchteEngine : public ::testing::TestWithParam<std::string> {
 protected:
  static std::map<std::string, std::unique_ptr<ContainerEngine>>& engines() {
    static std::map<std::string, std::unique_ptr<ContainerEngine>> e;
    return e;
  }
  static void TearDownTestSuite() { engines().clear(); }

  void SetUp() override {
    auto& e = engines()[GetParam()];
    if (!e) {
      std::string why;
      if (!ContainerEngine::Available(GetParam(), why)) GTEST_SKIP() << why;
      e = ContainerEngine::Start(GetParam(), why);
      ASSERT_TRUE(e) << why;
    }
    peer = e.get();
    modul = New({.pfade = {fehlt()}});
    modul->SetSendFunc(post.func());
    modul->SetStromVerbinder(strom.verbinder());
    ASSERT_TRUE(modul->Configure(core::Context(), {{"socketPath", peer->socket()}, {"actionsEnabled", true}}));
  }
  void TearDown() override {
    if (modul) (void)modul->Stop(core::Context());
    for (const auto& id : container) peer->Remove(id);
  }
  std::string run(const std::string& name, const std::string& sh, bool tty = false) {
    std::string full = name + "-" + GetParam() + "-" + std::to_string(::getpid());
    std::string id = peer->Run(full, sh, tty);
    EXPECT_FALSE(id.empty()) << "container " << full;
    container.push_back(id);
    return id;
  }
  std::string name(const std::string& n) { return n + "-" + GetParam() + "-" + std::to_string(::getpid()); }
  std::shared_ptr<const Engine> engine() { return std::make_shared<Engine>(peer->socket()); }

  ContainerEngine* peer = nullptr;
  Postfach post;
  FakeStrom strom;
  std::shared_ptr<DockerModule> modul;
  std::vector<std::string> container;
};

TEST_P(EchteEngine, ClientReadsAndActsOnTheEngine) {
  std::string id = run("client", "sleep 600");
  auto e = engine();
  core::Context ctx;
  auto v = e->Version(ctx);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Runtime(), GetParam());
  auto list = e->Containers(ctx);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_TRUE(std::any_of(list->begin(), list->end(), [&](const auto& c) { return c.Id == id && c.State == "running"; }));
  auto stats = e->Stats(ctx, id);
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_GT(stats->MemUsage, 0u);
  EXPECT_TRUE(e->Images(ctx)) << "images";
  EXPECT_TRUE(e->Volumes(ctx)) << "volumes";
  EXPECT_TRUE(e->Networks(ctx)) << "networks";
  auto df = e->SystemDf(ctx);
  EXPECT_TRUE(df) << df.error().text();

  auto schon = containerAktion(ctx, *e, id, "start", 0);
  ASSERT_TRUE(schon) << schon.error().text();
  EXPECT_EQ(schon->engineStatus, 304);
  EXPECT_EQ(schon->note, "Container war bereits in diesem Zustand");
  auto unbekannt = containerAktion(ctx, *e, "gibt-es-nicht", "stop", 1);
  ASSERT_FALSE(unbekannt);
  EXPECT_TRUE(unbekannt.error().text().starts_with("E-AP-34080: Engine antwortet 404 auf stop: "))
      << unbekannt.error().text();
}

TEST_P(EchteEngine, ReportsInventoryStatisticsAndObjects) {
  std::string laeuft = run("web", "while true; do echo hi; sleep 1; done");
  std::string endet = run("job", "exit 3");
  ASSERT_TRUE(testsupport::eventually(
      [&] { return peer->api("GET", "/containers/" + endet + "/json").second.find("\"exited\"") != std::string::npos; },
      30s));
  auto inv = modul->Takt(core::Context());
  ASSERT_TRUE(inv);
  auto sent = post.take("docker_inventory", 5s);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["host"]["runtime"], GetParam());
  EXPECT_EQ((*sent)["host"]["socketPath"], peer->socket());
  std::map<std::string, ojson> nachId;
  for (const auto& c : (*sent)["containers"]) nachId[c["containerId"]] = c;
  ASSERT_TRUE(nachId.contains(laeuft) && nachId.contains(endet)) << sent->dump();
  EXPECT_EQ(nachId[laeuft]["state"], "running");
  EXPECT_EQ(nachId[laeuft]["name"], name("web"));
  EXPECT_TRUE(nachId[laeuft].contains("startedAt"));
  EXPECT_EQ(nachId[endet]["state"], "exited");
  EXPECT_EQ(nachId[endet]["exitCode"], 3);
  EXPECT_FALSE(nachId[endet].contains("inspectError"));

  auto stats = post.take("docker_stats", 5s);
  ASSERT_TRUE(stats);
  bool gefunden = false;
  for (const auto& s : (*stats)["containers"]) {
    EXPECT_NE(s["containerId"], endet) << "only running containers";
    if (s["containerId"] != laeuft) continue;
    gefunden = true;
    EXPECT_FALSE(s.contains("error")) << s.dump();
    EXPECT_GT(s["memUsed"].get<uint64_t>(), 0u);
    EXPECT_GE(s["pids"].get<uint64_t>(), 1u);
  }
  EXPECT_TRUE(gefunden);

  auto objekte = befehl(*modul, "docker_df_now");
  ASSERT_TRUE(objekte) << objekte.error().text();
  EXPECT_FALSE(objekte->contains("warning")) << objekte->dump();
  bool image = false;
  for (const auto& i : (*objekte)["images"]) {
    for (const auto& t : i["repoTags"]) image = image || t.get<std::string>().ends_with("test/busybox:latest");
  }
  EXPECT_TRUE(image) << objekte->dump();
  EXPECT_TRUE(post.take("docker_objects", 5s));

  EXPECT_FALSE(modul->aenderungErkannt(core::Context()));
  peer->api("POST", "/containers/" + laeuft + "/stop?t=1");
  EXPECT_TRUE(modul->aenderungErkannt(core::Context()));
  auto status = modul->Status().Metrics;
  EXPECT_EQ(status["available"], true);
  EXPECT_GE(status["containersRunning"].get<int>(), 1);
}

TEST_P(EchteEngine, ActionsOnCommandAndTheReportThatFollows) {
  std::string id = run("act", "sleep 600");
  ASSERT_TRUE(befehl(*modul, "docker_inventory_now"));
  ASSERT_TRUE(post.take("docker_inventory", 5s));
  auto r = befehl(*modul, "docker_action", R"({"containerId":")" + name("act") + R"(","action":"restart","timeoutSec":1})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["engineStatus"], 204);
  EXPECT_EQ((*r)["name"], name("act"));
  EXPECT_FALSE(r->contains("note"));
  auto nach = post.take("docker_inventory", 30s);
  ASSERT_TRUE(nach) << "the action's own report";

  auto stop = befehl(*modul, "docker_action", R"({"containerId":")" + id + R"(","action":"stop","timeoutSec":1})");
  ASSERT_TRUE(stop) << stop.error().text();
  EXPECT_EQ((*stop)["engineStatus"], 204);
  auto nochmal = befehl(*modul, "docker_action", R"({"containerId":")" + id + R"(","action":"stop","timeoutSec":1})");
  ASSERT_TRUE(nochmal);
  EXPECT_EQ((*nochmal)["engineStatus"], 304);
  auto weg = befehl(*modul, "docker_action", R"({"containerId":"gibt-es-nicht","action":"start"})");
  ASSERT_FALSE(weg);
  EXPECT_TRUE(weg.error().text().starts_with("E-AP-34080: Engine antwortet 404 auf start: ")) << weg.error().text();
}

TEST_P(EchteEngine, OneShotLogsWithAndWithoutTerminal) {
  for (bool tty : {false, true}) {
    std::string n = tty ? "logtty" : "logplain";
    run(n, "for i in 1 2 3 4 5; do echo line$i; echo err$i >&2; done; sleep 600", tty);
    ASSERT_TRUE(befehl(*modul, "docker_inventory_now"));
    ojson block;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          auto r = befehl(*modul, "docker_logs", R"({"containerId":")" + name(n) + R"(","tail":4})");
          if (!r) return false;
          block = *r;
          return block["lines"].size() == 4;
        },
        30s))
        << block.dump();
    EXPECT_EQ(block["tty"], tty);
    EXPECT_EQ(block["tail"], 4);
    EXPECT_EQ(block["name"], name(n));
    EXPECT_EQ(block["vertraulich"], true);
    for (const auto& z : block["lines"]) EXPECT_FALSE(z["t"].get<std::string>().empty());
    // stdout and stderr reach the engine's log through separate pipes, so which stream ends
    // the last four lines varies: the stream labels are checked on the whole log.
    std::set<std::string> gesehen;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          auto r = befehl(*modul, "docker_logs", R"({"containerId":")" + name(n) + R"(","tail":100})");
          if (!r) return false;
          block = *r;
          gesehen.clear();
          for (const auto& z : block["lines"]) gesehen.insert(z["s"].get<std::string>() + ":" + z["m"].get<std::string>());
          return block["lines"].size() == 10;
        },
        30s))
        << block.dump();
    EXPECT_TRUE(gesehen.contains(tty ? "out:err5" : "err:err5")) << "a terminal has one stream: " << block.dump();
    EXPECT_TRUE(gesehen.contains("out:line5")) << block.dump();
  }
  auto weg = befehl(*modul, "docker_logs", R"({"containerId":"gibt-es-nicht"})");
  ASSERT_FALSE(weg);
  EXPECT_TRUE(weg.error().text().starts_with("E-AP-34081: Engine antwortet 404 auf logs: ")) << weg.error().text();
}

TEST_P(EchteEngine, LongLineArrivesWhole) {
  if (GetParam() == "podman") {
    GTEST_SKIP() << "Podman 4.3's log API answers a line split into partial entries with an empty line";
  }
  std::string id = run("longline", "yes x | head -c 140000 | tr -d '\\n'; echo; echo next; sleep 600");
  std::vector<LogZeile> zeilen;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        zeilen.clear();
        auto st = demux(core::with_timeout(core::Context(), 20s), *engine(), logsPfad(id, 10, false), false,
                        kMaxLogLesen, [&](LogZeile z) {
                          zeilen.push_back(std::move(z));
                          return true;
                        });
        return st && zeilen.size() == 2;
      },
      30s));
  // Docker stores a long line in 16 KiB pieces, each with its own time stamp; the text is whole.
  EXPECT_EQ(zeilen[0].m, std::string(70000, 'x'));
  EXPECT_FALSE(zeilen[0].t.empty());
  EXPECT_EQ(zeilen[1].m, "next");
}

TEST_P(EchteEngine, LiveSessionDeliversEveryLineUntilTheContainerEnds) {
  // Fast output first, then the container ends by itself.
  std::string id = run("fast", "sleep 2; i=0; while [ $i -lt 3000 ]; do echo n$i; i=$((i+1)); done; sleep 1");
  auto s = modul->starteLogStrom(engine(), id, 0, "sess-fast", false);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(core::dump(ojson(*s)), R"({"sessionId":"sess-fast","containerId":")" + id + R"(","status":"gestartet"})");
  auto seite = strom.seite("sess-fast");
  ASSERT_TRUE(seite);
  ASSERT_TRUE(FakeStrom::warte(*seite, [](const auto& m) { return FakeStrom::ende(m).has_value(); }, 120s));
  std::vector<std::string> texte;
  {
    std::lock_guard lk(seite->mu);
    EXPECT_EQ(FakeStrom::ende(seite->msgs), "container_beendet");
    texte = FakeStrom::texte(seite->msgs);
  }
  // Our own end closes with a handshake: what the platform has not read yet is not reset away.
  ASSERT_TRUE(FakeStrom::warte(*seite, [&](const auto&) { return seite->zu; }, 10s));
  {
    std::lock_guard lk(seite->mu);
    EXPECT_TRUE(seite->abschied_vor_zu);
  }
  ASSERT_EQ(texte.size(), 3000u);
  for (size_t i = 0; i < texte.size(); ++i) ASSERT_EQ(texte[i], "n" + std::to_string(i));
  ASSERT_TRUE(testsupport::eventually([&] { return modul->AnzahlLogStroeme() == 0; }));
}

TEST_P(EchteEngine, LiveSessionsEndOnRemovalPlatformCloseAndStop) {
  std::string id = run("follow", "while true; do echo tick; sleep 0.2; done", true);
  ASSERT_TRUE(modul->Start(core::Context()));
  auto start = [&](const std::string& sid) { return modul->starteLogStrom(engine(), id, 1, sid, true); };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(start("s" + std::to_string(i)));
  auto sechste = start("s5");
  ASSERT_FALSE(sechste);
  EXPECT_EQ(sechste.error().text(), "E-AP-34081: zu viele Live-Sitzungen auf diesem Agent (5)");
  auto doppelt = start("s0");
  ASSERT_FALSE(doppelt);
  EXPECT_EQ(doppelt.error().text(), "E-AP-34081: Sitzung s0 laeuft bereits");
  EXPECT_EQ(modul->Status().Metrics["logStreams"], 5);

  auto s0 = strom.seite("s0");
  ASSERT_TRUE(FakeStrom::warte(*s0, [](const auto& m) { return !FakeStrom::texte(m).empty(); }));
  EXPECT_EQ(FakeStrom::texte(s0->msgs).front(), "tick");
  FakeStrom::platformSchliesst(*s0);
  ASSERT_TRUE(testsupport::eventually([&] { return modul->AnzahlLogStroeme() == 4; }, 30s));
  {
    std::lock_guard lk(s0->mu);
    EXPECT_FALSE(FakeStrom::ende(s0->msgs)) << "nothing is sent after the platform closed";
  }
  ASSERT_TRUE(start("s0")) << "the identifier is free again";

  ASSERT_TRUE(modul->Stop(core::Context()));
  EXPECT_EQ(modul->AnzahlLogStroeme(), 0u);
  for (const char* sid : {"s1", "s2", "s3", "s4"}) {
    auto s = strom.seite(sid);
    std::lock_guard lk(s->mu);
    EXPECT_EQ(FakeStrom::ende(s->msgs), "abgebrochen") << sid;
  }

  // A container removed while its session follows it.
  ASSERT_TRUE(modul->Start(core::Context()));
  ASSERT_TRUE(start("s-weg"));
  auto weg = strom.seite("s-weg");
  ASSERT_TRUE(FakeStrom::warte(*weg, [](const auto& m) { return !FakeStrom::texte(m).empty(); }));
  peer->Remove(id);
  ASSERT_TRUE(FakeStrom::warte(*weg, [](const auto& m) { return FakeStrom::ende(m).has_value(); }));
  std::lock_guard lk(weg->mu);
  EXPECT_EQ(FakeStrom::ende(weg->msgs), "container_beendet");
}

TEST_P(EchteEngine, OutageIsReportedOnceAndReportsResume) {
  // An engine of its own: this test stops it.
  std::string why;
  auto eigene = ContainerEngine::Start(GetParam(), why);
  ASSERT_TRUE(eigene) << why;
  Optionen o;
  o.pfade = {fehlt()};
  o.zeiten.erkennungsPause = 500ms;
  auto m = New(o);
  m->SetSendFunc(post.func());
  ASSERT_TRUE(m->Configure(core::Context(), {{"socketPath", eigene->socket()}}));
  ASSERT_TRUE(m->Takt(core::Context()));
  ASSERT_TRUE(post.take("docker_inventory", 5s));

  eigene->Stop();
  EXPECT_FALSE(m->Takt(core::Context()));
  auto u = post.take("docker_unavailable", 5s);
  ASSERT_TRUE(u);
  EXPECT_TRUE((*u)["reason"] == "socket_fehlt" || (*u)["reason"] == "engine_steht") << u->dump();
  EXPECT_EQ((*u)["socketPath"], eigene->socket());
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(m->Takt(core::Context()));
  EXPECT_FALSE(post.take("docker_unavailable", 100ms)) << "once per outage";

  ASSERT_TRUE(eigene->Restart());
  ASSERT_TRUE(testsupport::eventually([&] { return m->Takt(core::Context()).has_value(); }, 30s));
  auto wieder = post.take("docker_inventory", 5s);
  ASSERT_TRUE(wieder);
  EXPECT_EQ(m->Status().Metrics["available"], true);
  EXPECT_FALSE(m->Status().Metrics.contains("reason"));
}

INSTANTIATE_TEST_SUITE_P(Engines, EchteEngine, ::testing::Values("docker", "podman"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tlx::modules::docker
