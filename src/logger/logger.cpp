/*
 * Keeps one process-wide handler behind a mutex and feeds it the records built by the level
 * functions. Each call copies the handler pointer under the lock, asks it whether the level is
 * enabled, and only then builds the record and hands it over with the lock released. setup()
 * builds the chain from the inside out (writer, line handler, optional tee, forwarding handler)
 * and publishes the outermost as both default and forwarder. attach_sender() and start() work on
 * that forwarder, so they do nothing until setup() has succeeded.
 */
#include "logger/logger.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <unistd.h>

#include "core/strings.h"

namespace tlx::logger {

namespace {

struct Global {
  std::mutex mu;
  std::shared_ptr<Handler> handler =
      std::make_shared<LineHandler>(Level::Info, std::make_shared<FdWriter>(STDERR_FILENO));
  std::shared_ptr<WSHandler> forwarder;
};

// Never destroyed: threads may still log while static destructors run at exit.
Global& global() {
  static Global* g = new Global;
  return *g;
}

// Returns a copy, so the caller holds its own reference: a handler swapped out in the meantime
// lives at least until the call using it is done.
template <class T>
std::shared_ptr<T> load(std::shared_ptr<T> Global::*field) {
  Global& g = global();
  std::lock_guard lk(g.mu);
  return g.*field;
}

void emit(Level level, std::string_view msg, std::span<const Attr> attrs) {
  auto handler = load(&Global::handler);
  // The check comes before the Record is built, so a disabled level costs no clock read and no
  // string copies.
  if (handler == nullptr || !handler->enabled(level)) return;
  handler->handle(Record{std::chrono::system_clock::now(), level, std::string(msg), {attrs.begin(), attrs.end()}});
}

// The span borrows the caller's temporary array, which lives until the logging call ends; emit()
// copies the attributes into the Record.
std::span<const Attr> as_span(std::initializer_list<Attr> attrs) { return {attrs.begin(), attrs.size()}; }

}  // namespace

void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) { emit(level, msg, as_span(attrs)); }
void debug(std::string_view msg, std::initializer_list<Attr> attrs) { emit(Level::Debug, msg, as_span(attrs)); }
void info(std::string_view msg, std::initializer_list<Attr> attrs) { emit(Level::Info, msg, as_span(attrs)); }
void warn(std::string_view msg, std::initializer_list<Attr> attrs) { emit(Level::Warn, msg, as_span(attrs)); }
void error(std::string_view msg, std::initializer_list<Attr> attrs) { emit(Level::Error, msg, as_span(attrs)); }

void log(Level level, std::string_view msg, const std::vector<Attr>& attrs) { emit(level, msg, attrs); }
void debug(std::string_view msg, const std::vector<Attr>& attrs) { emit(Level::Debug, msg, attrs); }
void info(std::string_view msg, const std::vector<Attr>& attrs) { emit(Level::Info, msg, attrs); }
void warn(std::string_view msg, const std::vector<Attr>& attrs) { emit(Level::Warn, msg, attrs); }
void error(std::string_view msg, const std::vector<Attr>& attrs) { emit(Level::Error, msg, attrs); }

Level parse_level(std::string_view name) {
  std::string lower = core::to_lower(name);
  if (lower == "debug") return Level::Debug;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

core::Status setup(std::string_view level, const std::string& file, Beside beside, std::optional<unsigned> gid) {
  std::shared_ptr<Writer> out;
  if (file.empty()) {
    out = std::make_shared<FdWriter>(STDOUT_FILENO);
  } else {
    auto opened = RotierenderSchreiber::open(file, RotierenderSchreiber::kMaxSize, gid);
    if (!opened) return core::fail(opened.error());
    out = std::move(*opened);
  }
  const Level min = parse_level(level);
  std::shared_ptr<Handler> inner = std::make_shared<LineHandler>(min, std::move(out));
  if (beside != Beside::nothing) {
    auto err = std::make_shared<FdWriter>(STDERR_FILENO);
    // The higher of the two levels wins: with "debug" the console starts at Warn, with "error" at
    // Error.
    auto side = beside == Beside::console
                    ? std::make_shared<LineHandler>(std::max(min, Level::Warn), err)
                    : std::make_shared<LineHandler>(std::max(min, Level::Info), err, LineHandler::Form::journal);
    // The vector copies the old pointer before the assignment replaces it, so the tee holds the
    // line handler and not itself.
    inner = std::make_shared<TeeHandler>(std::vector<std::shared_ptr<Handler>>{inner, side});
  }
  auto forwarder = WSHandler::create(std::move(inner));
  Global& g = global();
  std::lock_guard lk(g.mu);
  g.handler = forwarder;
  g.forwarder = std::move(forwarder);
  return {};
}

void attach_sender(std::shared_ptr<LogSender> sender) {
  if (auto forwarder = load(&Global::forwarder)) forwarder->attach_sender(std::move(sender));
}

core::Task start(const core::Context& ctx) {
  auto forwarder = load(&Global::forwarder);
  if (forwarder == nullptr) return {};
  // The task owns a reference, so a later setup() cannot destroy the handler it is running.
  return core::Task("log-flush", [forwarder, ctx] { forwarder->run(ctx); });
}

std::shared_ptr<Handler> set_default_handler(std::shared_ptr<Handler> handler) {
  Global& g = global();
  std::lock_guard lk(g.mu);
  // Leaves the forwarder alone: start() and attach_sender() still reach the one from setup().
  std::swap(g.handler, handler);
  return handler;
}

}  // namespace tlx::logger
