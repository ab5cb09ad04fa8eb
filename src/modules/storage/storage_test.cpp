#include "modules/storage/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/file.h"
#include "module/registry.h"
#include "support/log_capture.h"

using namespace tlx;
namespace fs = std::filesystem;

namespace {

const std::string kPass = "box-s3cret-pass";

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("tlx-storage-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(base);
    fs::create_directories(base);
    reg.Register(st);
  }
  void TearDown() override { fs::remove_all(base); }
  core::Result<core::ojson> exec(const std::string& name) {
    return reg.ExecuteCommand(ctx, core::dump(core::json{{"module", "storage"}, {"command", {{"name", name}}}}));
  }
  // No record, attribute or result ever shows the box's password.
  void expect_no_password(const std::string& seen) {
    EXPECT_EQ(seen.find(kPass), std::string::npos) << seen;
    for (const auto& r : logs->records()) {
      std::string line = r.msg;
      for (const auto& a : r.attrs) line += " " + a.value.text();
      EXPECT_EQ(line.find(kPass), std::string::npos) << line;
    }
  }

  static inline int counter = 0;
  fs::path base;
  std::shared_ptr<modules::storage::StorageModule> st = modules::storage::New();
  module::Registry reg;
  core::Context ctx;
  testsupport::LogCapture logs;
};

