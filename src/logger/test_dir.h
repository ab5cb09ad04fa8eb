#pragma once
// For tests only: a fresh directory, removed with its contents at the end of the test.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/file.h"

namespace tlx::logger::test {

class TestDir {
 public:
  TestDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tlx-logger-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TestDir() { std::filesystem::remove_all(path_); }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // The file's content, "" when it cannot be read.
  static std::string read(const std::string& path) { return core::read_file(path).value_or(""); }

 private:
  std::filesystem::path path_;
};

}  // namespace tlx::logger::test
