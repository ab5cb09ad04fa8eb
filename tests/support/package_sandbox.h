#pragma once
// What the package-manager sandboxes of the tests (apt_sandbox.h, dnf_sandbox.h) share: one
// temporary directory, removed with the sandbox, and the tools run with their output, or with an
// error that shows the command and everything it printed.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/file.h"
#include "core/process.h"

namespace tlx::testsupport {

class PackageSandboxDir {
 public:
  explicit PackageSandboxDir(const std::string& tag) {
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("tlx-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~PackageSandboxDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PackageSandboxDir(const PackageSandboxDir&) = delete;
  PackageSandboxDir& operator=(const PackageSandboxDir&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Empty when every tool is on the search path; otherwise which one is not, and the hint.
  static std::string missing_tool(std::initializer_list<const char*> tools, const std::string& hint) {
    for (const char* p : tools) {
      if (core::find_in_path(p).empty()) return std::string(p) + " is not installed (" + hint + ")";
    }
    return {};
  }

 protected:
  core::Result<std::string> run_tool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                     const std::string& cwd = "") const {
    core::ProcessSpec spec;
    spec.argv = argv;
    spec.cwd = cwd;
    spec.env_add = env;
    spec.timeout = std::chrono::minutes(3);
    auto r = core::run_process(core::Context::background(), spec);
    if (!r) return core::fail(r.error());
    if (r->exit_code != 0) {
      std::string cmd;
      for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
      return core::fail(cmd + ": exit " + std::to_string(r->exit_code) + "\n" + r->out + r->err);
    }
    return r->out;
  }

  std::filesystem::path dir_;
};

}  // namespace tlx::testsupport
