#include "modules/docker/logs.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/timefmt.h"

namespace tlx::modules::docker {

void to_json(core::ojson& j, const LogZeile& z) { j = core::ojson{{"s", z.s}, {"t", z.t}, {"m", z.m}}; }

void to_json(core::ojson& j, const LogBlock& b) {
  j = core::ojson::object();
  j["containerId"] = b.containerId;
  j["name"] = b.name;
  j["tty"] = b.tty;
  j["tail"] = b.tail;
  j["lines"] = core::ojson::array();
  for (const auto& z : b.lines) j["lines"].push_back(z);
  j["truncated"] = b.truncated;
  j["bytes"] = b.bytes;
  j["vertraulich"] = true;
}

void to_json(core::ojson& j, const StromStart& s) {
  j = core::ojson{{"sessionId", s.sessionId}, {"containerId", s.containerId}, {"status", "gestartet"}};
}

LogZeile zeileAus(std::string_view stream, std::string_view raw) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  LogZeile z{std::string(stream), "", ""};
  size_t sp = raw.find(' ');
  if (sp != std::string_view::npos && sp >= 1 && sp <= 35 && core::parse_rfc3339(raw.substr(0, sp))) {
    z.t = raw.substr(0, sp);
    z.m = raw.substr(sp + 1);
  } else {
    z.m = raw;
  }
  return z;
}

int klammereTail(int tail) { return tail <= 0 ? 200 : std::min(tail, 2000); }

std::string logsPfad(const std::string& containerId, int tail, bool follow) {
  return "/containers/" + containerId + "/logs?" + (follow ? "follow=1&" : "") +
         "stderr=1&stdout=1&tail=" + std::to_string(tail) + "&timestamps=1";
}

namespace {

// Reads the stream; opened tells whether the engine's reply had begun.
core::Status demuxLesen(const core::Context& ctx, const Engine& engine, const std::string& path, bool tty,
                        size_t max_bytes, const std::function<bool(LogZeile)>& deliver, bool& opened) {
  // Pieces of a long line carry the engine's stamp again only when the path asked for stamps.
  Demux d(tty, path.find("timestamps=1") != std::string::npos);
  size_t gelesen = 0;
  std::optional<core::Error> fehler;
  bool gestoppt = false;
  ZeilenFunc weiter = [&](LogKanal k, std::string_view raw) { return deliver(zeileAus(kanalName(k), raw)); };
  auto st = engine.stream(ctx, path, [&](std::string_view chunk) {
    opened = true;
    chunk = chunk.substr(0, max_bytes - gelesen);
    gelesen += chunk.size();
    auto r = d.feed(chunk, weiter);
    if (!r) fehler = r.error();
    gestoppt = r && !*r;
    return r && *r && gelesen < max_bytes;
  });
  if (fehler) return core::fail(*fehler);
  if (gestoppt) return {};
  if (!st) return st;
  if (auto r = d.finish(weiter); !r) return core::fail(r.error());
  return {};
}

}  // namespace

core::Status demux(const core::Context& ctx, const Engine& engine, const std::string& path, bool tty,
                   size_t max_bytes, const std::function<bool(LogZeile)>& deliver) {
  bool opened = false;
  return demuxLesen(ctx, engine, path, tty, max_bytes, deliver, opened);
}

core::Result<LogBlock> leseLogsBlock(const core::Context& ctx, const Engine& engine, const std::string& containerId,
                                     int tail, bool tty) {
  if (!gueltigeContainerId(containerId)) return core::fail(kIdUngueltigLogs);
  tail = klammereTail(tail);
  auto c = core::with_timeout(ctx, std::chrono::seconds(20));
  std::deque<LogZeile> zeilen;
  int64_t bytes = 0;
  bool opened = false;
  auto st = demuxLesen(c, engine, logsPfad(containerId, tail, false), tty, kMaxLogLesen,
                       [&](LogZeile z) {
                         bytes += static_cast<int64_t>(z.m.size()) + 1;
                         zeilen.push_back(std::move(z));
                         // Lines beyond the budget are dropped as they come, oldest first.
                         while (bytes > kLogBudget * 2 && !zeilen.empty()) {
                           bytes -= static_cast<int64_t>(zeilen.front().m.size()) + 1;
                           zeilen.pop_front();
                         }
                         return true;
                       },
                       opened);
  bool truncated = false;
  if (!st && !is<UnerwartetesEnde>(st.error())) {
    if (auto* ef = core::as<EngineFehler>(st.error())) {
      return core::fail("E-AP-34081: Engine antwortet " + std::to_string(ef->Status) + " auf logs: " + ef->Meldung);
    }
    if (!opened) {
      return core::fail(core::wrap(st.error(), "E-AP-34081: Logs nicht lesbar"));
    }
    return core::fail(core::wrap(st.error(), "E-AP-34081: Log-Strom unlesbar"));
  }
  LogBlock b;
  b.containerId = containerId;
  b.tty = tty;
  b.tail = tail;
  while (bytes > kLogBudget && !zeilen.empty()) {
    bytes -= static_cast<int64_t>(zeilen.front().m.size()) + 1;
    zeilen.pop_front();
    truncated = true;
  }
  b.lines.assign(std::make_move_iterator(zeilen.begin()), std::make_move_iterator(zeilen.end()));
  b.truncated = truncated;
  b.bytes = bytes;
  return b;
}

namespace {

// What the demultiplexer hands the session task, and how the platform side ended.
struct Uebergabe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<LogZeile> queue;
  std::optional<core::Status> ergebnis;
  bool geschlossen = false;  // the platform closed the stream connection
};

}  // namespace

