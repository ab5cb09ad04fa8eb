#pragma once
// The module "docker": finds the local container engine, reports its state on its own schedule,
// answers the platform's Docker commands and starts, stops and restarts containers.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/task.h"
#include "module/module.h"
#include "modules/docker/engine.h"
#include "modules/docker/inventar.h"
#include "modules/docker/logs.h"

namespace tlx::modules::docker {

struct Konfig {
  std::string socketPath;
  int intervalSeconds = 60;
  bool actionsEnabled = false, execEnabled = false, deleteEnabled = false;
};
void to_json(core::ojson& j, const Konfig& k);

struct AktionErgebnis {
  std::string containerId, name, action;
  int engineStatus = 0;
  std::string note;
  int64_t durationMs = 0;
};
void to_json(core::ojson& j, const AktionErgebnis& a);

core::Result<AktionErgebnis> containerAktion(const core::Context& ctx, const Engine& engine, const std::string& id,
                                             const std::string& action, int timeoutSec);

// (message type, payload)
using SendFunc = std::function<void(const std::string& type, const core::ojson& payload)>;

// The module's own schedule; tests shorten it.
struct Zeiten {
  std::chrono::milliseconds ersterTakt{std::chrono::seconds(20)};
  std::chrono::milliseconds aenderung{std::chrono::seconds(10)};
  std::chrono::milliseconds objekte{std::chrono::seconds(600)};
  std::chrono::milliseconds erkennungsPause{std::chrono::seconds(300)};
};

struct Optionen {
  const core::Clock* clock = &core::system_clock();
  EngineErzeuger erzeuger = StandardErzeuger();
  std::vector<std::string> pfade;  // default endpoints; the platform's when empty
  Zeiten zeiten{};
};

class DockerModule : public module::Module {
 public:
  explicit DockerModule(Optionen opts = {});
  ~DockerModule() override;

  core::Status Configure(const core::Context& ctx, const module::ConfigTable& config) override;
  core::Result<core::ojson> HandleCommand(const core::Context& ctx, const module::Command& cmd) override;
  module::HealthResult HealthCheck(const core::Context& ctx) override;
  core::Status Install(const core::Context& ctx, const module::ConfigTable& config) override;
  std::string Name() const override { return "docker"; }
  module::Requirements Requirements() const override { return {}; }
  core::Status Start(const core::Context& ctx) override;
  module::ModuleStatus Status() const override;
  core::Status Stop(const core::Context& ctx) override;
  core::Status Uninstall(const core::Context& ctx, bool keep_data) override;
  std::string Version() const override { return "1.0.0"; }

  void SetSendFunc(SendFunc f);
  void SetStromVerbinder(StromVerbinder f);
  // The platform link is back: resend the last state.
  void Wiederverbunden();

  // The periodic tasks; the loop and the commands call them.
  std::optional<Inventar> Takt(const core::Context& ctx);
  std::optional<ObjekteMeldung> ObjekteTakt(const core::Context& ctx);
  bool aenderungErkannt(const core::Context& ctx);

  core::Result<StromStart> starteLogStrom(const std::shared_ptr<const Engine>& engine, const std::string& containerId,
                                          int tail, const std::string& sessionId, bool tty);
  void beendeAlleStroeme();
  size_t AnzahlLogStroeme() const;
  Konfig konfig() const;

 private:
  void setStatus(const char* state, const char* message);
  void lauf(const core::Context& ctx);
  std::shared_ptr<const Engine> engineHolen(const core::Context& ctx, core::SysTime now);
  void nichtverfuegbar(const std::string& grund, const std::string& detail, const std::string& pfad,
                       core::SysTime now);
  void engineVerloren(const core::Error& err, const std::string& pfad, core::SysTime now);
  void senden(const std::string& type, const core::ojson& payload);
  core::Result<std::shared_ptr<const Engine>> engineOderFehler() const;
  std::pair<bool, std::string> ttyVon(const core::Context& ctx, const Engine& engine, const std::string& ref);
  core::Context bgKontext() const;
  core::ojson stand() const;
  core::Result<core::ojson> aktion(const core::Context& ctx, const std::string& params);
  core::Result<core::ojson> logs(const core::Context& ctx, const std::string& params);
  void dropEngine();

  const core::Clock& clock_;
  const EngineErzeuger erzeuger_;
  const std::vector<std::string> pfade_;
  const Zeiten zeiten_;

  mutable std::mutex mu_;
  module::ModuleStatus status_;
  SendFunc sendFunc_;
  std::optional<core::Context> bgCtx_;
  Konfig konfig_;
  StromVerbinder stromVerbinder_;
  core::Task loop_;

  mutable std::mutex zMu_;  // engine state; taken before sMu_
  std::shared_ptr<const Engine> engine_;
  bool taktLaeuft_ = false;
  bool nichtverfuegbarGemeldet_ = false;
  std::string letzterGrund_;
  std::optional<core::SysTime> naechsteErkennung_;
  std::optional<Inventar> letztesInventar_;
  std::optional<ObjekteMeldung> letzteObjekte_;

  mutable std::mutex sMu_;  // live log sessions
  std::map<std::string, core::Context> sitzungen_;

  core::TaskGroup aufgaben_{16};  // live sessions and the Takt after an action
};

std::shared_ptr<DockerModule> New(Optionen opts = {});

}  // namespace tlx::modules::docker
