#include "config/config.h"

#include <cstdlib>
#include <optional>
#include <set>

#include "config/dotenv.h"
#include "core/env.h"
#include "core/file.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "secrets/secrets.h"

namespace tlx::config {

namespace {

std::string get_env(const char* key, const std::string& def) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

struct BadLine {
  int number;
  std::string key;  // empty when the line names none
};

std::vector<BadLine> merge_env_file(const std::string& path) {
  auto text = core::read_file(path);
  if (!text) return {};
  auto parsed = ParseDotenv(*text);
  std::vector<BadLine> bad;
  auto lines = core::split(*text, "\n");
  for (int line : parsed.bad_lines) {
    std::string key = line >= 1 && static_cast<size_t>(line) <= lines.size() ? AssignedKey(lines[line - 1]) : "";
    // The line itself may hold a secret: only its number and key are shown.
    logger::warn("config: .env-Zeile ignoriert (kein KEY=VALUE)", {{"path", path}, {"line", line}, {"key", key}});
    bad.push_back({line, std::move(key)});
  }
  // The process environment wins; within the file the last assignment of a key wins, as
  // dotenv readers do.
  std::set<std::string> from_process;
  for (const auto& [k, v] : parsed.vars)
    if (std::getenv(k.c_str()) != nullptr) from_process.insert(k);
  for (const auto& [k, v] : parsed.vars) {
    if (!from_process.contains(k)) core::set_env(k, v);
  }
  return bad;
}

// The setting in force for a key of the table, as it would stand in .env; nothing for the
// secrets and for keys that are not ours.
std::optional<std::string> in_force(const Config& c, std::string_view key) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  if (key == "AGENT_SERVER_URL") return c.Server.URL;
  if (key == "AGENT_LOG_LEVEL") return c.Logging.Level;
  if (key == "AGENT_LOG_FILE") return c.Logging.File;
  if (key == "AGENT_UPDATE_CHANNEL") return c.Update.Channel;
  if (key == "AGENT_AUTO_UPDATE") return flag(c.Update.Auto);
  if (key == "AGENT_STRICT_MODULE_ACTIVATION") return flag(c.Modules.StrictActivation);
  if (key == "AGENT_MODULES_ENABLED") {
    std::string out;
    for (const auto& m : c.Modules.Enabled) out += (out.empty() ? "" : ",") + m;
    return out;
  }
  return std::nullopt;
}

void tell_bad_lines(Config& c, const std::string& path, const std::vector<BadLine>& bad) {
  for (const auto& b : bad) {
    if (b.key.empty()) continue;
    std::string text = b.key + " in " + path + " (Zeile " + std::to_string(b.number) +
                       ") nicht lesbar, etwa ein Anfuehrungszeichen ohne Ende -- die Zeile gilt nicht";
    if (auto v = in_force(c, b.key)) text += ", es gilt " + b.key + "=" + *v;
    c.Hinweise.push_back(std::move(text));
  }
}

}  // namespace

std::string AgentDir() {
  std::string exe = core::executable_path();
  if (exe.empty()) return ".";
  return core::dir_name(exe);
}

std::string EnvPath(const std::string& agent_dir) {
  std::string p = core::join_path(agent_dir, ".env");
  if (core::file_exists(p)) return p;
  return ".env";
}

void StripBOM(const std::string& path) {
  auto data = core::read_file(path);
  if (!data) return;
  if (data->size() > 2 && data->starts_with("\xEF\xBB\xBF")) {
    // The owner chose the file's mode (it may have held the API key): keep it.
    (void)core::write_file_atomic(path, std::string_view(*data).substr(3), core::file_mode(path).value_or(0644));
  }
}

