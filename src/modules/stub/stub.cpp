#include "modules/stub/stub.h"

#include "logger/logger.h"

namespace tlx::modules::stub {

StubModule::StubModule(const core::Clock& clock) : clock_(clock) { set("stopped", "not installed"); }

std::shared_ptr<StubModule> New(const core::Clock& clock) { return std::make_shared<StubModule>(clock); }

void StubModule::set(const char* state, const char* message) {
  module::ModuleStatus s;
  s.State = state;
  s.Message = message;
  s.Since = clock_.now();
  std::lock_guard lk(mu_);
  status_ = std::move(s);
}

std::string StubModule::Name() const { return "stub"; }
std::string StubModule::Version() const { return "1.0.0"; }

core::Status StubModule::Install(const core::Context&, const module::ConfigTable& config) {
  logger::info("stub: installed", {{"config", core::dump(module::RedactSecrets(config))}});
  set("stopped", "installed");
  return {};
}

core::Status StubModule::Configure(const core::Context&, const module::ConfigTable& config) {
  logger::info("stub: configured", {{"config", core::dump(module::RedactSecrets(config))}});
  return {};
}

core::Status StubModule::Start(const core::Context&) {
  logger::info("stub: started");
  set("running", "running");
  return {};
}

core::Status StubModule::Stop(const core::Context&) {
  logger::info("stub: stopped");
  set("stopped", "stopped");
  return {};
}

core::Status StubModule::Uninstall(const core::Context&, bool keep_data) {
  logger::info("stub: uninstalled", {{"keepData", keep_data}});
  set("stopped", "not installed");
  return {};
}

module::ModuleStatus StubModule::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

core::Result<core::ojson> StubModule::HandleCommand(const core::Context&, const module::Command& cmd) {
  logger::info("stub: command received", {{"command", cmd.Name}});
  core::json out;  // a key-value table: written with sorted keys
  out["module"] = "stub";
  out["command"] = cmd.Name;
  out["echo"] = "stub received command: " + cmd.Name;
  return core::ojson(out);
}

module::HealthResult StubModule::HealthCheck(const core::Context&) { return {true, ""}; }
module::Requirements StubModule::Requirements() const { return {}; }

}  // namespace tlx::modules::stub
