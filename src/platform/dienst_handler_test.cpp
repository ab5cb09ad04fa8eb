#include <gtest/gtest.h>

#include "platform/dienst_fakes_test.h"
#include "support/log_capture.h"

using namespace tlx;
using namespace std::chrono_literals;
using namespace tlx::platform::testing;
using platform::Angenommen;
using platform::Dienststatus;
using platform::Steuerung;

namespace {

constexpr Angenommen kNurShutdown{.stop = false, .shutdown = true};
constexpr Angenommen kStopUndShutdown{.stop = true, .shutdown = true};
constexpr Angenommen kKeine{.stop = false, .shutdown = false};

class FakeSteuer : public platform::Steuerquelle {
 public:
  void Senden(Steuerung s) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(s);
    }
    cv_.notify_all();
  }
  std::optional<Steuerung> Warten(const core::Context& ctx) override {
    auto reg = ctx.on_cancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    ++wartende_;
    cv_.wait(lk, [&] { return !q_.empty() || ctx.done(); });
    --wartende_;
    if (ctx.done()) return std::nullopt;
    auto s = q_.front();
    q_.pop_front();
    return s;
  }
  int Wartende() {
    std::lock_guard lk(mu_);
    return wartende_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Steuerung> q_;
  int wartende_ = 0;
};

struct Meldung {
  Dienststatus status;
  Angenommen angenommen;
  bool operator==(const Meldung&) const = default;
};

class FakeMelder : public platform::Statusmelder {
 public:
  std::atomic<bool> folgt{true};  // the service manager takes the reported state

  bool Melden(Dienststatus status, Angenommen angenommen) override {
    {
      std::lock_guard lk(mu_);
      meldungen_.push_back({status, angenommen});
    }
    cv_.notify_all();
    return folgt;
  }
  std::vector<Meldung> Meldungen() {
    std::lock_guard lk(mu_);
    return meldungen_;
  }
  // Waits until there are at least n reports and the n-th is m.
  bool Warte(size_t n, Meldung m) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kGeduld, [&] { return meldungen_.size() >= n; });
    return meldungen_.size() >= n && meldungen_[n - 1] == m;
  }
  // Waits for a report of m after the first `ab` ones.
  bool WarteNach(size_t ab, Meldung m) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kGeduld, [&] {
      return std::find(meldungen_.begin() + std::min(ab, meldungen_.size()), meldungen_.end(), m) != meldungen_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Meldung> meldungen_;
};

struct Umgebung {
  FakeProgramm prog;
  FakeQuelle quelle;
  FakeSteuer steuer;
  FakeMelder melder;

  Lauf Starten(std::chrono::steady_clock::duration takt = 1h) {
    return Lauf([this, takt](const core::Context& ctx) {
      return platform::DienstHandler(ctx, prog, quelle, steuer, melder, takt);
    });
  }
};

const Meldung kStartAusstehend{Dienststatus::StartAusstehend, kKeine};
const Meldung kStopAusstehend{Dienststatus::StopAusstehend, kKeine};

}  // namespace

TEST(DienstHandler, EndingsAndTheirReasons) {
  struct Fall {
    const char* name;
    bool frei;
    bool stop_fehler;
    std::function<void(Umgebung&, Lauf&)> ausloesen;
    std::vector<std::string> aufrufe;
    int exit_code;
  } faelle[] = {
      {"stop im Fenster", true, false, [](Umgebung& u, Lauf&) { u.steuer.Senden(Steuerung::Stop); },
       {"Start", "VorBeenden stop mit Freigabe", "Stop"}, 0},
      {"shutdown ohne Fenster", false, false, [](Umgebung& u, Lauf&) { u.steuer.Senden(Steuerung::Shutdown); },
       {"Start", "VorBeenden herunterfahren", "Stop"}, 0},
      {"shutdown im Fenster", true, false, [](Umgebung& u, Lauf&) { u.steuer.Senden(Steuerung::Shutdown); },
       {"Start", "VorBeenden herunterfahren", "Stop"}, 0},
      {"stop-anforderung", false, false, [](Umgebung& u, Lauf&) { u.quelle.stopp.notify(); },
       {"Start", "VorBeenden beenden auf Anforderung (Passwort)", "Stop"}, 0},
      {"stop scheitert", true, true, [](Umgebung& u, Lauf&) { u.steuer.Senden(Steuerung::Stop); },
       {"Start", "VorBeenden stop mit Freigabe", "Stop"}, 2},
      {"kontext endet", false, false, [](Umgebung&, Lauf& l) { l.cancel(); }, {"Start", "Stop"}, 0},
  };
  for (auto& f : faelle) {
    SCOPED_TRACE(f.name);
    size_t threads_vorher = thread_basis();
    Umgebung u;
    u.quelle.frei = f.frei;
    u.prog.stop_fehler = f.stop_fehler;
    Lauf lauf = u.Starten();
    ASSERT_TRUE(u.melder.Warte(2, {Dienststatus::Laeuft, f.frei ? kStopUndShutdown : kNurShutdown}));
    f.ausloesen(u, lauf);
    EXPECT_EQ(lauf.Ende(), f.exit_code);
    EXPECT_EQ(u.prog.Aufrufe(), f.aufrufe);
    auto m = u.melder.Meldungen();
    EXPECT_EQ(m.front(), kStartAusstehend);
    EXPECT_EQ(m.back(), kStopAusstehend);
    EXPECT_EQ(u.steuer.Wartende(), 0);
    EXPECT_TRUE(threads_zurueck(threads_vorher));
  }
}

