#pragma once
// The smallest complete module: no work of its own, it lets the platform exercise the module path.
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "module/module.h"

namespace tlx::modules::stub {

class StubModule : public module::Module {
 public:
  // Starts "stopped" / "not installed".
  explicit StubModule(const core::Clock& clock = core::system_clock());

  core::Status Configure(const core::Context& ctx, const module::ConfigTable& config) override;
  core::Result<core::ojson> HandleCommand(const core::Context& ctx, const module::Command& cmd) override;
  module::HealthResult HealthCheck(const core::Context& ctx) override;
  core::Status Install(const core::Context& ctx, const module::ConfigTable& config) override;
  std::string Name() const override;
  module::Requirements Requirements() const override;
  core::Status Start(const core::Context& ctx) override;
  module::ModuleStatus Status() const override;
  core::Status Stop(const core::Context& ctx) override;
  core::Status Uninstall(const core::Context& ctx, bool keep_data) override;
  std::string Version() const override;

 private:
  void set(const char* state, const char* message);

  const core::Clock& clock_;
  mutable std::mutex mu_;  // commands and the heartbeat reach the status concurrently
  module::ModuleStatus status_;
};

std::shared_ptr<StubModule> New(const core::Clock& clock = core::system_clock());

}  // namespace tlx::modules::stub
