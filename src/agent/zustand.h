#pragma once
// The running agent's state for --status: a file beside the executable that the agent rewrites at
// start, on connect and disconnect, after each heartbeat, when the release window changes and at
// stop. The directory's lock tells whether it still runs.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"

namespace tlx::agent {

inline constexpr const char* kZustandDatei = "status.json";

struct ModulZustand {
  std::string Name;       // "name"
  std::string State;      // "state"
  core::MaybeTime Since;  // "since"
};

// Never a secret: the server URL is redacted before it is kept, module messages are left out.
struct Zustand {
  int64_t Pid = 0;                   // "pid"
  uint64_t ProzessStart = 0;         // "prozessStart": the system's count, against PID reuse
  std::string Version;               // "version"
  core::MaybeTime GestartetAt;       // "gestartetAt"
  std::string Server;                // "server"
  std::string AgentID;               // "agentId"
  bool Verbunden = false;            // "verbunden"
  core::MaybeTime Seit;              // "seit": since when connected, or since when not
  core::MaybeTime LetzterHeartbeat;  // "letzterHeartbeat", left out when none
  core::MaybeTime FreigabeBis;       // "freigabeBis", left out when no window is open
  std::vector<ModulZustand> Module;  // "module", in name order
  bool Beendet = false;              // "beendet": written by the stop
  core::MaybeTime Aktualisiert;      // "aktualisiert"
};

std::string EncodeZustand(const Zustand& z);
core::Result<Zustand> DecodeZustand(std::string_view text);

// Readable by root and the tray's group, as tray-info.json (which names agent and server too).
core::Status ZustandSchreiben(const std::string& path, const Zustand& z);

// The exit codes of --status.
inline constexpr int kStatusVerbunden = 0;
inline constexpr int kStatusGetrennt = 1;
inline constexpr int kStatusLaeuftNicht = 3;
inline constexpr int kStatusUnbekannt = 4;

// --status for the agent in agent_dir: prints what the lock and the state file say; returns the
// exit code. now for the window's end.
int StatusAusgeben(const std::string& agent_dir, std::ostream& out, core::SysTime now);

}  // namespace tlx::agent
