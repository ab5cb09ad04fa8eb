#pragma once
// The contract every module fulfils, and the records that cross it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tlx::module {

// A module's configuration: a JSON object with sorted keys.
using ConfigTable = core::json;

struct Command {
  std::string Name;    // "name"
  std::string Params;  // "params": raw JSON text for the module to decode; empty when absent
};

struct HealthResult {
  bool Healthy = false;
  std::string Message;
};

struct Requirements {
  int64_t MinRAM = 0;
  int64_t MinDisk = 0;
  std::vector<int> Ports;
  std::vector<std::string> Programs;
};

struct ModuleStatus {
  std::string State;    // "running", "stopped", "error", "disabled" or a module's own state
  std::string Message;
  core::SysTime Since{};
  core::json Metrics = core::json::object();  // left out when empty
};

// The payload of install_module, remove_module, configure and execute.
// Values a module configuration may have (keys, scalars, lists and objects each count one): a
// monitoring configuration with hundreds of checks has a few ten thousand; the document of one
// costs about 100 bytes a value.
inline constexpr size_t kMaxKonfigWerte = 100000;

struct moduleCommandPayload {
  std::string Module;
  ConfigTable Config = ConfigTable::object();  // left out when empty
  std::optional<module::Command> Command;      // left out when absent
  bool KeepData = false;                       // left out when false
};

void to_json(core::ojson& j, const Command& c);
void to_json(core::ojson& j, const HealthResult& h);
void to_json(core::ojson& j, const Requirements& r);
void to_json(core::ojson& j, const ModuleStatus& s);
void to_json(core::ojson& j, const moduleCommandPayload& p);

// Decoders that report a wrong shape as an error, never as an exception. Unknown keys are
// ignored, absent keys and null keep the defaults.
core::Status from_json(const core::ojson& j, Command& out);
core::Status from_json(const core::ojson& j, ModuleStatus& out);
core::Status from_json(const core::ojson& j, moduleCommandPayload& out);
core::Result<moduleCommandPayload> decodeModuleCommandPayload(std::string_view raw);

// A copy for log lines: values under keys that name a secret (password, token, key, ...) become "***".
ConfigTable RedactSecrets(const ConfigTable& config);

class Module {
 public:
  virtual ~Module() = default;
  virtual core::Status Configure(const core::Context& ctx, const ConfigTable& config) = 0;
  // The value becomes the "result" of the platform's result message.
  virtual core::Result<core::ojson> HandleCommand(const core::Context& ctx, const Command& cmd) = 0;
  virtual HealthResult HealthCheck(const core::Context& ctx) = 0;
  virtual core::Status Install(const core::Context& ctx, const ConfigTable& config) = 0;
  // Registry key, lower case.
  virtual std::string Name() const = 0;
  virtual module::Requirements Requirements() const = 0;
  // ctx is the agent context: it ends at agent stop.
  virtual core::Status Start(const core::Context& ctx) = 0;
  virtual ModuleStatus Status() const = 0;
  virtual core::Status Stop(const core::Context& ctx) = 0;
  virtual core::Status Uninstall(const core::Context& ctx, bool keep_data) = 0;
  virtual std::string Version() const = 0;
};

// Implemented by modules that take commands only once activated, whatever the policy.
class ActivationGuarded {
 public:
  virtual ~ActivationGuarded() = default;
  virtual bool RequiresExplicitActivation() const = 0;
};

}  // namespace tlx::module
