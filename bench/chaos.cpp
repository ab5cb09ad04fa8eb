// The platform link under trouble, through the real agent binary: the development platform is
// restarted at random moments, connections are cut without a close frame, the platform stops
// reading past the agent's read deadline, and malformed and oversized frames arrive; commands
// (ping, a stub execute, module commands) are spread across all of it. Checks that every command
// sent on a connection that stayed up is answered exactly once, that no command is answered
// twice, that the monitoring outbox's reports arrive in order, and that the agent never exits;
// prints the counts and every reconnect wait the agent logged against the back-off rule
// (1 s doubling to 60 s, a quarter of jitter on top, reset after a connection of 60 s).
//
//   chaos <agent-binary> [disruptions=200] [commands=10000] [--no-stall]
// Exit 0 when every check holds.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agent_sandbox.h"
#include "support/peer_process.h"
#include "core/json.h"
#include "core/strings.h"

using namespace tlx;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto kConnectLimit = 200s;  // covers a wait at the back-off's cap after a stall
constexpr auto kAnswerLimit = 60s;
constexpr auto kStopGrace = 15s;

// One connection as seen by the tool: the platform instance (high bits) and the server's
// connection id; 0 for none.
using ConnKey = uint64_t;
ConnKey conn_key(int generation, uint64_t id) { return (static_cast<uint64_t>(generation) << 40) | id; }

struct Command {
  ConnKey sent_on;
  bool live = true;  // sent while the connection was meant to stay up until its answer
  std::vector<ConnKey> answers;
};

// State fed by the platform's thread.
struct Ledger {
  std::mutex mu;
  std::map<std::string, Command> commands;
  std::vector<std::string> report_stamps;  // monitoring "metrics" in arrival order
  long unknown_results = 0;
};

enum class Trouble { restart, drop, stall, malformed, oversized };
const char* name_of(Trouble t) {
  switch (t) {
    case Trouble::restart: return "platform restart";
    case Trouble::drop: return "dropped TCP connection";
    case Trouble::stall: return "stall past the read deadline";
    case Trouble::malformed: return "malformed frames";
    case Trouble::oversized: return "oversized frame";
  }
  return "?";
}

// The agent's reconnect waits from its log, each checked against the back-off rule.
struct BackoffCheck {
  long waits = 0, outside = 0;
  std::vector<std::string> lines;  // "expected b, logged w" for the report
};
BackoffCheck check_backoff(const std::string& log) {
  static const std::regex failed(R"(msg="websocket connection failed".*wartezeit=(\S+))");
  static const std::regex lost(R"(msg="websocket disconnected, will reconnect".*standzeit=(\S+) wartezeit=(\S+))");
  BackoffCheck c;
  double b = 1.0;
  for (const auto& line : core::split(log, "\n")) {
    std::smatch m;
    std::string l(line);
    double wait = NAN, standing = NAN;
    bool after_connection = false;
    if (std::regex_search(l, m, lost)) {
      standing = bench::go_duration(m[1].str());
      wait = bench::go_duration(m[2].str());
      after_connection = true;
      if (standing >= 60.0) b = 1.0;
    } else if (std::regex_search(l, m, failed)) {
      wait = bench::go_duration(m[1].str());
    } else {
      continue;
    }
    ++c.waits;
    // A quarter of jitter on top; a millisecond of rounding either side.
    bool ok = !std::isnan(wait) && wait >= b - 0.001 && wait < b * 1.25 + 0.001;
    if (!ok) ++c.outside;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%-12s expected [%5.1f, %5.1f) s, logged %7.3f s%s",
                  after_connection ? "after link" : "after fail", b, b * 1.25, wait, ok ? "" : "   <-- outside");
    c.lines.emplace_back(buf);
    if (!(after_connection && standing >= 60.0)) b = std::min(b * 2, 60.0);
  }
  return c;
}

class Chaos {
 public:
  Chaos(std::string binary, long disruptions, long commands, bool stalls)
      : binary_(std::move(binary)), disruptions_(disruptions), commands_(commands), stalls_(stalls) {}

