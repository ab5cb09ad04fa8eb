#pragma once
// Container logs: a one-shot block of the last lines, and live sessions that follow a log and
// push its lines over a stream connection of their own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "modules/docker/demux.h"
#include "modules/docker/engine.h"

namespace tlx::modules::docker {

inline constexpr size_t kMaxLogLesen = 8388608;
inline constexpr int64_t kLogBudget = 65536;
inline constexpr size_t kMaxSitzungen = 5;
inline constexpr auto kSitzungsFrist = std::chrono::minutes(30);
inline constexpr size_t kZeilenProNachricht = 50;
inline constexpr auto kFlushPeriode = std::chrono::milliseconds(200);
// How long our own end waits for the platform to answer its close frame.
inline constexpr auto kAbschiedFrist = std::chrono::seconds(1);
inline constexpr size_t kZeilenQueue = 256;
inline constexpr auto kSchreibFrist = std::chrono::seconds(10);

struct LogZeile {
  std::string s, t, m;
};
void to_json(core::ojson& j, const LogZeile& z);
LogZeile zeileAus(std::string_view stream, std::string_view raw);

struct LogBlock {
  std::string containerId, name;
  bool tty = false;
  int tail = 0;
  std::vector<LogZeile> lines;
  bool truncated = false;
  int64_t bytes = 0;
};
void to_json(core::ojson& j, const LogBlock& b);

struct StromStart {
  std::string sessionId, containerId;
};
void to_json(core::ojson& j, const StromStart& s);

// 200 for 0 or less, at most 2000.
int klammereTail(int tail);
std::string logsPfad(const std::string& containerId, int tail, bool follow);

// Reads the whole log stream through the demultiplexer, bytes as they arrive.
core::Status demux(const core::Context& ctx, const Engine& engine, const std::string& path, bool tty,
                   size_t max_bytes, const std::function<bool(LogZeile)>& deliver);

core::Result<LogBlock> leseLogsBlock(const core::Context& ctx, const Engine& engine, const std::string& containerId,
                                     int tail, bool tty);

// One stream connection to the platform.
class StromVerbindung {
 public:
  virtual ~StromVerbindung() = default;
  // Blocks for the next incoming message; fails when the connection ends.
  virtual core::Status ReadMessage(const core::Context& ctx, std::string& out) = 0;
  // kind 1: a text message.
  virtual core::Status WriteMessage(int kind, std::string_view bytes) = 0;
  virtual void SetWriteDeadline(std::chrono::steady_clock::time_point t) = 0;
  // Ends the connection; blocked calls return.
  virtual void Close() = 0;
  // Asks the platform to end the connection (a close frame) and returns once that is sent; the
  // reader then sees the end when the platform answers. Closing with unread data resets the
  // connection, and the platform drops what it had not read yet. An error: close at once.
  virtual core::Status Verabschieden(std::chrono::steady_clock::time_point bis) {
    (void)bis;
    return core::fail("nicht unterstuetzt");
  }
};
using StromVerbinder =
    std::function<core::Result<std::unique_ptr<StromVerbindung>>(const core::Context& ctx, const std::string& session)>;

// Follows the log until it ends, ctx ends or the platform closes; returns the end reason.
std::string folgeLogs(const core::Context& ctx, const Engine& engine, const StromVerbinder& verbinder,
                      const std::string& sessionId, const std::string& containerId, int tail, bool tty);

inline constexpr const char* kIdUngueltigLogs = "E-AP-34081: containerId fehlt oder ungueltig";

}  // namespace tlx::modules::docker
