#include "beendeschutz/schutz.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "support/bcrypt.h"

using namespace tlx;
using namespace std::chrono_literals;
using beendeschutz::Schutz;

namespace {
// A real bcrypt hash of pw at the lowest cost, so tests stay quick.
bool locked(const core::Status& st) { return !st && core::is<beendeschutz::InputLocked>(st.error()); }
}  // namespace

TEST(Bcrypt, KnownVectorAndMalformedHashes) {
  EXPECT_TRUE(beendeschutz::BcryptPasst("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_FALSE(beendeschutz::BcryptPasst("U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  struct Case {
    std::string hash;
    bool is_hash;
  } cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", true},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe", false},    // 59 characters
      {"$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", false},   // wrong prefix
      {"$1$abc$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeWW", false},  // 60 chars, md5-crypt
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(beendeschutz::IstHash(c.hash), c.is_hash) << c.hash;
  // A hash of the right shape whose cost is garbage never matches.
  EXPECT_FALSE(beendeschutz::BcryptPasst("", "$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

TEST(Schutz, WrongPasswordsLockAfterFive) {
  core::ManualClock clock;
  Schutz s(testsupport::bcrypt_of("richtig"), clock);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.Pruefen("falsch").error().text(), "falsches Passwort");
  EXPECT_TRUE(s.Pruefen("richtig"));  // counter back at 0
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.Pruefen("falsch").error().text(), "falsches Passwort");
  auto fifth = s.Pruefen("falsch");
  EXPECT_TRUE(locked(fifth));
  EXPECT_EQ(fifth.error().text(), "zu viele Fehlversuche, Eingabe vorerst gesperrt");
  clock.advance(14min + 59s);
  EXPECT_TRUE(locked(s.Pruefen("richtig")));
  EXPECT_FALSE(s.Freigeben("richtig", 10min));
  clock.advance(1s);
  EXPECT_TRUE(s.Pruefen("richtig"));
}

TEST(Schutz, WindowOpensClosesAndSignals) {
  core::ManualClock clock;
  Schutz s(testsupport::bcrypt_of("pw"), clock);
  EXPECT_FALSE(s.Freigegeben());
  EXPECT_FALSE(s.FreigabeBis());
  auto bis = s.Freigeben("pw", beendeschutz::kFreigabeDauer);
  ASSERT_TRUE(bis);
  EXPECT_EQ(*bis, clock.now() + 10min);
  EXPECT_TRUE(s.Freigegeben());
  EXPECT_EQ(s.FreigabeBis(), std::optional(*bis));
  s.FreigabeIntern(2min);  // a shorter setting shortens the window
  EXPECT_EQ(s.FreigabeBis(), std::optional(clock.now() + 2min));
  // Two changes leave one pending notification; no stop was requested.
  EXPECT_TRUE(s.Aenderungen().try_take());
  EXPECT_FALSE(s.Aenderungen().try_take());
  EXPECT_FALSE(s.StoppAnforderung().try_take());
  clock.advance(2min);
  EXPECT_FALSE(s.Freigegeben());
  EXPECT_FALSE(s.FreigabeBis());

  EXPECT_FALSE(s.StoppAnfordern("nein"));
  EXPECT_FALSE(s.StoppAnforderung().try_take());
  EXPECT_TRUE(s.StoppAnfordern("pw"));
  EXPECT_TRUE(s.StoppAnforderung().try_take());
  EXPECT_TRUE(s.Freigegeben());
}

TEST(Schutz, WithoutHashNothingOpensAndHashFormIsChecked) {
  core::ManualClock clock;
  Schutz s("", clock);
  EXPECT_FALSE(s.HatPasswort());
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s.Pruefen("x").error().text(), "agent hat noch kein Beenden-Passwort");
  EXPECT_FALSE(s.Freigeben("x", 10min));
  EXPECT_FALSE(s.Freigegeben());
  EXPECT_EQ(s.HashSetzen("$2a$10$tooshort").error().text(), "kein bcrypt-Hash");
  EXPECT_FALSE(s.HatPasswort());
  std::string h = testsupport::bcrypt_of("neu");
  ASSERT_TRUE(s.HashSetzen(h));
  EXPECT_FALSE(s.Aenderungen().try_take());  // a new hash is no window change
  EXPECT_EQ(s.HashSetzen(std::string(60, 'x')).error().text(), "kein bcrypt-Hash");
  EXPECT_TRUE(s.Pruefen("neu"));  // old hash kept after the refused one
}

TEST(Schutz, ParallelGuessesCannotOutrunTheLock) {
  core::ManualClock clock;
  Schutz s(testsupport::bcrypt_of("geheim"), clock);
  std::atomic<int> wrong{0}, lock{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto st = s.Pruefen("rate" + std::to_string(i));
        // A guess that meets another check is not judged; it comes back at once to be asked again.
        while (!st && core::is<beendeschutz::Beschaeftigt>(st.error())) st = s.Pruefen("rate" + std::to_string(i));
        if (locked(st)) ++lock; else ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 4);  // only four wrong answers before the lock, whatever the interleaving
  EXPECT_EQ(lock.load(), 36);
  EXPECT_TRUE(locked(s.Pruefen("geheim")));
}

TEST(Schutz, WallClockStepsMoveNeitherWindowNorLock) {
  core::ManualClock clock;
  Schutz s(testsupport::bcrypt_of("pw"), clock);
  ASSERT_TRUE(s.Freigeben("pw", 10min));
  clock.set(clock.now() - 1h);  // stepped back: the window must not last an hour longer
  clock.advance(10min);
  EXPECT_FALSE(s.Freigegeben());
  EXPECT_FALSE(s.FreigabeBis());

  ASSERT_TRUE(s.Freigeben("pw", 10min));
  clock.advance(4min);
  clock.set(clock.now() + 1h);  // stepped forward: six minutes are still left
  EXPECT_TRUE(s.Freigegeben());
  EXPECT_EQ(s.FreigabeBis(), std::optional(clock.now() + 6min));  // shown in the new wall time

  for (int i = 0; i < 5; ++i) (void)s.Pruefen("falsch");
  clock.set(clock.now() + 2h);  // a forward step must not end the lock early
  EXPECT_TRUE(locked(s.Pruefen("pw")));
  clock.set(clock.now() - 3h);
  clock.advance(15min);
  EXPECT_TRUE(s.Pruefen("pw"));
}

TEST(Schutz, HashesTooCostlyToCheckAreRefused) {
  core::ManualClock clock;
  Schutz s(testsupport::bcrypt_of("alt"), clock);
  const std::string salz_und_hash(53, 'C');
  struct Fall {
    std::string hash;
    std::string fehler;  // empty: taken
  } faelle[] = {
      {"$2b$31$" + salz_und_hash, "bcrypt-Kosten 31 zu hoch (hoechstens 13, sonst dauert jede Passwortpruefung zu lange)"},
      {"$2b$18$" + salz_und_hash, "bcrypt-Kosten 18 zu hoch (hoechstens 13, sonst dauert jede Passwortpruefung zu lange)"},
      {"$2a$14$" + salz_und_hash, "bcrypt-Kosten 14 zu hoch (hoechstens 13, sonst dauert jede Passwortpruefung zu lange)"},
      {"$2b$1x$" + salz_und_hash, "kein bcrypt-Hash"},
      {"$2y$13$" + salz_und_hash, ""},
  };
  for (const auto& f : faelle) {
    auto st = s.HashSetzen(f.hash);
    EXPECT_EQ(st ? "" : st.error().text(), f.fehler) << f.hash;
    if (!st) {
      EXPECT_TRUE(s.Pruefen("alt")) << "the old hash stays after " << f.hash;
    }
  }
  // One stored before the bound is never computed (cost 31 would take days) and never counts.
  Schutz gespeichert("$2b$31$" + salz_und_hash, clock);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(gespeichert.Pruefen("x").error().text(),
              "bcrypt-Kosten 31 zu hoch (hoechstens 13, sonst dauert jede Passwortpruefung zu lange)");
  }
  EXPECT_FALSE(beendeschutz::BcryptPasst("x", "$2b$31$" + salz_und_hash));
}

