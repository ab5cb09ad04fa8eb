#include "connection/client.h"

#include <atomic>
#include <mutex>
#include <random>

#include "core/memory.h"
#include "core/redact.h"
#include "core/stacktrace.h"
#include "core/strings.h"
#include "core/sync.h"
#include "core/task.h"
#include "core/timefmt.h"
#include "logger/logger.h"

namespace tlx::connection {

namespace {

using steady = std::chrono::steady_clock;

// How much of an undecodable frame reaches the log.
constexpr size_t kRawLogBytes = 300;

constexpr const char* kHeaderBackMsg =
    "websocket: Server akzeptiert jetzt die Header-Authentifizierung — der API-Key wird nicht mehr im Query-String "
    "uebertragen";
constexpr const char* kLegacyWarnMsg =
    "websocket: Server akzeptiert die Header-Authentifizierung (X-Agent-Key) noch nicht — Rueckfall auf Key im "
    "Query-String. Der API-Key steht damit weiterhin im Klartext in Proxy-Logs und ApiLogs.Query. Server-Update "
    "erforderlich (HandleWebSocket muss X-Agent-Key/X-Agent-Id lesen).";

std::string panic_text(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

DialOptions DefaultDialOptions() { return DialOptions{}; }

bool IsServerAuthRejection(const HandshakeResponse& resp) {
  return resp.status == 401 && !resp.header("Proxy-Authenticate") && !resp.header("WWW-Authenticate") &&
         core::to_lower(resp.header("Content-Type").value_or("")).find("application/json") != std::string::npos;
}

struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string url, const auth::Authenticator& a, std::shared_ptr<CommandDispatcher> d, DialOptions o,
       ClientTimings t, DialFunc df, const core::Clock& c)
      : serverURL(std::move(url)),
        auth(a),
        dispatcher(std::move(d)),
        dialer(std::move(o)),
        dial(std::move(df)),
        timings(t),
        clock(c) {
    large_slot.notify();
  }

  const std::string serverURL;
  const auth::Authenticator& auth;
  std::mutex mu;  // guards conn and serialises data-frame writes
  std::shared_ptr<WsConn> conn;
  const std::shared_ptr<CommandDispatcher> dispatcher;
  std::mutex hook_mu;
  std::function<void()> onConnected;
  std::function<void()> onDisconnected;
  std::atomic<bool> connected{false};
  const DialOptions dialer;
  const DialFunc dial;
  std::once_flag legacyWarnOnce;
  std::atomic<bool> legacyProbed{false};
  std::atomic<bool> legacyMode{false};
  std::atomic<int64_t> lastHeaderTry{0};  // wall-clock nanoseconds since the epoch; 0 = never

  const ClientTimings timings;
  const core::Clock& clock;
  core::TaskGroup commands;
  core::TaskGroup hooks;
  core::Notifier large_slot;  // taken while a command with a large payload runs
  std::mt19937_64 rng{std::random_device{}()};  // Run's thread only

  struct Connected {
    std::shared_ptr<WsConn> conn;
    const char* mode;
  };

