#pragma once
// The real restic for tests: every repository, source folder and restic's cache live under one
// temporary directory that is removed afterwards. Passwords reach restic through its
// environment only.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/file.h"
#include "core/process.h"
#include "support/peer_process.h"

namespace tlx::testsupport {

class ResticSandbox {
 public:
  ResticSandbox() {
    dir_ = peer_dir("restic");
    std::filesystem::create_directories(dir_ / "cache");
  }
  ~ResticSandbox() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ResticSandbox(const ResticSandbox&) = delete;
  ResticSandbox& operator=(const ResticSandbox&) = delete;

  // The restic on PATH; empty when the machine has none (tests then skip).
  static std::string binary() { return core::find_in_path("restic"); }
  static constexpr const char* kSkip = "restic is not installed (scripts/install-deps.sh installs it)";

  const std::filesystem::path& dir() const { return dir_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // RESTIC_CACHE_DIR for every restic started by the test or by the agent under test.
  std::string cache_dir() const { return (dir_ / "cache").string(); }

  // A folder with files of the given names and contents.
  std::string make_tree(const std::string& name, const std::map<std::string, std::string>& files) const {
    auto root = dir_ / name;
    for (const auto& [rel, content] : files) {
      auto p = root / rel;
      std::filesystem::create_directories(p.parent_path());
      (void)core::write_file(p.string(), content, 0644);
    }
    std::filesystem::create_directories(root);
    return root.string();
  }

  // Runs restic directly against repo; stdout and stderr together.
  core::Result<core::ProcessResult> run(const std::vector<std::string>& args, const std::string& repo,
                                        const std::string& password) const {
    core::ProcessSpec spec;
    spec.argv.push_back(binary());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_add = {{"RESTIC_REPOSITORY", repo}, {"RESTIC_PASSWORD", password}, {"RESTIC_CACHE_DIR", cache_dir()}};
    spec.timeout = std::chrono::minutes(5);
    return core::run_process(core::Context::background(), spec);
  }
  bool init(const std::string& repo, const std::string& password) const {
    auto r = run({"init"}, repo, password);
    return r && r->exit_code == 0;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace tlx::testsupport