  int Run() {
    // The platform comes back on its port after a restart: one that nothing else is handed meanwhile.
    if (!StartPlatform(static_cast<uint16_t>(testsupport::restartable_tcp_port()))) return 1;
    port_ = server_->port();
    ::setenv("TLX_DEV_MONITORING_PERIOD_MS", "250", 1);
    agent_ = std::make_unique<bench::AgentSandbox>(binary_, server_->url(), "info");
    if (!agent_->error().empty()) {
      std::fprintf(stderr, "agent directory: %s\n", agent_->error().c_str());
      return 1;
    }
    if (!bench::SpawnAndConnect(*agent_, *server_, 30s, kStopGrace)) return 1;
    Setup();

    long per_round = std::max(1L, commands_ / (disruptions_ + 1));
    std::uniform_int_distribution<int> pick(0, 99);
    for (long round = 0; round <= disruptions_ && ok_; ++round) {
      if (!WaitConnected()) break;
      // Live: these must all be answered exactly once on this connection.
      SendBatch(per_round / 2, true);
      if (!WaitAnswered()) break;
      if (round == disruptions_) break;
      // Then commands in flight while the trouble starts.
      SendBatch(per_round - per_round / 2, false);
      int p = pick(rng_);
      Trouble t = p < 40 ? Trouble::restart
                  : p < 70 ? Trouble::drop
                  : p < 85 ? Trouble::malformed
                  : p < 95 || !stalls_ ? Trouble::oversized
                  : Trouble::stall;
      ++troubles_[t];
      if (round % 10 == 0 || disruptions_ < 20)
        std::printf("round %ld/%ld: %s; sent %ld so far\n", round + 1, disruptions_, name_of(t), sent_);
      Cause(t);
      // The back-off is reset only by a connection of 60 s: without pauses of that length the
      // waits would sit at their 60 s cap. Every tenth connection is left alone that long.
      if (round % 10 == 9) Quiet(62s);
    }
    return Report();
  }

