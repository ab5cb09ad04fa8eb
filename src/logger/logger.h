#pragma once
// The process-wide structured logger: one line per record in the log file, records of level
// Info and above also forwarded to the platform.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "logger/handlers.h"
#include "logger/record.h"
#include "logger/ws_handler.h"

namespace tlx::logger {

void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
void debug(std::string_view msg, std::initializer_list<Attr> attrs = {});
void info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void error(std::string_view msg, std::initializer_list<Attr> attrs = {});

void log(Level level, std::string_view msg, const std::vector<Attr>& attrs);
void debug(std::string_view msg, const std::vector<Attr>& attrs);
void info(std::string_view msg, const std::vector<Attr>& attrs);
void warn(std::string_view msg, const std::vector<Attr>& attrs);
void error(std::string_view msg, const std::vector<Attr>& attrs);

// "debug" -> Debug, "warn"/"warning" -> Warn, "error" -> Error, in any case; anything else -> Info.
Level parse_level(std::string_view name);

// What standard error gets besides the log file.
enum class Beside {
  nothing,
  console,  // Warn and Error (never below the given level), as in the file: an operator watches
  journal,  // every record of the given level, Info at the least, as journal lines (a service's
            // standard error is the journal)
};

// Writes to file (appending, mode 0640, rotated at 10 MiB), or to standard output when file is
// empty, at the given level, also to standard error as `beside` says, and makes the forwarding
// handler over it the process-wide default. Fails only when the file cannot be opened; the
// previous default then stays.
// The log file goes to the group gid when one is given (whose members may read it).
core::Status setup(std::string_view level, const std::string& file, Beside beside = Beside::nothing,
                   std::optional<unsigned> gid = std::nullopt);

// Gives the forwarding handler its sender; does nothing before setup().
void attach_sender(std::shared_ptr<LogSender> sender);

// The forwarding handler's flush task. When ctx ends it flushes once more and waits up to
// WSHandler::kStopWait for flushes started by the threshold, then ends. Without setup() the
// returned task does not run.
[[nodiscard]] core::Task start(const core::Context& ctx);

// Replaces the process-wide handler and returns the previous one; nullptr discards every record.
// Until setup() the default writes lines of level Info and above to standard error.
std::shared_ptr<Handler> set_default_handler(std::shared_ptr<Handler> handler);

}  // namespace tlx::logger