TEST(Schutz, ChecksNeverWaitForEachOtherAndNothingWaitsForAStalledOne) {
  core::ManualClock clock;
  Schutz s(testsupport::bcrypt_of("richtig"), clock);
  std::promise<void> weiter;
  std::shared_future<void> los = weiter.get_future().share();
  s.vergleich = [los](std::string_view pw, std::string_view hash) {
    los.wait();
    return beendeschutz::BcryptPasst(pw, hash);
  };
  std::optional<core::Status> erste;
  std::thread pruefung([&] { erste = s.Pruefen("richtig"); });
  while (!s.PruefungLaeuft()) std::this_thread::yield();

  // Meanwhile: a second check is answered at once, and the state stays readable and writable.
  for (int i = 0; i < 6; ++i) {
    auto zweite = s.Pruefen("falsch");
    ASSERT_FALSE(zweite);
    EXPECT_TRUE(core::is<beendeschutz::Beschaeftigt>(zweite.error()));
    EXPECT_EQ(zweite.error().text(), beendeschutz::kBeschaeftigt);
  }
  EXPECT_FALSE(s.Freigegeben());
  s.FreigabeIntern(2min);
  EXPECT_TRUE(s.Freigegeben());
  ASSERT_TRUE(s.HashSetzen(testsupport::bcrypt_of("neu")));
  EXPECT_TRUE(s.PruefungLaeuft());

  weiter.set_value();
  pruefung.join();
  // Checked against a hash that was replaced meanwhile: no verdict, nothing counted.
  ASSERT_TRUE(erste && !*erste);
  EXPECT_TRUE(core::is<beendeschutz::Beschaeftigt>(erste->error()));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.Pruefen("falsch").error().text(), "falsches Passwort");
  EXPECT_TRUE(s.Pruefen("neu"));
}
