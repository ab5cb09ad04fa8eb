#include "machineid/machineid.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/file.h"

using namespace tlx;
namespace fs = std::filesystem;

namespace {
constexpr const char* kUUID = "4C4C4544-0042-3510-8052-B4C04F564433";
constexpr const char* kSerial = "CN1374074A00XY";
}  // namespace

class MachineIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tlx-machineid-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    src = {(dir / "product_uuid").string(), (dir / "board_serial").string(), (dir / "machine-id").string()};
  }
  void TearDown() override { fs::remove_all(dir); }
  void put(const std::string& path, const std::string& text) { ASSERT_TRUE(core::write_file(path, text, 0644)); }
  fs::path dir;
  machineid::Sources src;
};

TEST(MachineID, KnownAnswers) {
  // SHA-256("<uuid>|<serial>"), upper case, first 16 digits.
  EXPECT_EQ(machineid::FromValues(kUUID, kSerial), "AF98-6849-F2CE-8E32");
  EXPECT_EQ(machineid::FromValues(kUUID, ""), "887F-CB17-70CF-B8A9");
}

// wmic's "/value" output as a pipe receives it on Windows (UTF-16LE with its byte-order mark,
// "\r\r\n" line ends), as plain text, and Wine's table that has no "/value" line.
TEST(MachineID, WmicValueReadsWideAndPlainOutput) {
  auto wide = [](std::string_view ascii, bool bom) {
    std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  std::string windows = std::string("\r\r\n\r\r\nUUID=") + kUUID + "\r\r\n\r\r\n\r\r\n";
  struct Fall {
    std::string name, output, property;
    std::optional<std::string> value;
  } faelle[] = {
      {"UTF-16 with BOM", wide(windows, true), "UUID", kUUID},
      {"UTF-16 without BOM", wide(windows, false), "UUID", kUUID},
      {"plain, name in other case", std::string("\nSerialNumber=  ") + kSerial + "  \n", "serialnumber", kSerial},
      {"Wine's table", wide("SerialNumber\r\nNone  \r\n", true), "serialnumber", std::nullopt},
      {"nothing", "", "UUID", std::nullopt},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    auto v = machineid::WmicValue(f.output, f.property);
    if (f.value) {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, *f.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), "property " + f.property + " not found");
    }
  }
}

TEST_F(MachineIDTest, DerivedFromTrimmedUUIDAndSerial) {
  put(src.product_uuid, std::string(kUUID) + "\n");
  put(src.board_serial, std::string("  ") + kSerial + " \n");
  put(src.machine_id, "ignored-while-dmi-has-values\n");
  auto id = machineid::Get(src);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "AF98-6849-F2CE-8E32");
  // Cloned machines with the same values share the identifier; every call reads afresh.
  EXPECT_EQ(*machineid::Get(src), *id);

  fs::remove(src.board_serial);
  auto without_serial = machineid::Get(src);
  ASSERT_TRUE(without_serial);
  EXPECT_EQ(*without_serial, "887F-CB17-70CF-B8A9");
  EXPECT_NE(*without_serial, *id);
}

TEST_F(MachineIDTest, FallsBackToMachineIDFile) {
  put(src.product_uuid, "\n");
  put(src.machine_id, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  auto id = machineid::Get(src);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "4DE8-02E3-0F33-6928");
}

TEST_F(MachineIDTest, NothingReadableIsAnError) {
  put(src.machine_id, "  \n");
  auto id = machineid::Get(src);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(),
            "machine identifier: WMI lieferte weder UUID noch BaseBoard-Serial (weder ueber wmic noch ueber CIM)");
}

// The DMI files are root's: an unprivileged process must not quietly derive another identifier
// from machine-id than the service would.
TEST_F(MachineIDTest, UnreadableDMIIsAnErrorNotAFallback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to another user";
  put(src.product_uuid, std::string(kUUID) + "\n");
  put(src.machine_id, "os-machine-id\n");
  ASSERT_EQ(::chmod(src.product_uuid.c_str(), 0400), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto id = machineid::Get(src);
    bool ok = !id && core::is(id.error(), core::ErrorKind::permission) &&
              id.error().text().find("Root-Rechten") != std::string::npos;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Root reads the same files fine.
  EXPECT_TRUE(machineid::Get(src));
}