TEST(DienstHandler, StopIsRefusedUntilTheWindowOpens) {
  testsupport::LogCapture logs;
  Umgebung u;
  Lauf lauf = u.Starten();
  ASSERT_TRUE(u.melder.Warte(2, {Dienststatus::Laeuft, kNurShutdown}));

  u.steuer.Senden(Steuerung::Stop);
  ASSERT_TRUE(u.melder.Warte(3, {Dienststatus::Laeuft, kNurShutdown}));
  auto warn = logs->find("dienst: Stop ohne Freigabe abgewiesen");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, logger::Level::Warn);

  // Interrogate repeats the last report; other controls are ignored.
  u.steuer.Senden(Steuerung::Andere);
  u.steuer.Senden(Steuerung::Interrogate);
  ASSERT_TRUE(u.melder.Warte(4, {Dienststatus::Laeuft, kNurShutdown}));

  u.quelle.frei = true;
  u.quelle.aenderung.notify();
  ASSERT_TRUE(u.melder.Warte(5, {Dienststatus::Laeuft, kStopUndShutdown}));
  EXPECT_TRUE(lauf.Laeuft());
  EXPECT_EQ(u.prog.Aufrufe(), std::vector<std::string>{"Start"});

  u.steuer.Senden(Steuerung::Stop);
  EXPECT_EQ(lauf.Ende(), 0);
  EXPECT_EQ(u.prog.Aufrufe(), (std::vector<std::string>{"Start", "VorBeenden stop mit Freigabe", "Stop"}));
  EXPECT_EQ(u.melder.Meldungen().size(), 6u);
}

TEST(DienstHandler, ClosingWindowIsWithdrawnAtTheNextTick) {
  Umgebung u;
  u.quelle.frei = true;
  Lauf lauf = u.Starten(50ms);
  ASSERT_TRUE(u.melder.Warte(2, {Dienststatus::Laeuft, kStopUndShutdown}));
  // The window runs out: no change notification, only the clock.
  u.quelle.frei = false;
  EXPECT_TRUE(u.melder.WarteNach(2, {Dienststatus::Laeuft, kNurShutdown}));
  // From now on a stop is refused again.
  u.steuer.Senden(Steuerung::Stop);
  u.steuer.Senden(Steuerung::Shutdown);
  EXPECT_EQ(lauf.Ende(), 0);
  EXPECT_EQ(u.prog.Aufrufe(), (std::vector<std::string>{"Start", "VorBeenden herunterfahren", "Stop"}));
}

TEST(DienstHandler, FailedStartEndsWithExitOneAndNoStop) {
  testsupport::LogCapture logs;
  size_t threads_vorher = thread_basis();
  Umgebung u;
  u.prog.start_fehler = true;
  Lauf lauf = u.Starten();
  EXPECT_EQ(lauf.Ende(), 1);
  EXPECT_EQ(u.prog.Aufrufe(), std::vector<std::string>{"Start"});
  EXPECT_EQ(u.melder.Meldungen(), std::vector<Meldung>{kStartAusstehend});
  auto err = logs->find("dienst: Start fehlgeschlagen");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->level, logger::Level::Error);
  EXPECT_EQ(testsupport::attr_text(*err, "error"), "kein Speicher");
  EXPECT_TRUE(threads_zurueck(threads_vorher));
}

TEST(DienstHandler, PendingStopRequestEndsAtOnce) {
  Umgebung u;
  u.quelle.stopp.notify();  // asked for while start-up was still running
  Lauf lauf = u.Starten();
  EXPECT_EQ(lauf.Ende(), 0);
  EXPECT_EQ(u.prog.Aufrufe(),
            (std::vector<std::string>{"Start", "VorBeenden beenden auf Anforderung (Passwort)", "Stop"}));
}

TEST(DienstHandler, ConfirmsAWindowOnlyOnceTheServiceManagerFollows) {
  Umgebung u;
  u.melder.folgt = false;
  Lauf lauf = u.Starten();
  ASSERT_TRUE(u.melder.Warte(2, {Dienststatus::Laeuft, kNurShutdown}));

  u.quelle.stand = 1;
  u.quelle.frei = true;
  u.quelle.aenderung.notify();
  ASSERT_TRUE(u.melder.Warte(3, {Dienststatus::Laeuft, kStopUndShutdown}));
  EXPECT_EQ(u.quelle.uebernommen.load(), 0u);  // applying failed: the release is not reported as done

  u.melder.folgt = true;
  u.quelle.stand = 2;
  u.quelle.aenderung.notify();
  ASSERT_TRUE(u.melder.Warte(4, {Dienststatus::Laeuft, kStopUndShutdown}));
  auto bis = std::chrono::steady_clock::now() + kGeduld;
  while (u.quelle.uebernommen.load() != 2u && std::chrono::steady_clock::now() < bis) std::this_thread::yield();
  EXPECT_EQ(u.quelle.uebernommen.load(), 2u);
  lauf.cancel();
  EXPECT_EQ(lauf.Ende(), 0);
}
