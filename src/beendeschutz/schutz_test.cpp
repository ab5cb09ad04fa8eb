#include "beendeschutz/schutz.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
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
