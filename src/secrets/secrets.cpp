#include "secrets/secrets.h"

#include <openssl/crypto.h>

#include <limits>
#include <vector>

#include "core/file.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "platform/data_protection.h"

namespace tlx::secrets {

// Per system (secrets_linux.cpp, secrets_windows.cpp): gives path to the tray's group.
core::Status tray_gruppe_setzen(const std::string& path, GruppenId gruppe);

using core::fail;
using core::ojson;
using core::wrap;

namespace {

std::string beside_executable(const char* name) {
  std::string exe = core::executable_path();
  if (exe.empty()) return name;
  return core::join_path(core::dir_name(exe), name);
}

// Wipes a plaintext copy of the credentials when it goes out of scope.
struct Wiped {
  std::string s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

std::string Path() { return beside_executable("credentials.dat"); }
std::string TrayInfoPath() { return beside_executable("tray-info.json"); }

core::Status Save(const std::string& path, const std::string& agent_id, const std::string& api_key,
                  const std::string& exit_password_hash) {
  ojson j;
  j["agentId"] = agent_id;
  j["apiKey"] = api_key;
  if (!exit_password_hash.empty()) j["exitPasswordHash"] = exit_password_hash;
  Wiped plain{core::dump(j)};
  const auto& prot = platform::MachineProtector();
  auto sealed = prot.Protect(plain.s);
  if (!sealed) return fail(wrap(sealed.error(), "encrypt credentials"));
  if (auto st = core::write_file_atomic(path, *sealed, 0600); !st) return st;
  // Like the access-rights step on Windows, a failure here does not fail the save.
  (void)prot.RestrictSecretFile(path);
  return {};
}

core::Status CheckSavable(const std::string& path) {
  if (auto sealed = platform::MachineProtector().Protect("probe"); !sealed)
    return fail(wrap(sealed.error(), "encrypt credentials"));
  if (auto st = core::check_dir_writable(core::dir_name(path)); !st) return fail(wrap(st.error(), "write tmp"));
  return {};
}

core::Result<Credentials> Load(const std::string& path) {
  auto data = core::read_file(path);
  if (!data) return fail(data.error());
  auto plain = platform::MachineProtector().Unprotect(*data);
  if (!plain) return fail(wrap(plain.error(), "decrypt credentials"));
  Wiped text{std::move(*plain)};
  return DecodeCredentials(text.s);
}

core::Result<Credentials> DecodeCredentials(std::string_view plaintext) {
  auto j = core::parse_json(plaintext);
  if (!j) return fail(wrap(j.error(), "unmarshal credentials"));
  if (!j->is_object()) return fail("unmarshal credentials: not a JSON object");
  Credentials c;
  try {
    if (auto it = j->find("agentId"); it != j->end() && !it->is_null()) c.AgentID = it->get<std::string>();
    if (auto it = j->find("apiKey"); it != j->end() && !it->is_null()) c.APIKey = it->get<std::string>();
    if (auto it = j->find("exitPasswordHash"); it != j->end() && !it->is_null())
      c.ExitPasswordHash = it->get<std::string>();
  } catch (const core::json::exception& e) {
    return fail(std::string("unmarshal credentials: ") + e.what());
  }
  return c;
}

core::Status SetExitPasswordHash(const std::string& path, const std::string& hash) {
  auto c = Load(path);
  if (!c) return fail(c.error());
  return Save(path, c->AgentID, c->APIKey, hash);
}

namespace {
bool fits_int(const core::json& v) {
  constexpr auto lo = std::numeric_limits<int>::min();
  constexpr auto hi = std::numeric_limits<int>::max();
  if (v.is_number_float()) {
    double d = v.get<double>();
    return d > static_cast<double>(lo) - 1.0 && d < static_cast<double>(hi) + 1.0;
  }
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(hi);
  auto i = v.get<int64_t>();
  return i >= lo && i <= hi;
}

std::string encode_tray_info(const TrayInfo& info) {
  ojson j;
  j["agentId"] = info.AgentID;
  j["serverUrl"] = info.ServerURL;
  if (info.FreigabePort != 0) j["freigabePort"] = info.FreigabePort;
  j["lastUpdated"] = core::rfc3339_nano_utc(info.LastUpdated);
  if (!info.FreigabeToken.empty()) j["freigabeToken"] = info.FreigabeToken;
  return core::dump_indented(j, 2);
}
}  // namespace

core::Status SaveTrayInfo(const std::string& path, TrayInfo info) { return SaveTrayInfo(path, info, TrayGruppe()); }

core::Status SaveTrayInfo(const std::string& path, TrayInfo info, std::optional<GruppenId> gruppe) {
  info.LastUpdated = core::system_clock().now();
  std::string text = encode_tray_info(info);
  auto old = LoadTrayInfo(path);
  bool gleich = old && old->AgentID == info.AgentID && old->ServerURL == info.ServerURL &&
                old->FreigabePort == info.FreigabePort && old->FreigabeToken == info.FreigabeToken;
  if (!gleich) return FuerTrayGruppeSchreiben(path, text, gruppe);
  if (!gruppe) return {};
  return tray_gruppe_setzen(path, *gruppe);
}

core::Status FuerTrayGruppeSchreiben(const std::string& path, std::string_view text, std::optional<GruppenId> gruppe) {
  if (auto st = core::write_file_atomic(path, text, 0640); !st) return st;
  if (!gruppe) return {};
  return tray_gruppe_setzen(path, *gruppe);
}

core::Result<TrayInfo> LoadTrayInfo(const std::string& path) {
  auto data = core::read_file(path);
  if (!data) return fail(data.error());
  return DecodeTrayInfo(*data);
}

core::Result<TrayInfo> DecodeTrayInfo(std::string_view text) {
  auto j = core::parse_json(text);
  if (!j) return fail(wrap(j.error(), "unmarshal tray info"));
  if (!j->is_object()) return fail("unmarshal tray info: not a JSON object");
  TrayInfo t;
  try {
    if (auto it = j->find("agentId"); it != j->end() && !it->is_null()) t.AgentID = it->get<std::string>();
    if (auto it = j->find("serverUrl"); it != j->end() && !it->is_null()) t.ServerURL = it->get<std::string>();
    if (auto it = j->find("freigabePort"); it != j->end() && !it->is_null()) {
      // get<int>() is undefined for a float outside int and wraps a large integer onto another port.
      if (it->is_number() && !fits_int(*it)) return fail("unmarshal tray info: freigabePort is out of range");
      t.FreigabePort = it->get<int>();
    }
    if (auto it = j->find("freigabeToken"); it != j->end() && !it->is_null()) {
      t.FreigabeToken = it->get<std::string>();
    }
    if (auto it = j->find("lastUpdated"); it != j->end() && it->is_string()) {
      auto tp = core::parse_rfc3339(it->get<std::string>());
      if (!tp) return fail("unmarshal tray info: lastUpdated is not an RFC 3339 time");
      t.LastUpdated = *tp;
    }
  } catch (const core::json::exception& e) {
    return fail(std::string("unmarshal tray info: ") + e.what());
  }
  return t;
}

}  // namespace tlx::secrets
