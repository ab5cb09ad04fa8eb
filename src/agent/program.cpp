#include "agent/program.h"

#include "logger/logger.h"
#include "version/version.h"

namespace tlx::agent {

AgentProgram::AgentProgram(config::Config cfg, std::string agent_dir)
    : cfg_(std::move(cfg)), agent_dir_(std::move(agent_dir)) {}

AgentProgram::~AgentProgram() { (void)Stop(); }

core::Status AgentProgram::Start() {
  run_task_ = core::Task("agent-run", [this] { run(); });
  return {};
}

void AgentProgram::VorBeenden(const std::string& grund) {
  std::lock_guard lk(beenden_grund_m_);
  beenden_grund_ = grund;
}

void AgentProgram::run() {
  // The forwarder buffers from the start; the platform link attaches itself as sender once it exists.
  {
    std::lock_guard lk(parts_m_);
    if (ctx_.done()) return;
    log_forwarder_.emplace(logger::start(ctx_));
  }
  logger::info("agent starting", {{"version", version::Version}});
  // The platform link's connect-and-read loop takes this place; until then the agent idles.
  ctx_.wait();
}

core::Status AgentProgram::Stop() {
  std::call_once(stop_once_, [this] {
    std::string grund;
    {
      std::lock_guard lk(beenden_grund_m_);
      grund = beenden_grund_.empty() ? kGrundSignal : beenden_grund_;
    }
    logger::info("agent stopping", {{"grund", grund}});
    ctx_.cancel();
    run_task_.join();
    {
      std::lock_guard lk(parts_m_);
      if (log_forwarder_) log_forwarder_->join();
    }
    logger::info("agent stopped");
  });
  return {};
}

}  // namespace tlx::agent