TEST_F(StorageTest, PreparesItsDirectoriesAndPassesTheDataDirectoryTest) {
  std::string data = (base / "deep" / "data").string();
  auto installed = reg.InstallModule(
      ctx, core::dump(core::json{{"module", "storage"},
                                 {"config",
                                  {{"dataDir", data},
                                   {"storageBoxHost", "u1.example.invalid"},
                                   {"storageBoxUser", "u1"},
                                   {"storageBoxPass", kPass},
                                   {"webdavPort", 9001.7}}}}));
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ((*installed)["message"], "storage ready on " + data);
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_directory(data + "/storagebox"));
  EXPECT_EQ(logs.attr("storage: installed", "dataDir"), data);
  EXPECT_TRUE(logs->find("storage: auto-mount only supported on Linux, manual mount required"));
  EXPECT_EQ(st->config().WebDAVPort, 9001);
  EXPECT_EQ(st->config().StorageBoxPass, kPass);

  auto info = exec("storage.info");
  ASSERT_TRUE(info);
  EXPECT_EQ(core::dump(*info), R"({"dataDir":")" + data + R"(","mountPoint":")" + data +
                                   R"(/storagebox","hasStorageBox":true,"exists":true,"isDir":true})");
  auto test = exec("storage.connectivity-test");
  ASSERT_TRUE(test);
  EXPECT_EQ(core::dump(*test), R"({"mountPoint":"OK","writeTest":"OK","readTest":"OK","deleteTest":"OK","storageInfo":)" +
                                   core::dump(*info) + R"(,"passed":true})");
  EXPECT_FALSE(fs::exists(data + "/.telvarinox-connectivity-test"));
  EXPECT_EQ(core::dump(*exec("storage.unmount")), R"({"status":"unmounted"})");
  EXPECT_EQ(exec("storage.x").error().text(), "unknown command: storage.x");
  expect_no_password(core::dump(*info) + core::dump(*test));

  ASSERT_TRUE(reg.RemoveModule(ctx, R"({"module":"storage","keepData":true})"));
  EXPECT_TRUE(fs::exists(data));
  EXPECT_EQ(st->Status().Message, "not installed");
  ASSERT_TRUE(reg.InstallModule(ctx, R"({"module":"storage"})"));
  ASSERT_TRUE(reg.RemoveModule(ctx, R"({"module":"storage"})"));
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(StorageTest, ReportsAnUnusableDataDirectory) {
  // Under a regular file no directory can be made.
  ASSERT_TRUE(core::write_file((base / "file").string(), "x", 0644));
  auto failed = st->Install(ctx, {{"dataDir", (base / "file" / "data").string()}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("create data dir: mkdir " + (base / "file" / "data").string()))
      << failed.error().text();
  EXPECT_EQ(st->Status().Message, "not installed");

  // A missing data directory: only the first step is reported.
  ASSERT_TRUE(st->Start(ctx));
  reg.markActivated("storage");
  auto missing = exec("storage.connectivity-test");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->size(), 2u);
  EXPECT_TRUE((*missing)["mountPoint"].get<std::string>().starts_with("FAIL: ")) << core::dump(*missing);
  EXPECT_EQ((*missing)["passed"], false);
  auto info = exec("storage.info");
  EXPECT_FALSE(info->contains("exists"));

  // A directory that exists but takes no file, even from root.
  ASSERT_TRUE(st->Configure(ctx, {{"dataDir", "/proc/self"}}));
  auto unwritable = exec("storage.connectivity-test");
  ASSERT_TRUE(unwritable);
  EXPECT_EQ((*unwritable)["mountPoint"], "OK");
  EXPECT_TRUE((*unwritable)["writeTest"].get<std::string>().starts_with("FAIL: ")) << core::dump(*unwritable);
  EXPECT_EQ((*unwritable)["passed"], false);
  EXPECT_FALSE(unwritable->contains("readTest"));

  // A directory that is not writable for an unprivileged owner.
  if (::geteuid() != 0) {
    fs::create_directories(base / "ro");
    fs::permissions(base / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    ASSERT_TRUE(st->Configure(ctx, {{"dataDir", (base / "ro").string()}}));
    EXPECT_EQ((*exec("storage.connectivity-test"))["passed"], false);
  }
}

TEST_F(StorageTest, ConfigurationKeepsWhatIsNotAUsableValue) {
  ASSERT_TRUE(st->Configure(ctx, {{"dataDir", (base / "d").string()}, {"webdavPort", 9000}}));
  ASSERT_TRUE(st->Configure(ctx, {{"dataDir", ""}, {"webdavPort", "9100"}, {"storageBoxHost", 5}}));
  EXPECT_EQ(st->config().DataDir, (base / "d").string());
  EXPECT_EQ(st->config().WebDAVPort, 9000);
  EXPECT_EQ(st->config().StorageBoxHost, "");

  ASSERT_TRUE(st->Start(ctx));
  reg.markActivated("storage");
  EXPECT_EQ(exec("storage.mount").error().text(), "storage box credentials not configured");
  ASSERT_TRUE(st->Configure(ctx, {{"storageBoxHost", "h"}, {"storageBoxPass", kPass}}));
  EXPECT_EQ(exec("storage.mount").error().text(), "storage box credentials not configured");
  ASSERT_TRUE(st->Configure(ctx, {{"storageBoxUser", "u"}, {"mountPoint", (base / "mnt").string()}}));
  auto mounted = exec("storage.mount");
  ASSERT_TRUE(mounted) << mounted.error().text();
  EXPECT_TRUE(mounted->is_null());
  EXPECT_TRUE(fs::is_directory(base / "mnt"));
  expect_no_password(core::dump(*exec("storage.info")));
}

}  // namespace

namespace {

// A data directory that others may write to: what a user puts there is never followed, and the
// folder keeps the mode it had.
TEST_F(StorageTest, ASharedDataDirectoryIsNotTurnedAgainstRoot) {
  std::string data = (base / "shared").string();
  fs::create_directories(data);
  ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
  std::string secret = (base / "root-only").string();
  ASSERT_TRUE(core::write_file(secret, "root:secret\n", 0600));
  ASSERT_EQ(::symlink(secret.c_str(), (data + "/.telvarinox-connectivity-test").c_str()), 0);

  ASSERT_TRUE(reg.InstallModule(ctx, core::dump(core::json{{"module", "storage"}, {"config", {{"dataDir", data}}}})));
  EXPECT_EQ(*core::file_mode(data), 01777u);
  auto test = exec("storage.connectivity-test");
  ASSERT_TRUE(test);
  EXPECT_EQ((*test)["passed"], true) << core::dump(*test);
  EXPECT_EQ(*core::read_file(secret), "root:secret\n");
  EXPECT_EQ(*core::file_mode(secret), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/.telvarinox-connectivity-test")));
}

}  // namespace
