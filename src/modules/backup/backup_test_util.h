#pragma once
// What the backup module's tests share: a progress recorder, command calls, repository texts.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "modules/backup/backup.h"
#include "support/restic_peer.h"

namespace tlx::modules::backup::testing {

class Collector : public ProgressSender {
 public:
  core::Status SendProgress(const core::json& data) override {
    std::lock_guard lk(mu_);
    msgs_.push_back(data);
    return {};
  }
  std::vector<core::json> msgs() const {
    std::lock_guard lk(mu_);
    return msgs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::json> msgs_;
};

inline core::ojson exec(BackupModule& m, const std::string& name, const std::string& params = "") {
  auto r = m.HandleCommand(core::Context::background(), {name, params});
  EXPECT_TRUE(r) << name << ": " << r.error().text();
  return r ? *r : core::ojson();
}

inline std::string exec_error(BackupModule& m, const std::string& name, const std::string& params = "") {
  auto r = m.HandleCommand(core::Context::background(), {name, params});
  EXPECT_FALSE(r) << name << ": " << (r ? core::dump(*r) : "");
  return r ? "" : r.error().text();
}

// A repository description for the multi-repository commands.
inline std::string repo_json(const std::string& type, const core::json& cfg, const std::string& password, int id) {
  return core::dump(core::json{{"repoId", id}, {"backendType", type}, {"backendConfig", cfg}, {"password", password}});
}
inline std::string repo_json(const std::string& folder, const std::string& password, int id) {
  return repo_json("local", {{"path", folder}}, password, id);
}

// Options that never reach out for a download, with temporary and restore folders in the sandbox.
inline Options offline(const testsupport::ResticSandbox& sb) {
  Options o;
  o.provision.base_url = "http://127.0.0.1:1";
  o.provision.cache_dir = sb.path("no-download");
  o.temp_dir = sb.dir().string();
  o.restore_dir = sb.path("restore-tmp");
  return o;
}

}  // namespace tlx::modules::backup::testing
