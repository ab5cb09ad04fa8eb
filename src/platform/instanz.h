#pragma once
// One agent per directory: a lock on a file there, held for the life of the process, and the
// identity of a process that survives the reuse of its PID.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace tlx::platform {

inline constexpr const char* kSperrDatei = "telvarinox-agent.lock";
// Set by a restart in the environment of the successor it starts: the predecessor holds the lock
// until it has exited, a moment after the successor began.
inline constexpr const char* kNachfolgerVariable = "TLX_NACHFOLGER";
inline constexpr auto kNachfolgerWartezeit = std::chrono::seconds(30);

// A running process: its PID and its start as the system counts it (not a wall time).
struct ProzessKennung {
  int64_t pid = 0;
  uint64_t start = 0;
  bool operator==(const ProzessKennung&) const = default;
};

ProzessKennung EigenerProzess();
// The start of the process with this PID now; nullopt when there is none or it cannot be asked.
std::optional<uint64_t> ProzessStart(int64_t pid);

// Detail of the error when another process holds the lock; holder is empty when its file could
// not be read.
struct SperreBelegt : core::ErrorDetail {
  std::optional<ProzessKennung> halter;
};

class Instanzsperre {
 public:
  virtual ~Instanzsperre() = default;  // releases the lock
};

// Takes the lock on the file at path (created readable by this account alone: anyone who could
// open it could also hold it and keep the agent from starting), waiting up to `warten` while
// another process holds it, and writes this process's identity into it. The file stays when the
// lock is released. Error with SperreBelegt when another process holds it.
core::Result<std::unique_ptr<Instanzsperre>> InstanzSperren(const std::string& path, std::chrono::milliseconds warten);

enum class Sperrzustand { frei, gehalten, unbekannt };
struct Sperrtest {
  Sperrzustand zustand = Sperrzustand::unbekannt;
  std::optional<ProzessKennung> halter;  // from the file, when held
};
// Whether a process holds the lock, without taking it; unbekannt when the file cannot be opened
// (another account's).
Sperrtest InstanzPruefen(const std::string& path);

// "in <dir> laeuft bereits ein Agent (PID n)", with SperreBelegt.
core::Error SperreBelegtFehler(const std::string& path, std::optional<ProzessKennung> halter);
// One attempt of InstanzSperren, per system; the same errors.
core::Result<std::unique_ptr<Instanzsperre>> InstanzSperrenVersuch(const std::string& path);

// "1234 5678\n" and back.
std::string KennungText(const ProzessKennung& k);
std::optional<ProzessKennung> KennungLesen(std::string_view text);

}  // namespace tlx::platform