  steady::duration with_jitter(steady::duration d) {
    auto quarter = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 4;
    if (quarter <= 0) return d;
    return d + std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, quarter - 1)(rng));
  }

  steady::duration next_delay(steady::duration d) const {
    steady::duration base = std::max<steady::duration>(d, timings.initial_backoff);
    return std::min<steady::duration>(base * 2, timings.max_backoff);
  }

  void run(const core::Context& ctx) {
    steady::duration backoff = timings.initial_backoff;
    while (!ctx.done()) {
      std::optional<steady::duration> wait;
      try {
        wait = attempt(ctx, backoff);
      } catch (...) {
        // Whatever escaped (a thread that could not start, a library's throw) ends this
        // connection, never the loop: a link that is silently gone is worse than a retry.
        connected = false;
        force_reconnect("interner Fehler: " + panic_text(std::current_exception()));
        disconnected_hook();
        wait = with_jitter(backoff);
        logger::error("websocket: unerwarteter Fehler, Verbindung wird neu aufgebaut",
                      {{"error", panic_text(std::current_exception())}, {"wartezeit", *wait}});
        backoff = next_delay(backoff);
      }
      if (!wait || !ctx.wait_for(*wait)) break;
    }
    auto until = steady::now() + timings.task_stop_wait;
    commands.wait_for(until - steady::now());
    hooks.wait_for(until - steady::now());
  }

  // One connect and, if it succeeds, the connection's life. Returns the wait before the next
  // attempt (backoff updated for the one after), or nothing when the context ended.
  std::optional<steady::duration> attempt(const core::Context& ctx, steady::duration& backoff) {
    auto c = connect(ctx);
    if (!c) {
      if (ctx.done()) return std::nullopt;  // the failure is the cancellation itself
      auto wait = with_jitter(backoff);
      logger::warn("websocket connection failed", {{"error", c.error()}, {"wartezeit", wait}});
      backoff = next_delay(backoff);
      return wait;
    }
    auto started = clock.steady();
    logger::info("websocket connected", {{"url", auth::RedactURL(auth.WebSocketURL(serverURL))}, {"auth", c->mode}});
    connected = true;
    start_hook();
    read_loop(ctx, c->conn);
    connected = false;
    drop_connection(c->conn, "Lese-Schleife beendet");
    disconnected_hook();
    if (ctx.done()) return std::nullopt;

    auto standing = clock.steady() - started;
    bool stable = standing >= timings.stable_connection;
    if (stable) backoff = timings.initial_backoff;
    auto wait = with_jitter(backoff);
    logger::warn("websocket disconnected, will reconnect",
                 {{"standzeit", std::chrono::round<std::chrono::milliseconds>(standing)}, {"wartezeit", wait}});
    if (!stable) backoff = next_delay(backoff);
    return wait;
  }

  core::Result<std::unique_ptr<WsConn>> dial_with_headers(const core::Context& ctx, const std::string& url,
                                                          HandshakeResponse* resp) {
    DialOptions opts = dialer;
    opts.headers = auth.GetHeaders();
    return dial(ctx, url, opts, resp);
  }

  Connected make_current(std::unique_ptr<WsConn> c, const char* mode) {
    std::shared_ptr<WsConn> shared(std::move(c));
    std::lock_guard lk(mu);
    conn = shared;
    return {shared, mode};
  }

  core::Result<Connected> connect(const core::Context& ctx) {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
    int64_t last = lastHeaderTry.load();
    bool header_due = !legacyMode.load() || last == 0 ||
                      now - last >= std::chrono::duration_cast<std::chrono::nanoseconds>(timings.header_retry).count();

    std::optional<core::Error> header_err;
    if (header_due) {
      lastHeaderTry = now;
      HandshakeResponse resp;
      auto c = dial_with_headers(ctx, auth.WebSocketURL(serverURL), &resp);
      if (c) {
        if (legacyMode.exchange(false)) logger::info(kHeaderBackMsg);
        return make_current(std::move(*c), "header");
      }
      if (!IsServerAuthRejection(resp)) return core::fail(c.error());
      header_err = c.error();
    }
    if (!legacyMode.load() && legacyProbed.load()) {
      return core::fail(core::wrap_as(*header_err, "header-authentifizierung abgelehnt (" + header_err->text() +
                                                       "); der einmalige Legacy-Rueckfall wurde bereits erfolglos "
                                                       "genutzt und wird nicht wiederholt"));
    }
    legacyProbed = true;
    HandshakeResponse resp;
    auto c = dial_with_headers(ctx, auth.WebSocketURLLegacyQuery(serverURL), &resp);
    if (c) {
      legacyMode = true;
      std::call_once(legacyWarnOnce, [] { logger::warn(kLegacyWarnMsg); });
      return make_current(std::move(*c), "legacy-query");
    }
    if (IsServerAuthRejection(resp)) {
      legacyMode = false;
    } else {
      legacyProbed = false;
    }
    if (header_err) {
      return core::fail(core::wrap_as(c.error(), "header-auth abgelehnt (" + header_err->text() +
                                                     ") und legacy-query-auth ebenfalls fehlgeschlagen: " +
                                                     c.error().text()));
    }
    return core::fail(core::wrap(c.error(), "legacy-query-auth fehlgeschlagen"));
  }

  void disconnected_hook() {
    std::function<void()> hook;
    {
      std::lock_guard lk(hook_mu);
      hook = onDisconnected;
    }
    if (hook) hook();
  }

  void start_hook() {
    std::function<void()> hook;
    {
      std::lock_guard lk(hook_mu);
      hook = onConnected;
    }
    if (hook && !hooks.spawn("ws-connected", std::move(hook)))
      logger::error("websocket: connected hook nicht gestartet (kein Thread verfuegbar)");
  }

  void push_read_deadline(WsConn& c) const { c.SetReadDeadline(steady::now() + timings.read_deadline); }

  void read_loop(const core::Context& ctx, const std::shared_ptr<WsConn>& c) {
    push_read_deadline(*c);
    // The handlers live inside the connection, so a plain pointer back to it cannot dangle.
    auto push = [this, raw = c.get()](std::string_view) { push_read_deadline(*raw); };
    c->SetPongHandler(push);
    c->SetPingHandler(push);

    core::Context stop = core::with_cancel(ctx);
    core::Task pinger("ws-ping", [this, ctx, stop, c] { ping_loop(ctx, stop, *c); });
    // Frames are taken on the connection's I/O thread and each command goes straight to its
    // task: a reader thread of our own would cost every command two more thread switches.
    auto st = c->ReadMessages(ctx, [&](std::string&& text) { on_frame(ctx, *c, text); });
    if (auto* cf = st ? nullptr : core::as<WsCloseFrame>(st.error()); cf != nullptr && cf->code != 1000 && cf->code != 1001)
      logger::error("websocket read error", {{"error", st.error()}});
    if (!st && core::is<WsMessageTooBig>(st.error())) {
      logger::error("websocket: Nachricht ueber der Groessengrenze -- Verbindung wird neu aufgebaut",
                    {{"grenze", static_cast<int64_t>(dialer.max_message_bytes)}});
    }
    stop.cancel();
    pinger.join();
  }

  // On the connection's I/O thread: nothing here may block or throw.
  void on_frame(const core::Context& ctx, WsConn& c, const std::string& text) noexcept {
    try {
      push_read_deadline(c);
      auto msg = DecodeMessage(text, false);
      if (!msg) {
        // A frame can be 1 MiB and carry a module's secrets: the start, masked, is enough.
        logger::error("failed to parse message",
                      {{"error", msg.error()}, {"raw", core::redact_json_excerpt(text, kRawLogBytes)}});
        return;
      }
      if (msg->Type != "command") return;
      if (dispatcher->IsInstant(*msg)) {
        // A task would cost the command two thread switches, more than the command itself.
        size_t gross = msg->Payload.size();
        run_command(ctx, *msg, gross);
        return;
      }
      auto m = std::make_shared<const Message>(std::move(*msg));
      if (!commands.spawn("ws-command", [self = shared_from_this(), ctx, m] { self->handle_command(ctx, *m); })) {
        // Every command gets its answer, even when no task can be started for it.
        logger::error("command failed", {{"commandId", m->CommandID}, {"error", "kein Task verfuegbar"}});
        send_result(Message{"result", m->CommandID, "", "",
                            FailureResult("interner Fehler bei der Befehlsausfuehrung: kein Task verfuegbar")});
      }
    } catch (...) {
      logger::error("websocket: Nachricht nicht verarbeitet", {{"error", panic_text(std::current_exception())}});
    }
  }

  void ping_loop(const core::Context& ctx, const core::Context& stop, WsConn& c) const {
    core::Ticker ticker(timings.ping_period);
    while (ticker.wait(stop)) {
      if (auto st = c.WritePing(steady::now() + timings.write_wait); !st) {
        logger::warn("websocket: ping fehlgeschlagen — Verbindung wird neu aufgebaut", {{"error", st.error()}});
        c.SetReadDeadline(steady::now());
        return;
      }
    }
    if (ctx.done()) c.SetReadDeadline(steady::now());
  }

  void handle_command(const core::Context& ctx, const Message& msg) {
    size_t gross = msg.Payload.size();
    if (gross < core::kGrosserPuffer) {
      run_command(ctx, msg, gross);
    } else if (large_slot.wait(ctx)) {
      // Large commands one after the other: what their documents cost adds up otherwise, one
      // for each task a burst of them starts.
      run_command(ctx, msg, gross);
      large_slot.notify();
    }
    // What a large command built is free by now, but spread over the arenas of the tasks.
    if (gross >= core::kGrosserPuffer) core::release_free_memory();
  }

  // gross: the larger of the payload and the result sent.
  void run_command(const core::Context& ctx, const Message& msg, size_t& gross) {
    logger::info("command received", {{"commandId", msg.CommandID}, {"command", msg.Command}});
    try {
      auto r = dispatcher->Dispatch(ctx, msg);
      core::ojson data;
      if (!r) {
        logger::error("command failed", {{"commandId", msg.CommandID}, {"error", r.error()}});
        data = FailureResult(r.error().text());
      } else {
        data = SuccessResult(std::move(*r));
      }
      gross = std::max(gross, send_result(Message{"result", msg.CommandID, "", "", std::move(data)}));
    } catch (...) {
      std::string panic = panic_text(std::current_exception());
      logger::error("command panic abgefangen — Agent laeuft weiter", {{"commandId", msg.CommandID},
                                                                        {"command", msg.Command},
                                                                        {"panic", panic},
                                                                        {"stack", core::stack_text()}});
      auto result = FailureResult("interner Fehler bei der Befehlsausfuehrung: " + panic);
      if (auto st = send(Message{"result", msg.CommandID, "", "", std::move(result)}); !st)
        logger::error("failed to send panic result", {{"commandId", msg.CommandID}, {"error", st.error()}});
    }
  }

  // A result is queued behind the frames before it and the worker goes on: waiting for the
  // write would cost each command two more thread switches. A failed write is logged as a
  // failed send and ends the connection, as a failed send does.
  // Returns the length of the frame.
  size_t send_result(const Message& msg) {
    auto text = EncodeMessage(msg);
    auto c = text ? current() : nullptr;
    if (!text || !c) {
      core::Error e = text ? core::Error("not connected") : text.error();
      logger::error("failed to send result", {{"commandId", msg.CommandID}, {"error", e}});
      return text ? text->size() : 0;
    }
    size_t laenge = text->size();
    // The function lives inside the connection: a plain pointer back to it cannot dangle.
    WsConn* raw = c.get();
    c->WriteTextQueued(std::move(*text), steady::now() + timings.write_wait, [raw, id = msg.CommandID](core::Status st) {
      if (st) return;
      logger::error("failed to send result", {{"commandId", id}, {"error", st.error()}});
      raw->SetReadDeadline(steady::now());
      raw->Close();
    });
    return laenge;
  }

  // The connection's write queue puts concurrent frames one after the other; waiting for the
  // write under mu would leave the link one frame per write.
  core::Status send(const Message& msg) {
    auto text = EncodeMessage(msg);
    if (!text) return core::fail(text.error());
    auto c = current();
    if (!c) return core::fail("not connected");
    auto st = c->WriteText(*text, steady::now() + timings.write_wait);
    if (!st) drop_connection(c, "Schreibfehler: " + st.error().text());
    return st;
  }

  core::Status send_all(const std::vector<std::string>& texts, size_t& sent) {
    sent = 0;
    auto c = current();
    if (!c) return core::fail("not connected");
    auto st = c->WriteTexts(texts, steady::now() + timings.write_wait, sent);
    if (!st) drop_connection(c, "Schreibfehler: " + st.error().text());
    return st;
  }

  std::shared_ptr<WsConn> current() {
    std::lock_guard lk(mu);
    return conn;
  }

  void drop_connection(const std::shared_ptr<WsConn>& c, const std::string& reason) {
    {
      std::lock_guard lk(mu);
      if (!c || conn != c) return;
      conn.reset();
    }
    logger::warn("websocket: Verbindung wird verworfen", {{"grund", reason}});
    c->SetReadDeadline(steady::now());
    c->Close();
  }

  void force_reconnect(const std::string& reason) {
    std::shared_ptr<WsConn> c;
    {
      std::lock_guard lk(mu);
      c = conn;
    }
    drop_connection(c, reason);
  }

  void close() {
    std::shared_ptr<WsConn> c;
    {
      std::lock_guard lk(mu);
      c = std::move(conn);
    }
    if (!c) return;
    (void)c->WriteClose(1000, "", steady::now() + timings.write_wait);
    c->Close();
  }
};