std::string folgeLogs(const core::Context& ctx, const Engine& engine, const StromVerbinder& verbinder,
                      const std::string& sessionId, const std::string& containerId, int tail, bool tty) {
  auto c = core::with_cancel(ctx);
  auto conn = verbinder(c, sessionId);
  if (!conn) {
    c.cancel();
    return "verbindung: " + conn.error().text();
  }
  std::shared_ptr<StromVerbindung> verb = std::move(*conn);
  auto strom_ctx = core::with_cancel(c);  // ends the log read when the platform goes away
  Uebergabe u;
  auto wecken = strom_ctx.on_cancel([&u] {
    std::lock_guard lk(u.mu);
    u.cv.notify_all();
  });

  // The reader drains the connection until it ends, also past our own end, so that the close
  // handshake there can finish; only then, or after its time, is it cancelled.
  core::Context lesen = core::with_cancel(core::Context::background());
  std::thread leser([&] {
    std::string m;
    while (verb->ReadMessage(lesen, m)) {
    }
    {
      std::lock_guard lk(u.mu);
      u.geschlossen = true;
    }
    u.cv.notify_all();
    strom_ctx.cancel();
  });
  std::thread demuxer([&] {
    auto st = demux(strom_ctx, engine, logsPfad(containerId, tail, true), tty, SIZE_MAX, [&](LogZeile z) {
      std::unique_lock lk(u.mu);
      // A full queue slows the log read instead of growing memory.
      u.cv.wait(lk, [&] { return u.queue.size() < kZeilenQueue || strom_ctx.done(); });
      if (strom_ctx.done()) return false;
      u.queue.push_back(std::move(z));
      // The sender acts on a full message or on its tick: a wake per line only costs system calls.
      if (u.queue.size() >= kZeilenProNachricht) u.cv.notify_all();
      return true;
    });
    {
      std::lock_guard lk(u.mu);
      u.ergebnis = std::move(st);
    }
    u.cv.notify_all();
  });

  std::mutex send_mu;
  auto senden = [&](const core::ojson& msg) -> core::Status {
    std::lock_guard lk(send_mu);
    verb->SetWriteDeadline(std::chrono::steady_clock::now() + kSchreibFrist);
    return verb->WriteMessage(1, core::dump(msg));
  };
  auto sendeZeilen = [&](std::vector<LogZeile>& batch) -> core::Status {
    core::Status st;
    for (size_t i = 0; i < batch.size() && st; i += kZeilenProNachricht) {
      core::ojson lines = core::ojson::array();
      for (size_t k = i; k < std::min(batch.size(), i + kZeilenProNachricht); ++k) lines.push_back(batch[k]);
      st = senden(core::ojson{{"type", "lines"}, {"lines", std::move(lines)}});
    }
    batch.clear();
    return st;
  };
  auto ende = [&](const std::string& grund) {
    (void)senden(core::ojson{{"type", "end"}, {"reason", grund}});
    return grund;
  };

  auto grund = [&]() -> std::string {
    std::vector<LogZeile> batch;
    auto tick = std::chrono::steady_clock::now() + kFlushPeriode;
    for (;;) {
      std::optional<core::Status> ergebnis;
      bool geschlossen = false, faellig = false;
      {
        std::unique_lock lk(u.mu);
        u.cv.wait_until(lk, tick, [&] {
          return u.queue.size() >= kZeilenProNachricht || u.ergebnis || u.geschlossen || c.done();
        });
        faellig = std::chrono::steady_clock::now() >= tick;
        geschlossen = u.geschlossen;
        if (!geschlossen && (c.done() || u.ergebnis)) {
          for (auto& z : u.queue) batch.push_back(std::move(z));
          u.queue.clear();
          ergebnis = u.ergebnis;
        } else if (u.queue.size() >= kZeilenProNachricht || faellig) {
          while (!u.queue.empty() && batch.size() < kZeilenProNachricht) {
            batch.push_back(std::move(u.queue.front()));
            u.queue.pop_front();
          }
          u.cv.notify_all();
        }
      }
      if (geschlossen) return "server_geschlossen";
      if (ctx.done() || (c.done() && !ergebnis)) {
        (void)sendeZeilen(batch);
        auto err = ctx.err();
        return ende(err && err->own_kind() == core::ErrorKind::deadline_exceeded ? "frist" : "abgebrochen");
      }
      if (ergebnis) {
        (void)sendeZeilen(batch);
        const core::Status& st = *ergebnis;
        if (st || is<UnerwartetesEnde>(st.error()) || c.done()) return ende("container_beendet");
        return ende("fehler: " + st.error().text());
      }
      if (batch.size() >= kZeilenProNachricht || (faellig && !batch.empty())) {
        if (auto st = sendeZeilen(batch); !st) return "senden: " + st.error().text();
      }
      if (faellig) tick = std::chrono::steady_clock::now() + kFlushPeriode;
    }
  }();

  c.cancel();
  if (grund != "server_geschlossen") {
    auto bis = std::chrono::steady_clock::now() + kAbschiedFrist;
    if (verb->Verabschieden(bis)) {
      std::unique_lock lk(u.mu);
      u.cv.wait_until(lk, bis, [&] { return u.geschlossen; });
    }
  }
  lesen.cancel();
  verb->Close();
  leser.join();
  demuxer.join();
  return grund;
}

}  // namespace tlx::modules::docker