 private:
  bool StartPlatform(uint16_t port) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto s = std::make_unique<devplatform::PlatformServer>(
          devplatform::PlatformServerOptions{port, bench::kAgentId, bench::kAgentKey, true});
      if (s->Start()) {
        int gen = ++generation_;
        s->SetOnMessage([this, gen](uint64_t conn, const std::string& text) { OnMessage(conn_key(gen, conn), text); });
        server_ = std::move(s);
        return true;
      }
      std::this_thread::sleep_for(100ms);  // the old listener's port is still held a moment
    }
    std::fprintf(stderr, "the platform could not listen on port %u again\n", port);
    ok_ = false;
    return false;
  }

  void OnMessage(ConnKey conn, const std::string& text) {
    auto j = core::parse_json(text);
    if (!j || !j->is_object()) return;
    std::string type = j->value("type", "");
    std::lock_guard lk(ledger_.mu);
    if (type == "metrics" && j->contains("data") && (*j)["data"].contains("system")) {
      ledger_.report_stamps.push_back((*j)["data"]["system"].value("timestamp", ""));
    } else if (type == "result") {
      std::string id = j->value("commandId", "");
      auto it = ledger_.commands.find(id);
      if (it == ledger_.commands.end()) {
        if (id.starts_with("chaos-")) ++ledger_.unknown_results;  // the malformed frames' ids may come back
      }
      else it->second.answers.push_back(conn);
    }
  }

  // The one main connection now, or nothing.
  ConnKey Current() {
    for (const auto& c : server_->Agents())
      if (!c.stream) return conn_key(generation_, c.id);
    return 0;
  }

  bool WaitConnected() {
    auto until = steady::now() + kConnectLimit;
    while (steady::now() < until) {
      if (!agent_->alive()) return Fail("the agent ended");
      if (Current() != 0) return true;
      while (server_->NextMessage(0ms)) {
      }
      std::this_thread::sleep_for(20ms);
    }
    return Fail("no reconnect within " + std::to_string(kConnectLimit.count()) + " s");
  }

  bool Fail(const std::string& why) {
    std::fprintf(stderr, "FAIL: %s\n%s", why.c_str(), agent_->diagnostics().c_str());
    ok_ = false;
    return false;
  }

  void Setup() {
    server_->SendToAgent(R"({"type":"command","commandId":"setup","command":"install_module",)"
                         R"("payload":{"module":"stub","config":{}}})");
  }

 public:
  // For the watchdog: no waiting, no locks.
  void Abandon() const {
    if (agent_) agent_->Abandon();
  }

 private:

  void SendOne(const std::string& command, const core::ojson& payload, bool live, bool binary = false) {
    ConnKey conn = Current();
    if (conn == 0) return;
    std::string id = "chaos-" + std::to_string(sent_);
    core::ojson frame{{"type", "command"}, {"commandId", id}, {"command", command}};
    if (!payload.is_null()) frame["payload"] = payload;
    {
      std::lock_guard lk(ledger_.mu);
      ledger_.commands[id] = Command{conn, live, {}};
    }
    ++sent_;
    if (live) live_ids_.push_back(id);
    if (server_->SendToAgent(core::dump(frame), binary) != 1) {
      std::lock_guard lk(ledger_.mu);
      ledger_.commands[id].live = false;  // the connection went as it was sent
    }
  }

  void SendBatch(long n, bool live) {
    auto exec = [](const std::string& module, const std::string& name) {
      return core::ojson{{"module", module}, {"command", {{"name", name}}}};
    };
    static const std::vector<std::pair<std::string, core::ojson>> kinds{
        {"ping", nullptr},
        {"execute", exec("stub", "echo")},
        {"execute", exec("monitoring", "get_metrics")},
        {"execute", exec("system-updates", "os_update_status")},
        {"execute", exec("docker", "docker_status")},
        {"execute", exec("backup", "backup.jobs")},
    };
    for (long i = 0; i < n; ++i) {
      const auto& [c, p] = kinds[static_cast<size_t>(sent_) % kinds.size()];
      SendOne(c, p, live);
    }
  }

  // Every live command answered, or the time is up (then they count as lost).
  bool WaitAnswered() {
    auto until = steady::now() + kAnswerLimit;
    while (steady::now() < until) {
      while (server_->NextMessage(0ms)) {
      }
      {
        std::lock_guard lk(ledger_.mu);
        std::erase_if(live_ids_, [&](const std::string& id) { return !ledger_.commands[id].answers.empty(); });
      }
      if (live_ids_.empty()) return true;
      if (!agent_->alive()) return Fail("the agent ended");
      std::this_thread::sleep_for(5ms);
    }
    live_ids_.clear();
    return true;
  }

  void Quiet(std::chrono::seconds d) {
    auto until = steady::now() + d;
    while (steady::now() < until && agent_->alive()) {
      while (server_->NextMessage(0ms)) {
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // A connection counts as "up" only for commands answered before the trouble; from here on,
  // what was sent on it is in flight on a connection that is going.
  void Cause(Trouble t) {
    ConnKey before = Current();
    auto t0 = steady::now();
    switch (t) {
      case Trouble::restart: {
        server_.reset();  // every connection closed, the listener gone
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(rng_)));
        if (!StartPlatform(port_)) return;
        break;
      }
      case Trouble::drop:
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 50)(rng_)));
        server_->DropAll();
        break;
      case Trouble::stall: {
        // The next connection is accepted and then never read: no pongs, no messages. The
        // agent's read deadline (90 s) has to end it.
        server_->SetSilent(true);
        server_->DropAll();
        ConnKey silent = 0;
        auto until = steady::now() + kConnectLimit;
        while (steady::now() < until && agent_->alive() && ((silent = Current()) == 0 || silent == before))
          std::this_thread::sleep_for(20ms);
        server_->SetSilent(false);
        while (steady::now() < until && agent_->alive() && Current() == silent) std::this_thread::sleep_for(200ms);
        before = silent;
        break;
      }
      case Trouble::malformed:
        // Each is skipped; the connection stays and so counts as a live one.
        for (const char* frame : {"not json", "{", "[]", R"({"type":"command"})", R"({"type":"command","commandId":5})",
                                  R"({"type":"command","commandId":"x","command":["ping"]})"})
          server_->SendToAgent(frame);
        server_->SendToAgent(std::string(1000, '['));
        SendOne("ping", nullptr, false, true);  // a binary frame
        return;
      case Trouble::oversized:
        // Past the agent's 16 MiB read limit: the agent ends the connection itself.
        server_->SendToAgent(R"({"type":"command","commandId":"huge","command":"ping","payload":")" +
                             std::string(17u << 20, 'x') + "\"}");
        break;
    }
    if (!WaitConnected()) return;
    if (Current() == before) {
      // The oversized frame may still be on its way when the check runs: wait for the new link.
      auto until = steady::now() + kConnectLimit;
      while (Current() == before && steady::now() < until) std::this_thread::sleep_for(20ms);
      if (!WaitConnected()) return;
    }
    reconnect_s_[t].push_back(std::chrono::duration<double>(steady::now() - t0).count());
  }

  int Report() {
    std::vector<std::string> stamps;
    long live_sent = 0, live_lost = 0, duplicates = 0, answered = 0, flight_sent = 0, flight_answered_later = 0;
    {
      std::lock_guard lk(ledger_.mu);
      stamps = ledger_.report_stamps;
      for (const auto& [id, c] : ledger_.commands) {
        if (!c.answers.empty()) ++answered;
        if (c.answers.size() > 1) ++duplicates;
        if (c.live) {
          ++live_sent;
          if (c.answers.empty()) ++live_lost;
        } else {
          ++flight_sent;
          if (std::any_of(c.answers.begin(), c.answers.end(), [&](const ConnKey& k) { return k != c.sent_on; }))
            ++flight_answered_later;
        }
      }
    }
    bool alive = agent_->alive();
    bool ordered = std::is_sorted(stamps.begin(), stamps.end()) &&
                   std::adjacent_find(stamps.begin(), stamps.end()) == stamps.end();
    auto backoff = check_backoff(bench::slurp(agent_->file("telvarinox-agent.log")));

    std::printf("\ntroubles:");
    for (auto& [t, n] : troubles_) std::printf("  %s %ld", name_of(t), n);
    std::printf("\ncommands: sent %ld, answered %ld\n", sent_, answered);
    std::printf("  on connections that stayed up: sent %ld, lost %ld\n", live_sent, live_lost);
    std::printf("  in flight when the connection went: sent %ld, answered on a later connection %ld\n", flight_sent,
                flight_answered_later);
    std::printf("  duplicates %ld; results for ids never sent %ld\n", duplicates, ledger_.unknown_results);
    std::printf("monitoring reports: %zu, in order without repeats: %s\n", stamps.size(), ordered ? "yes" : "NO");
    std::printf("reconnect delays, from the trouble to the next connection:\n");
    for (auto& [t, v] : reconnect_s_) {
      if (v.empty()) continue;
      std::sort(v.begin(), v.end());
      double sum = 0;
      for (double x : v) sum += x;
      std::printf("  %-30s n=%-4zu min %6.2f s  median %6.2f s  max %6.2f s  mean %6.2f s\n", name_of(t), v.size(),
                  v.front(), v[v.size() / 2], v.back(), sum / static_cast<double>(v.size()));
    }
    std::printf("agent's reconnect waits against the back-off: %ld logged, %ld outside\n", backoff.waits, backoff.outside);
    size_t shown = 0;
    for (const auto& l : backoff.lines)
      if (shown++ < 12 || l.find("outside") != std::string::npos) std::printf("  %s\n", l.c_str());
    if (backoff.lines.size() > 12) std::printf("  ... (%zu in all)\n", backoff.lines.size());
    std::printf("agent still running: %s\n", alive ? "yes" : "NO");
    auto exit = agent_->Stop(kStopGrace);
    std::printf("agent stopped with SIGTERM: exit %s\n", exit ? std::to_string(*exit).c_str() : "?");
    bool pass = ok_ && alive && live_lost == 0 && duplicates == 0 && ordered && backoff.outside == 0 &&
                ledger_.unknown_results == 0 && exit == 0;
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
  }

  std::string binary_;
  long disruptions_, commands_;
  bool stalls_;
  std::mt19937 rng_{std::random_device{}()};
  std::unique_ptr<devplatform::PlatformServer> server_;
  std::unique_ptr<bench::AgentSandbox> agent_;
  uint16_t port_ = 0;
  int generation_ = 0;
  Ledger ledger_;
  std::vector<std::string> live_ids_;
  long sent_ = 0;
  bool ok_ = true;
  std::map<Trouble, long> troubles_;
  std::map<Trouble, std::vector<double>> reconnect_s_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool stalls = std::erase(args, "--no-stall") == 0;
  long disruptions = 200, commands = 10000;
  auto number = [](const std::string& s, long lo, long hi, long& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= lo && out <= hi;
  };
  if (args.empty() || args.size() > 3 || (args.size() > 1 && !number(args[1], 1, 100000, disruptions)) ||
      (args.size() > 2 && !number(args[2], 1, 10000000, commands))) {
    std::fprintf(stderr, "usage: chaos <agent-binary> [disruptions=200] [commands=10000] [--no-stall]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Chaos chaos(args[0], disruptions, commands, stalls);
  // A stall costs the read deadline, every wait may reach the back-off's cap: far more than that.
  bench::Watchdog watchdog(steady::now() + std::chrono::seconds(disruptions * 200 + 300), [&chaos] { chaos.Abandon(); });
  return chaos.Run();
}