Client::Client(std::string server_url, const auth::Authenticator& auth, std::shared_ptr<CommandDispatcher> dispatcher,
               DialOptions dial_options, ClientTimings timings, DialFunc dial, const core::Clock& clock)
    : impl_(std::make_shared<Impl>(std::move(server_url), auth, std::move(dispatcher), std::move(dial_options),
                                   timings, std::move(dial), clock)) {}

Client::~Client() = default;

void Client::Run(const core::Context& ctx) { impl_->run(ctx); }

core::Status Client::Send(const Message& msg) { return impl_->send(msg); }

namespace {
Message log_message(const std::string& level, const std::string& message, const std::string& module,
                    core::SysTime timestamp) {
  core::ojson data;
  data["level"] = level;
  data["message"] = message;
  data["module"] = module;
  data["timestamp"] = core::rfc3339_nano_utc(timestamp);
  return Message{"log", "", "", "", std::move(data)};
}
}  // namespace

core::Status Client::SendLog(const std::string& level, const std::string& message, const std::string& module,
                             core::SysTime timestamp) {
  return Send(log_message(level, message, module, timestamp));
}

core::Status Client::send_logs(std::span<const logger::LogEntry> batch, size_t& sent) {
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const auto& e : batch) {
    auto text = EncodeMessage(log_message(e.level, e.message, e.module, e.timestamp));
    if (!text) return core::fail(text.error());
    texts.push_back(std::move(*text));
  }
  return impl_->send_all(texts, sent);
}

bool Client::IsConnected() const { return impl_->connected.load(); }

void Client::ForceReconnect(const std::string& reason) { impl_->force_reconnect(reason); }

void Client::SetOnConnected(std::function<void()> hook) {
  std::lock_guard lk(impl_->hook_mu);
  impl_->onConnected = std::move(hook);
}

void Client::SetOnDisconnected(std::function<void()> hook) {
  std::lock_guard lk(impl_->hook_mu);
  impl_->onDisconnected = std::move(hook);
}

void Client::Close() { impl_->close(); }

}  // namespace tlx::connection
