#pragma once
// The encrypted credential store (credentials.dat) and the unprotected tray-info.json.
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace tlx::secrets {

struct Credentials {
  std::string AgentID;           // "agentId"
  std::string APIKey;            // "apiKey"
  std::string ExitPasswordHash;  // "exitPasswordHash", left out when empty
};

struct TrayInfo {
  std::string AgentID;      // "agentId"
  std::string ServerURL;    // "serverUrl"
  int FreigabePort = 0;     // "freigabePort", left out when 0
  core::SysTime LastUpdated{};  // "lastUpdated"
  std::string FreigabeToken;    // "freigabeToken": the endpoint's token for this run, left out when empty
};

// credentials.dat / tray-info.json beside the executable (bare names if that is unknown).
std::string Path();
std::string TrayInfoPath();

core::Status Save(const std::string& path, const std::string& agent_id, const std::string& api_key,
                  const std::string& exit_password_hash);
// Whether Save could write path now: the machine key is derivable and the directory takes a
// new file. Checked before anything is spent that a failed save would lose.
core::Status CheckSavable(const std::string& path);
// A read error comes back unwrapped so that a permission problem stays recognisable.
core::Result<Credentials> Load(const std::string& path);
// The decrypted content of credentials.dat. Errors: "unmarshal credentials: ...".
core::Result<Credentials> DecodeCredentials(std::string_view plaintext);
core::Status SetExitPasswordHash(const std::string& path, const std::string& hash);

// The group whose members' trays may read tray-info.json. --install creates it; who is in it is
// the administrator's choice, so the endpoint's token reaches no one else.
inline constexpr const char* kTrayGruppe = "telvarinox-tray";
// A group id (gid_t where there is one).
using GruppenId = unsigned int;
// Its id; nullopt while it does not exist (always on Windows, where the file keeps the folder's
// access rights).
std::optional<GruppenId> TrayGruppe();

// Replaces the file at path atomically with text, mode 0640, readable by root and the tray's group
// only: it goes to that group when it exists; otherwise its group stays as it is.
core::Status FuerTrayGruppeSchreiben(const std::string& path, std::string_view text,
                                     std::optional<GruppenId> gruppe = TrayGruppe());

// Mode 0640: the token in it is for root and the tray's group only. The file goes to that group
// when it exists (also when the content is unchanged); otherwise its group stays as it is.
core::Status SaveTrayInfo(const std::string& path, TrayInfo info);
core::Status SaveTrayInfo(const std::string& path, TrayInfo info, std::optional<GruppenId> gruppe);
core::Result<TrayInfo> LoadTrayInfo(const std::string& path);
// Errors: "unmarshal tray info: ...".
core::Result<TrayInfo> DecodeTrayInfo(std::string_view text);

}  // namespace tlx::secrets
