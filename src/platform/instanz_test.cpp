#include "platform/instanz.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "core/file.h"

using namespace tlx;
using namespace std::chrono_literals;
using platform::Sperrzustand;

namespace {

class Verzeichnis {
 public:
  Verzeichnis() {
    pfad_ = std::filesystem::temp_directory_path() / ("tlx-instanz-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(pfad_);
  }
  ~Verzeichnis() { std::filesystem::remove_all(pfad_); }
  std::string datei(const std::string& name) const { return (pfad_ / name).string(); }

 private:
  std::filesystem::path pfad_;
};

TEST(Instanzsperre, OneHolderAtATimeAndTheTestTakesNothing) {
  Verzeichnis dir;
  const std::string pfad = dir.datei(platform::kSperrDatei);
  EXPECT_EQ(platform::InstanzPruefen(pfad).zustand, Sperrzustand::frei);  // no file yet

  auto erste = platform::InstanzSperren(pfad, 0ms);
  ASSERT_TRUE(erste) << erste.error().text();
  auto test = platform::InstanzPruefen(pfad);
  EXPECT_EQ(test.zustand, Sperrzustand::gehalten);
  ASSERT_TRUE(test.halter);
  EXPECT_EQ(*test.halter, platform::EigenerProzess());
  // Testing again and again leaves the holder in place.
  EXPECT_EQ(platform::InstanzPruefen(pfad).zustand, Sperrzustand::gehalten);

  auto zweite = platform::InstanzSperren(pfad, 0ms);
  ASSERT_FALSE(zweite);
  auto* belegt = core::as<platform::SperreBelegt>(zweite.error());
  ASSERT_NE(belegt, nullptr) << zweite.error().text();
  ASSERT_TRUE(belegt->halter);
  EXPECT_EQ(belegt->halter->pid, platform::EigenerProzess().pid);
  EXPECT_NE(zweite.error().text().find("laeuft bereits ein Agent (PID " + std::to_string(belegt->halter->pid) + ")"),
            std::string::npos)
      << zweite.error().text();
  // The refused attempt left the holder's identity in the file.
  EXPECT_EQ(platform::InstanzPruefen(pfad).halter, test.halter);

  erste->reset();
  EXPECT_EQ(platform::InstanzPruefen(pfad).zustand, Sperrzustand::frei);
  EXPECT_TRUE(platform::InstanzSperren(pfad, 0ms));
}

TEST(Instanzsperre, ASuccessorWaitsForItsPredecessor) {
  Verzeichnis dir;
  const std::string pfad = dir.datei(platform::kSperrDatei);
  auto vorgaenger = platform::InstanzSperren(pfad, 0ms);
  ASSERT_TRUE(vorgaenger);
  std::thread ende([&] {
    std::this_thread::sleep_for(1500ms);
    vorgaenger->reset();
  });
  auto nachfolger = platform::InstanzSperren(pfad, 20s);
  ende.join();
  EXPECT_TRUE(nachfolger) << nachfolger.error().text();
}

#ifndef _WIN32
TEST(Instanzsperre, TheFileIsTheOwnersAlone) {
  // Whoever may open the file may lock it, and so keep the agent from starting.
  Verzeichnis dir;
  const std::string pfad = dir.datei(platform::kSperrDatei);
  ASSERT_TRUE(core::write_file(pfad, "", 0644));
  auto sperre = platform::InstanzSperren(pfad, 0ms);
  ASSERT_TRUE(sperre);
  EXPECT_EQ(core::file_mode(pfad).value_or(0) & 0777, 0600u);
}
#endif

TEST(Instanzsperre, ProcessIdentity) {
  auto ich = platform::EigenerProzess();
  EXPECT_GT(ich.pid, 0);
  EXPECT_NE(ich.start, 0u);
  EXPECT_EQ(platform::ProzessStart(ich.pid), ich.start);
  EXPECT_EQ(platform::KennungLesen(platform::KennungText(ich)), ich);

  struct Fall {
    const char* text;
    bool gueltig;
  } faelle[] = {{"12 34\n", true}, {"  12 34 ", true}, {"", false},     {"12", false},
                {"x 34", false},   {"12 3x", false},   {"-5 3", false}, {"0 3", false}, {"1 2 3", false}};
  for (const auto& f : faelle) EXPECT_EQ(platform::KennungLesen(f.text).has_value(), f.gueltig) << f.text;
}

}  // namespace
