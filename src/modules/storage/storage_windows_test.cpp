// The storage module on Windows, under Wine: a data folder whose name is beyond the ANSI code page.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/file.h"
#include "core/tree.h"
#include "core/windows/win32.h"
#include "module/registry.h"
#include "modules/storage/storage.h"

using namespace tlx;

namespace {

class StorageWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    base = core::join_path(core::win32::narrow(std::filesystem::temp_directory_path().wstring()),
                           "tlx storage \xE6\x9D\xB1 " + std::to_string(::GetCurrentProcessId()));
    (void)core::remove_tree(base);
    reg.Register(st);
  }
  void TearDown() override { (void)core::remove_tree(base); }
  core::Result<core::ojson> exec(const std::string& name) {
    return reg.ExecuteCommand(ctx, core::dump(core::json{{"module", "storage"}, {"command", {{"name", name}}}}));
  }

  std::string base;
  std::shared_ptr<modules::storage::StorageModule> st = modules::storage::New();
  module::Registry reg;
  core::Context ctx;
};

TEST_F(StorageWindows, DataFolderConnectivityTestAndRemoval) {
  std::string data = core::join_path(base, "deep\\data");
  auto installed = reg.InstallModule(
      ctx, core::dump(core::json{{"module", "storage"},
                                 {"config", {{"dataDir", data}, {"storageBoxHost", "box"}, {"storageBoxUser", "u"}}}}));
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(st->Status().Message, "storage ready on " + data);
  EXPECT_TRUE(core::file_exists(data + "/storagebox"));

  auto info = exec("storage.info");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ((*info)["exists"], true);
  EXPECT_EQ((*info)["isDir"], true);
  auto test = exec("storage.connectivity-test");
  ASSERT_TRUE(test) << test.error().text();
  EXPECT_EQ((*test)["passed"], true) << core::dump(*test);
  EXPECT_EQ((*test)["deleteTest"], "OK");
  EXPECT_FALSE(core::file_exists(core::join_path(data, ".telvarinox-connectivity-test")));

  ASSERT_TRUE(reg.RemoveModule(ctx, R"({"module":"storage","keepData":true})"));
  EXPECT_TRUE(core::file_exists(data));
  ASSERT_TRUE(reg.InstallModule(ctx, R"({"module":"storage"})"));
  ASSERT_TRUE(reg.RemoveModule(ctx, R"({"module":"storage"})"));
  EXPECT_FALSE(core::file_exists(data));

  // Gone: only the first step is reported, with the reason.
  auto fresh = modules::storage::New();
  module::Registry other;
  other.Register(fresh);
  ASSERT_TRUE(fresh->Configure(ctx, {{"dataDir", data}}));
  ASSERT_TRUE(fresh->Start(ctx));
  other.markActivated("storage");
  auto run = [&](const char* name) {
    return other.ExecuteCommand(ctx, core::dump(core::json{{"module", "storage"}, {"command", {{"name", name}}}}));
  };
  auto missing = run("storage.connectivity-test");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->size(), 2u) << core::dump(*missing);
  EXPECT_TRUE((*missing)["mountPoint"].get<std::string>().starts_with("FAIL: stat " + data + ": "))
      << core::dump(*missing);
  EXPECT_FALSE(run("storage.info")->contains("exists"));
}

}  // namespace
