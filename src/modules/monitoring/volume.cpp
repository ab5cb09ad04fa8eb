#include "modules/monitoring/volume.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "core/task.h"
#include "logger/logger.h"

namespace tlx::modules::monitoring {

namespace {
using steady = std::chrono::steady_clock;

int64_t whole_seconds(steady::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

core::Error not_answering(const std::string& path, steady::duration waited) {
  return core::Error::with_detail("statvfs " + path + ": Dateisystem antwortet nicht (seit " +
                                      std::to_string(whole_seconds(waited)) + " s)",
                                  VolumeNotAnswering{});
}
}  // namespace

struct VolumeProbe::State {
  Reader read;
  std::chrono::milliseconds limit;
  std::mutex mu;
  std::condition_variable cv;
  struct Call {
    steady::time_point since;
    std::optional<core::Result<DiskUsage>> result;
    bool reported = false;  // logged as not answering
  };
  std::map<std::string, std::shared_ptr<Call>> out;  // calls that have not come back
  // A thread stuck in the kernel cannot be ended, only left: one per path at most, so no bound
  // beyond that is needed here.
  core::TaskGroup helpers{std::numeric_limits<size_t>::max()};
};

VolumeProbe::VolumeProbe(Reader read, std::chrono::milliseconds limit) : s_(std::make_shared<State>()) {
  s_->read = std::move(read);
  s_->limit = limit;
}

std::shared_ptr<const VolumeProbe> VolumeProbe::shared() {
  // Never destroyed: calls stuck in the kernel may still hold it when the process ends.
  static auto* probe = new std::shared_ptr<const VolumeProbe>(std::make_shared<const VolumeProbe>());
  return *probe;
}

std::vector<core::Result<DiskUsage>> VolumeProbe::usage(const core::Context& ctx,
                                                        const std::vector<std::string>& paths) const {
  using Call = State::Call;
  const auto start = steady::now();
  std::vector<std::optional<core::Result<DiskUsage>>> early(paths.size());
  std::vector<std::shared_ptr<Call>> mine(paths.size());
  std::map<std::string, std::shared_ptr<Call>> asked;  // a path named twice is asked once
  std::vector<size_t> to_start;
  {
    std::lock_guard lk(s_->mu);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (auto a = asked.find(paths[i]); a != asked.end()) {
        mine[i] = a->second;
        continue;
      }
      if (auto o = s_->out.find(paths[i]); o != s_->out.end()) {
        // A call that is out for less than the limit is another caller's of a moment ago, not a
        // hung one: its answer is this caller's too.
        if (start - o->second->since < s_->limit) {
          asked[paths[i]] = mine[i] = o->second;
        } else {
          early[i] = core::fail(not_answering(paths[i], start - o->second->since));
        }
        continue;
      }
      auto call = std::make_shared<Call>();
      call->since = start;
      s_->out[paths[i]] = call;
      asked[paths[i]] = mine[i] = call;
      to_start.push_back(i);
    }
  }
  for (size_t i : to_start) {
    bool spawned = s_->helpers.spawn("mon-statfs", [s = s_, path = paths[i], call = mine[i]] {
      auto r = s->read(path);
      bool was_reported = false;
      {
        std::lock_guard lk(s->mu);
        call->result = std::move(r);
        if (auto o = s->out.find(path); o != s->out.end() && o->second == call) s->out.erase(o);
        was_reported = call->reported;
        s->cv.notify_all();
      }
      if (was_reported) logger::info("monitoring: Dateisystem antwortet wieder", {{"mountpoint", path}});
    });
    if (!spawned) {
      std::lock_guard lk(s_->mu);
      s_->out.erase(paths[i]);
      mine[i]->result = core::fail("statvfs " + paths[i] + ": no helper thread");
    }
  }

  auto wake = ctx.on_cancel([s = s_] {
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  std::vector<std::string> stalled;
  std::vector<core::Result<DiskUsage>> results;
  results.reserve(paths.size());
  {
    std::unique_lock lk(s_->mu);
    auto all_back = [&] {
      return std::all_of(mine.begin(), mine.end(), [](const auto& c) { return !c || c->result.has_value(); });
    };
    s_->cv.wait_until(lk, start + s_->limit, [&] { return all_back() || ctx.done(); });
    const auto now = steady::now();
    for (size_t i = 0; i < paths.size(); ++i) {
      if (early[i]) {
        results.push_back(std::move(*early[i]));
      } else if (mine[i]->result) {
        results.push_back(*mine[i]->result);
      } else if (auto e = ctx.err(); e && now < start + s_->limit) {
        results.push_back(core::fail(core::wrap(*e, "statvfs " + paths[i])));
      } else {
        results.push_back(core::fail(not_answering(paths[i], now - mine[i]->since)));
        if (!mine[i]->reported) {
          mine[i]->reported = true;
          stalled.push_back(paths[i]);
        }
      }
    }
  }
  for (const auto& p : stalled) {
    logger::warn("monitoring: Dateisystem antwortet nicht \xE2\x80\x94 wird uebersprungen, bis es wieder antwortet",
                 {{"mountpoint", p}, {"wartezeit_ms", static_cast<int64_t>(s_->limit.count())}});
  }
  return results;
}

core::Result<DiskUsage> VolumeProbe::usageOf(const core::Context& ctx, const std::string& path) const {
  return std::move(usage(ctx, std::vector<std::string>{path}).front());
}

std::vector<std::string> VolumeProbe::notAnswering() const {
  std::vector<std::string> out;
  const auto now = steady::now();
  std::lock_guard lk(s_->mu);
  for (const auto& [path, call] : s_->out)
    if (now - call->since >= s_->limit) out.push_back(path);
  return out;
}

}  // namespace tlx::modules::monitoring
