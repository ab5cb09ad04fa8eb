#pragma once
// The messages an agent sent to the development platform, kept so that a test can look for
// several kinds in any order.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "devplatform/platform_server.h"

namespace tlx::testsupport {

using namespace std::chrono_literals;

// Messages from the agent, kept so that tests can look for several kinds in any order.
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
      auto j = core::parse_ojson(*text);
      if (j) seen_.push_back(*j);
    }
  }
  std::optional<core::ojson> result(const std::string& id, std::chrono::milliseconds d = 15s) {
    return take([&](const core::ojson& m) { return m.value("type", "") == "result" && m.value("commandId", "") == id; },
                d);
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

 private:
  devplatform::PlatformServer& s_;
  std::vector<core::ojson> seen_;
};

}  // namespace tlx::testsupport
