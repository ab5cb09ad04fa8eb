// What large frames from the platform cost the agent: frames of a given size sent back to back to
// the real binary over the loopback development platform, then its peak (VmHWM) and resident
// size (VmRSS) from /proc/<pid>/status once every frame is answered or refused, and again after
// a quiet while.
//
//   large_frames <agent-binary> [frames=4] [bytes=1048576] [shape=execute]
//
// Shapes: "execute" (a module command whose params are a long list of small objects, the kind of
// text whose document costs most), "configure" (the same as a module's configuration), "ping"
// (one long string). A frame the agent refuses ends its connection; it counts as done when the
// agent is back.
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agent_sandbox.h"
#include "devplatform/platform_server.h"

using namespace tlx;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto kConnectLimit = 20s;
constexpr auto kAnswerLimit = 120s;
constexpr auto kQuiet = 10s;

std::string frame(const std::string& shape, const std::string& id, size_t bytes) {
  std::string head = R"({"type":"command","commandId":")" + id + "\",";
  std::string tail;
  std::string item;
  if (shape == "ping") {
    head += R"("command":"ping","payload":")";
    tail = "\"}";
    item = "x";
  } else if (shape == "configure") {
    head += R"("command":"configure","payload":{"module":"stub","config":{"k":[)";
    tail = "]}}}";
    item = R"({"a":1},)";
  } else {
    head += R"("command":"execute","payload":{"module":"stub","command":{"name":"stub.echo","params":[)";
    tail = "]}}}";
    item = R"({"a":1},)";
  }
  std::string f = head;
  while (f.size() + item.size() + tail.size() + 8 <= bytes) f += item;
  if (shape != "ping") f += R"({"a":1})";
  while (f.size() + tail.size() < bytes) f += shape == "ping" ? "x" : " ";
  return f + tail;
}

void print_figures(const char* when, const bench::ProcFigures& f) {
  std::printf("%-30s VmRSS %8ld KiB   VmHWM %8ld KiB   threads %ld\n", when, f.rss_kib, f.hwm_kib, f.threads);
}

bool parse_count(const char* text, long lo, long hi, long& out) {
  std::string_view v(text);
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size() && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  long frames = 4, bytes = 1 << 20;
  std::string shape = "execute";
  if (argc < 2 || argc > 5 || (argc >= 3 && !parse_count(argv[2], 1, 64, frames)) ||
      (argc >= 4 && !parse_count(argv[3], 64, 64l << 20, bytes))) {
    std::fprintf(stderr, "usage: %s <agent-binary> [frames=4 (1..64)] [bytes=1048576 (64..64 MiB)] [shape=execute|configure|ping]\n",
                 argv[0]);
    return 2;
  }
  if (argc == 5) shape = argv[4];
  if (shape != "execute" && shape != "configure" && shape != "ping") {
    std::fprintf(stderr, "shape: execute, configure or ping\n");
    return 2;
  }

  std::mutex mu;
  std::set<std::string> answered;
  devplatform::PlatformServer server({0, bench::kAgentId, bench::kAgentKey, true});
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "platform: %s\n", st.error().text().c_str());
    return 1;
  }
  server.SetOnMessage([&](uint64_t, const std::string& text) {
    if (!text.starts_with(R"({"type":"result")")) return;
    auto p = text.find(R"("commandId":")");
    if (p == std::string::npos) return;
    p += 13;
    std::lock_guard lk(mu);
    answered.insert(text.substr(p, text.find('"', p) - p));
  });
  bench::AgentSandbox agent(argv[1], server.url(), "info");
  if (!agent.error().empty() || !agent.Spawn()) {
    std::fprintf(stderr, "agent: %s\n", agent.error().c_str());
    return 1;
  }
  if (!server.WaitForAgents(1, kConnectLimit)) {
    std::fprintf(stderr, "the agent did not connect\n%s", agent.diagnostics().c_str());
    return 1;
  }
  std::this_thread::sleep_for(5s);  // past the start's own work (module start, first reports)
  print_figures("before", bench::read_proc(agent.pid()));

  std::vector<std::string> texts;
  for (long i = 0; i < frames; ++i) texts.push_back(frame(shape, "f" + std::to_string(i), static_cast<size_t>(bytes)));
  auto t0 = steady::now();
  size_t handshakes = server.Handshakes().size();
  for (const auto& t : texts) server.SendToAgent(t);
  texts.clear();
  texts.shrink_to_fit();

  // Done when every frame is answered, or the agent dropped the link and is back.
  bool done = false, refused = false;
  while (!done && steady::now() - t0 < kAnswerLimit && agent.alive()) {
    {
      std::lock_guard lk(mu);
      done = answered.size() >= static_cast<size_t>(frames);
    }
    if (!done && server.Handshakes().size() > handshakes && server.WaitForAgents(1, 1s)) {
      refused = true;
      std::this_thread::sleep_for(2s);  // what was read before the drop is handled by now
      done = true;
    }
    if (!done) std::this_thread::sleep_for(20ms);
  }
  double secs = std::chrono::duration<double>(steady::now() - t0).count();
  size_t n_answered = 0;
  {
    std::lock_guard lk(mu);
    n_answered = answered.size();
  }
  std::printf("%ld %s frames of %ld bytes: %zu answered%s in %.2f s\n", frames, shape.c_str(), bytes, n_answered,
              refused ? ", link dropped and rebuilt (refused)" : "", secs);
  if (!agent.alive()) {
    std::fprintf(stderr, "the agent ended\n%s", agent.diagnostics().c_str());
    return 1;
  }
  print_figures("answered (peak = VmHWM)", bench::read_proc(agent.pid()));
  std::this_thread::sleep_for(kQuiet);
  print_figures("after 10 s quiet", bench::read_proc(agent.pid()));
  agent.Stop(15s);
  return done ? 0 : 1;
}
