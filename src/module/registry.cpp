#include "module/registry.h"

#include <mutex>

#include "core/quote.h"
#include "core/strings.h"
#include "logger/logger.h"

namespace tlx::module {

namespace {

constexpr std::string_view kRunning = "running";

core::Error not_found(std::string_view name) { return core::Error("module " + core::quote(name) + " not found"); }

// Decodes the payload and finds its module; errors carry the operation's texts.
struct Target {
  moduleCommandPayload payload;
  std::shared_ptr<Module> module;
};
core::Result<Target> resolve(const Registry& r, std::string_view raw, std::string_view op) {
  auto p = decodeModuleCommandPayload(raw);
  if (!p) return core::fail(core::wrap(p.error(), "parse " + std::string(op) + " payload"));
  auto m = r.Get(p->Module);
  if (!m) return core::fail(not_found(p->Module));
  return Target{std::move(*p), std::move(m)};
}

core::ojson status_json(const Module& m) { return core::ojson(m.Status()); }

}  // namespace

bool IsCore(std::string_view normalized_name) {
  return normalized_name == "monitoring" || normalized_name == "system-updates";
}

std::string normalizeModuleName(std::string_view name) { return core::to_lower(core::trim(name)); }

void Registry::Register(std::shared_ptr<Module> module) {
  std::string name = module->Name();
  std::string version = module->Version();
  {
    std::unique_lock lk(mu_);
    modules_[name] = std::move(module);
  }
  logger::info("module registered", {{"module", name}, {"version", version}});
}

std::shared_ptr<Module> Registry::Get(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = modules_.find(name);
  return it == modules_.end() ? nullptr : it->second;
}

void Registry::SetActivationPolicy(const std::vector<std::string>& names, bool strict) {
  std::set<std::string, std::less<>> enabled;
  for (const auto& n : names) {
    auto norm = normalizeModuleName(n);
    if (!norm.empty()) enabled.insert(std::move(norm));
  }
  std::unique_lock lk(mu_);
  enabled_ = std::move(enabled);
  strict_ = strict;
}

bool Registry::listed(const std::string& normalized) const {
  return enabled_.contains(normalized) || activated_.contains(normalized);
}

bool Registry::IsActivated(std::string_view name) const {
  std::shared_ptr<Module> m;
  {
    std::shared_lock lk(mu_);
    if (listed(normalizeModuleName(name))) return true;
    if (auto it = modules_.find(name); it != modules_.end()) m = it->second;
  }
  return m && m->Status().State == kRunning;
}

void Registry::markActivated(std::string_view name) {
  auto norm = normalizeModuleName(name);
  std::unique_lock lk(mu_);
  activated_.insert(std::move(norm));
}

void Registry::clearActivated(std::string_view name) {
  auto norm = normalizeModuleName(name);
  std::unique_lock lk(mu_);
  activated_.erase(norm);
}

bool Registry::mustBeActivated(std::string_view name, const Module& module) const {
  if (IsCore(normalizeModuleName(name))) return false;
  {
    std::shared_lock lk(mu_);
    if (strict_) return true;
  }
  if (auto* guarded = dynamic_cast<const ActivationGuarded*>(&module)) return guarded->RequiresExplicitActivation();
  return false;
}

std::map<std::string, ModuleStatus> Registry::AllStatuses() const {
  struct Entry {
    std::string name;
    std::shared_ptr<Module> module;
    bool may_run;  // core or listed as enabled or activated
  };
  std::vector<Entry> snapshot;
  {
    std::shared_lock lk(mu_);
    snapshot.reserve(modules_.size());
    for (const auto& [name, m] : modules_) {
      auto norm = normalizeModuleName(name);
      snapshot.push_back({name, m, IsCore(norm) || listed(norm)});
    }
  }
  // Modules are asked without the lock: a slow Status must not block commands.
  std::map<std::string, ModuleStatus> out;
  for (auto& e : snapshot) {
    ModuleStatus s = e.module->Status();
    if (s.State != kRunning && s.State != "error" && !e.may_run) {
      s.State = "disabled";
      if (s.Message.empty()) s.Message = "auf diesem Agent nicht aktiviert";
    }
    out.emplace(std::move(e.name), std::move(s));
  }
  return out;
}

core::Result<core::ojson> Registry::InstallModule(const core::Context& ctx, std::string_view payload) {
  auto t = resolve(*this, payload, "install");
  if (!t) return core::fail(t.error());
  const std::string& name = t->payload.Module;
  if (auto st = t->module->Install(ctx, t->payload.Config); !st) return core::fail(core::wrap(st.error(), "install " + name));
  if (auto st = t->module->Start(ctx); !st) {
    return core::fail(core::wrap(st.error(), "start " + name + " after install"));
  }
  markActivated(name);
  logger::info("module installed and started", {{"module", name}});
  return status_json(*t->module);
}

core::Result<core::ojson> Registry::RemoveModule(const core::Context& ctx, std::string_view payload) {
  auto t = resolve(*this, payload, "remove");
  if (!t) return core::fail(t.error());
  const std::string& name = t->payload.Module;
  if (IsCore(normalizeModuleName(name))) {
    logger::warn("remove_module fuer Kern-Modul abgelehnt", {{"module", name}});
    return core::fail("modul " + core::quote(name) +
                      " gehoert zum Kern des Agents (Ueberwachung und Updates) und kann nicht entfernt werden");
  }
  // A module that cannot stop cleanly is still uninstalled.
  (void)t->module->Stop(ctx);
  if (auto st = t->module->Uninstall(ctx, t->payload.KeepData); !st) {
    return core::fail(core::wrap(st.error(), "uninstall " + name));
  }
  clearActivated(name);
  logger::info("module removed", {{"module", name}});
  return core::ojson{{"status", "removed"}};
}

core::Result<core::ojson> Registry::ConfigureModule(const core::Context& ctx, std::string_view payload) {
  auto t = resolve(*this, payload, "configure");
  if (!t) return core::fail(t.error());
  if (auto st = t->module->Configure(ctx, t->payload.Config); !st) {
    return core::fail(core::wrap(st.error(), "configure " + t->payload.Module));
  }
  return status_json(*t->module);
}

core::Result<core::ojson> Registry::ExecuteCommand(const core::Context& ctx, std::string_view payload) {
  auto t = resolve(*this, payload, "execute");
  if (!t) return core::fail(t.error());
  const std::string& name = t->payload.Module;
  if (!t->payload.Command) return core::fail("command is required");
  const Command& cmd = *t->payload.Command;
  if (!IsActivated(name)) {
    if (mustBeActivated(name, *t->module)) {
      logger::warn("module command abgelehnt: modul nicht aktiviert", {{"module", name}, {"command", cmd.Name}});
      return core::fail("modul " + core::quote(name) + " ist auf diesem Agent nicht aktiviert — Befehl " + core::quote(cmd.Name) +
                        " abgelehnt. Modul zuerst installieren (install_module) oder in AGENT_MODULES_ENABLED eintragen");
    }
    logger::warn("module command an nicht aktiviertes modul (im nicht-strikten Modus zugelassen)",
                 {{"module", name},
                  {"command", cmd.Name},
                  {"hinweis", "AGENT_STRICT_MODULE_ACTIVATION=true blockt solche Befehle"}});
  }
  return t->module->HandleCommand(ctx, cmd);
}

void StartEnabledModules(const core::Context& ctx, Registry& registry, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto m = registry.Get(name);
    if (!m) {
      logger::warn("enabled module not registered", {{"module", name}});
      continue;
    }
    auto status = m->Status();
    if (status.State == kRunning) continue;
    // A module this system cannot run answers each command with why; its start is no error.
    if (status.State == "disabled") {
      logger::info("enabled module not started", {{"module", name}, {"reason", status.Message}});
      continue;
    }
    logger::info("starting enabled module", {{"module", name}});
    if (auto st = m->Start(ctx); !st) logger::error("failed to start module", {{"module", name}, {"error", st.error()}});
  }
}

void StopAllModules(const core::Context& ctx, Registry& registry) {
  std::shared_lock lk(registry.mu_);
  for (const auto& [name, m] : registry.modules_) {
    if (m->Status().State != kRunning) continue;
    logger::info("stopping module", {{"module", name}});
    if (auto st = m->Stop(ctx); !st) logger::error("failed to stop module", {{"module", name}, {"error", st.error()}});
  }
}

}  // namespace tlx::module
