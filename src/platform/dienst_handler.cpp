#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/task.h"
#include "logger/logger.h"
#include "platform/service.h"

namespace tlx::platform {

namespace {

constexpr const char* kGrundStop = "stop mit Freigabe";
constexpr const char* kGrundHerunterfahren = "herunterfahren";
constexpr const char* kGrundPasswort = "beenden auf Anforderung (Passwort)";

using steady = std::chrono::steady_clock;

struct Ereignis {
  enum Art { Steuerung, StoppAnforderung, Aenderung } art;
  platform::Steuerung steuerung = platform::Steuerung::Andere;
};

// Lets one loop wait for several sources: each source's task pushes, the handler pops.
class Warteschlange {
 public:
  void push(Ereignis e) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(e);
    }
    cv_.notify_one();
  }

  // The oldest event; nullopt when the deadline passes or ctx ends first.
  std::optional<Ereignis> pop(const core::Context& ctx, steady::time_point bis) {
    auto reg = ctx.on_cancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, bis, [&] { return !q_.empty() || ctx.done(); });
    if (q_.empty() || ctx.done()) return std::nullopt;
    Ereignis e = q_.front();
    q_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Ereignis> q_;
};

}  // namespace

Angenommen angenommen(const Freigabequelle& quelle) { return Angenommen{.stop = quelle.Freigegeben()}; }

int DienstHandler(const core::Context& ctx, DienstProgramm& prog, Freigabequelle& quelle, Steuerquelle& steuer,
                  Statusmelder& melder, steady::duration takt) {
  constexpr Angenommen keine{.stop = false, .shutdown = false};
  melder.Melden(Dienststatus::StartAusstehend, keine);
  if (auto st = prog.Start(); !st) {
    logger::error("dienst: Start fehlgeschlagen", {{"error", st.error()}});
    return kExitStartFehler;
  }
  Angenommen zuletzt;
  auto laeuft = [&] {
    // The setting read first: a later one is confirmed by its own change notification.
    uint64_t stand = quelle.Stand();
    zuletzt = angenommen(quelle);
    if (melder.Melden(Dienststatus::Laeuft, zuletzt)) quelle.Uebernommen(stand);
  };
  laeuft();

  std::optional<std::string> grund;
  {
    Warteschlange q;
    core::Context warten = core::with_cancel(ctx);
    core::Task steuer_task("dienst-steuer", [&] {
      while (auto s = steuer.Warten(warten)) q.push({Ereignis::Steuerung, *s});
    });
    core::Task stopp_task("dienst-stopp", [&] {
      if (quelle.StoppAnforderung().wait(warten)) q.push({Ereignis::StoppAnforderung});
    });
    core::Task aenderung_task("dienst-aenderung", [&] {
      while (quelle.Aenderungen().wait(warten)) q.push({Ereignis::Aenderung});
    });

    auto naechster_takt = steady::now() + takt;
    while (!grund && !warten.done()) {
      auto e = q.pop(warten, naechster_takt);
      if (warten.done()) break;
      if (!e) {
        // Missed ticks are dropped, as with a ticker.
        naechster_takt += takt;
        if (auto jetzt = steady::now(); naechster_takt <= jetzt) naechster_takt = jetzt + takt;
        laeuft();
        continue;
      }
      switch (e->art) {
        case Ereignis::StoppAnforderung:
          grund = kGrundPasswort;
          break;
        case Ereignis::Aenderung:
          laeuft();
          break;
        case Ereignis::Steuerung:
          switch (e->steuerung) {
            case Steuerung::Stop:
              if (quelle.Freigegeben()) {
                grund = kGrundStop;
              } else {
                logger::warn("dienst: Stop ohne Freigabe abgewiesen");
                laeuft();
              }
              break;
            case Steuerung::Shutdown:
              grund = kGrundHerunterfahren;
              break;
            case Steuerung::Interrogate:
              melder.Melden(Dienststatus::Laeuft, zuletzt);
              break;
            case Steuerung::Andere:
              break;
          }
          break;
      }
    }
    warten.cancel();
  }  // the tasks are joined here, before the program is stopped

  melder.Melden(Dienststatus::StopAusstehend, keine);
  if (grund) prog.VorBeenden(*grund);
  return prog.Stop() ? 0 : kExitStopFehler;
}

}  // namespace tlx::platform
