/*
 * Stands in for a real module by recording the operations called on it and returning success or a
 * failure the test has queued. Each recorded operation takes the mutex, stores its arguments where
 * a test can ask for them, and passes through one helper that logs the call and uses up a queued
 * failure. Start and Stop change the reported state only when that helper succeeds.
 */
#pragma once
// A scriptable module for tests of the registry and of what sits on top of it.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "module/module.h"

namespace tlx::testsupport {

class FakeModule : public module::Module {
 public:
  explicit FakeModule(std::string name, std::string state = "stopped", std::string message = "")
      : name_(std::move(name)) {
    status_.State = std::move(state);
    status_.Message = std::move(message);
  }

  // The next call of this operation ("Install", "Start", ...) fails with text.
  void FailNext(const std::string& op, const std::string& text) {
    // Holds one text per operation, so a second call before the failure is used replaces the
    // first. The name must match the one passed to record() exactly, or the failure stays queued.
    std::lock_guard lk(mu_);
    failures_[op] = text;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  module::ConfigTable LastConfig() const {
    std::lock_guard lk(mu_);
    return last_config_;
  }
  std::optional<bool> LastKeepData() const {
    std::lock_guard lk(mu_);
    return keep_data_;
  }
  void SetState(std::string state, std::string message = "") {
    std::lock_guard lk(mu_);
    status_.State = std::move(state);
    status_.Message = std::move(message);
  }

  core::Status Configure(const core::Context&, const module::ConfigTable& config) override {
    std::lock_guard lk(mu_);
    // Stored before the outcome is known, so LastConfig() shows the table even of a call that
    // fails.
    last_config_ = config;
    return record("Configure");
  }
  core::Result<core::ojson> HandleCommand(const core::Context&, const module::Command& cmd) override {
    std::lock_guard lk(mu_);
    if (auto st = record("HandleCommand"); !st) return core::fail(st.error());
    return core::ojson{{"handled", cmd.Name}, {"params", cmd.Params}};
  }
  module::HealthResult HealthCheck(const core::Context&) override { return {true, ""}; }
  core::Status Install(const core::Context&, const module::ConfigTable& config) override {
    std::lock_guard lk(mu_);
    last_config_ = config;
    return record("Install");
  }
  std::string Name() const override { return name_; }
  module::Requirements Requirements() const override { return {}; }
  core::Status Start(const core::Context&) override {
    std::lock_guard lk(mu_);
    auto st = record("Start");
    // After FailNext("Start", "x") the first Start fails and leaves the state alone, the second
    // sets "running", and Calls() lists "Start" twice.
    if (st) status_.State = "running";
    return st;
  }
  module::ModuleStatus Status() const override {
    std::lock_guard lk(mu_);
    return status_;
  }
  core::Status Stop(const core::Context&) override {
    std::lock_guard lk(mu_);
    auto st = record("Stop");
    if (st) status_.State = "stopped";
    return st;
  }
  core::Status Uninstall(const core::Context&, bool keep_data) override {
    std::lock_guard lk(mu_);
    keep_data_ = keep_data;
    return record("Uninstall");
  }
  std::string Version() const override { return "0.0.1"; }

 private:
  // Must not lock mu_ itself, since std::mutex is not recursive. The call is logged before the
  // failure lookup, so failed calls count too.
  core::Status record(const std::string& op) {  // caller holds mu_
    calls_.push_back(op);
    auto it = failures_.find(op);
    if (it == failures_.end()) return {};
    // Copied out first, because erase destroys the stored string.
    std::string text = it->second;
    failures_.erase(it);
    return core::fail(text);
  }

  std::string name_;
  mutable std::mutex mu_;
  module::ModuleStatus status_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  module::ConfigTable last_config_;
  // Empty until the first Uninstall, which tells "never called" from "called with false".
  std::optional<bool> keep_data_;
};

// A module that takes commands only once activated, like the CI runner.
class GuardedFakeModule : public FakeModule, public module::ActivationGuarded {
 public:
  using FakeModule::FakeModule;
  bool RequiresExplicitActivation() const override { return true; }
};

}  // namespace tlx::testsupport
