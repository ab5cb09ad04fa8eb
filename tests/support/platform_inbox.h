#pragma once
// The development platform's incoming messages, kept so that tests can look for several kinds
// in any order.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "devplatform/platform_server.h"

namespace tlx::testsupport {

using namespace std::chrono_literals;

class Inbox {
 public:
  explicit Inbox(devplatform::PlatformServer& s) : s_(s) {}
  // The first message (seen before or arriving within d) that pred accepts; removed from the inbox.
  std::optional<core::ojson> take(const std::function<bool(const core::ojson&)>& pred,
                                  std::chrono::milliseconds d = 15s) {
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (pred(*it)) {
          auto m = *it;
          seen_.erase(it);
          return m;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto text = s_.NextMessage(left);
      if (!text) return std::nullopt;
      raw_.push_back(*text);
      auto j = core::parse_ojson(*text);
      if (j) seen_.push_back(*j);
    }
  }
  std::optional<core::ojson> result(const std::string& id, std::chrono::milliseconds d = 15s) {
    return take([&](const core::ojson& m) { return m.value("type", "") == "result" && m.value("commandId", "") == id; },
                d);
  }
  // Sends an "execute" of a module's command; the data of its result, null when none came within d.
  core::ojson execute(const std::string& module, const std::string& name, const core::ojson& params = nullptr,
                      std::chrono::milliseconds d = 60s) {
    std::string id = "exec-" + std::to_string(++seq_);
    core::ojson cmd{{"name", name}};
    if (!params.is_null()) cmd["params"] = params;
    core::ojson frame{{"type", "command"},
                      {"commandId", id},
                      {"command", "execute"},
                      {"payload", {{"module", module}, {"command", cmd}}}};
    if (s_.SendToAgent(core::dump(frame)) != 1) return nullptr;
    auto r = result(id, d);
    return r ? (*r)["data"] : core::ojson();
  }
  // The next message of this type.
  std::optional<core::ojson> message(const std::string& type, std::chrono::milliseconds d) {
    return take([&](const core::ojson& m) { return m.value("type", "") == type; }, d);
  }
  std::optional<core::ojson> event(const std::string& name, std::chrono::milliseconds d) {
    return take(
        [&](const core::ojson& m) {
          return m.value("type", "") == "agent_event" && m.contains("data") && m["data"].value("event", "") == name;
        },
        d);
  }

  // Every message seen before or arriving within d, oldest first; the inbox is empty afterwards.
  std::vector<core::ojson> drain(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto text = s_.NextMessage(left);
      if (!text) break;
      raw_.push_back(*text);
      if (auto j = core::parse_ojson(*text)) seen_.push_back(*j);
    }
    return std::exchange(seen_, {});
  }

  // Every message read so far, as it arrived.
  const std::vector<std::string>& raw() const { return raw_; }

 private:
  devplatform::PlatformServer& s_;
  std::vector<std::string> raw_;
  std::vector<core::ojson> seen_;
  int seq_ = 0;
};

}  // namespace tlx::testsupport