std::vector<std::string> SplitModules(const std::string& value) {
  std::vector<std::string> out;
  for (const auto& piece : core::split(value, ",")) {
    auto t = core::trim(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

core::Status RewriteEnvWithoutSecrets(const std::string& path) {
  auto data = core::read_file(path);
  if (!data) return core::fail(data.error());
  std::vector<std::string> kept;
  if (data->find("credentials.dat") == std::string::npos) {
    kept.emplace_back("# AGENT_ID + AGENT_API_KEY sind jetzt in credentials.dat (DPAPI-encrypted, machine-bound).\n");
  }
  for (auto& line : core::split(*data, "\n")) {
    auto t = core::trim(line);
    if (t.starts_with("AGENT_ID=") || t.starts_with("AGENT_API_KEY=")) continue;
    // Other spellings the reader accepts ("export AGENT_ID=", "AGENT_ID =") would keep the secret in clear.
    auto key = AssignedKey(line);
    if (key == "AGENT_ID" || key == "AGENT_API_KEY") continue;
    kept.push_back(std::move(line));
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return core::write_file_atomic(path, out, core::file_mode(path).value_or(0644));
}

core::Status MigrateEnvToCredentials(const std::string& agent_id, const std::string& api_key,
                                     const std::string& env_path, const std::string& store_path) {
  if (auto st = secrets::Save(store_path, agent_id, api_key, ""); !st) {
    return core::fail(core::wrap(st.error(), "save encrypted"));
  }
  auto back = secrets::Load(store_path);
  if (back && back->AgentID == agent_id && back->APIKey == api_key) {
    return RewriteEnvWithoutSecrets(env_path);
  }
  (void)core::remove_file(store_path);
  std::string load_err = back ? "" : back.error().text();
  return core::fail("verifikation: encrypted load lieferte abweichende Werte (load err=" + load_err + ")");
}

core::Result<Config> Load() { return Load(AgentDir()); }

core::Result<Config> Load(const std::string& agent_dir) {
  std::string env_path = EnvPath(agent_dir);
  StripBOM(env_path);
  auto bad = merge_env_file(env_path);

  Config cfg;
  cfg.Server.URL = get_env("AGENT_SERVER_URL", kDefaultServerURL);
  cfg.Server.AgentID = get_env("AGENT_ID", "");
  cfg.Server.APIKey = get_env("AGENT_API_KEY", "");
  // Read once; every child process would inherit it otherwise.
  core::unset_env("AGENT_API_KEY");
  cfg.Modules.Enabled = SplitModules(get_env("AGENT_MODULES_ENABLED", "monitoring"));
  cfg.Modules.StrictActivation = get_env("AGENT_STRICT_MODULE_ACTIVATION", "false") == "true";
  cfg.Logging.Level = get_env("AGENT_LOG_LEVEL", "debug");
  cfg.Logging.File = get_env("AGENT_LOG_FILE", core::join_path(agent_dir, "telvarinox-agent.log"));
  cfg.Update.Auto = get_env("AGENT_AUTO_UPDATE", "true") == "true";
  cfg.Update.Channel = get_env("AGENT_UPDATE_CHANNEL", "stable");
  tell_bad_lines(cfg, env_path, bad);

  std::string store = core::join_path(agent_dir, "credentials.dat");
  if (!core::file_exists(store)) {
    if (!cfg.Server.AgentID.empty() && !cfg.Server.APIKey.empty()) {
      if (auto m = MigrateEnvToCredentials(cfg.Server.AgentID, cfg.Server.APIKey, env_path, store); !m) {
        logger::warn("config: migration .env -> credentials.dat fehlgeschlagen \xE2\x80\x94 Plaintext bleibt vorerst aktiv",
                     {{"error", m.error()}});
      } else {
        logger::info("config: credentials migriert von .env (plaintext) -> credentials.dat (encrypted)");
      }
    }
    return cfg;
  }

  auto creds = secrets::Load(store);
  if (!creds) {
    const auto& err = creds.error();
    if (core::is(err, core::ErrorKind::permission)) {
      logger::debug(
          "config: credentials.dat nicht lesbar (Prozess hat nicht die ACL-Rechte \xE2\x80\x94 typisch fuer Tray in "
          "User-Session)",
          {{"path", store}});
    } else if (err.text().find("decrypt") == std::string::npos) {
      logger::warn("config: credentials.dat konnte nicht gelesen werden", {{"error", err}});
    } else {
      logger::warn(
          "config: credentials.dat vorhanden aber nicht entschluesselbar \xE2\x80\x94 wurde die Maschine umgezogen?",
          {{"error", err}});
    }
    return cfg;
  }
  if (!creds->AgentID.empty()) {
    cfg.Server.AgentID = creds->AgentID;
    cfg.Server.APIKey = creds->APIKey;
    cfg.Server.ExitPasswordHash = creds->ExitPasswordHash;
    logger::debug("config: credentials aus encrypted store geladen");
  }
  return cfg;
}

}  // namespace tlx::config
