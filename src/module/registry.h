#pragma once
// The modules by name, their activation policy and the platform's module commands.
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "module/module.h"

namespace tlx::module {

// True for the normalised names of the core set ("monitoring", "system-updates").
bool IsCore(std::string_view normalized_name);
// Trimmed and lower case.
std::string normalizeModuleName(std::string_view name);

class Registry {
 public:
  // Stores under module->Name(), replacing a module of the same name.
  void Register(std::shared_ptr<Module> module);
  // The module registered under exactly this name; nullptr if there is none.
  std::shared_ptr<Module> Get(std::string_view name) const;

  void SetActivationPolicy(const std::vector<std::string>& names, bool strict);
  bool IsActivated(std::string_view name) const;
  void markActivated(std::string_view name);
  void clearActivated(std::string_view name);

  // name -> status; modules that may not work here show as "disabled".
  std::map<std::string, ModuleStatus> AllStatuses() const;

  // Each takes the raw JSON payload of the platform's command.
  core::Result<core::ojson> InstallModule(const core::Context& ctx, std::string_view payload);
  core::Result<core::ojson> RemoveModule(const core::Context& ctx, std::string_view payload);
  core::Result<core::ojson> ConfigureModule(const core::Context& ctx, std::string_view payload);
  core::Result<core::ojson> ExecuteCommand(const core::Context& ctx, std::string_view payload);

 private:
  friend void StopAllModules(const core::Context& ctx, Registry& registry);

  bool mustBeActivated(std::string_view name, const Module& module) const;
  bool listed(const std::string& normalized) const;  // caller holds mu_

  mutable std::shared_mutex mu_;  // guards the three tables and strict_
  std::map<std::string, std::shared_ptr<Module>, std::less<>> modules_;
  std::set<std::string, std::less<>> enabled_;
  std::set<std::string, std::less<>> activated_;
  bool strict_ = false;
};

// In the order of names, each looked up exactly as written; failures are logged, not returned.
void StartEnabledModules(const core::Context& ctx, Registry& registry, const std::vector<std::string>& names);
// Stops every running module under the registry's read lock: a module's Stop must not call an
// operation of the registry that writes.
void StopAllModules(const core::Context& ctx, Registry& registry);

}  // namespace tlx::module
