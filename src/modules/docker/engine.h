#pragma once
// The module's only way to the container engine: HTTP/1.1 on a local endpoint, API pinned at
// /v1.41, typed reads, failure reasons for the platform.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "modules/docker/engine_transport.h"

namespace tlx::modules::docker {

inline constexpr const char* kApiPrefix = "/v1.41";
inline constexpr size_t kMaxAntwort = 8388608;      // decoded reads
inline constexpr size_t kMaxFehlerAntwort = 65536;  // error and action replies
// Values (keys, scalars, arrays, objects) of a decoded reply. A container in the engine's list has
// about 60, so this takes a list of some 6,500 containers, and bounds what reading the costliest
// text (empty objects, 3 bytes a value) costs at about 45 MB, where 8 MiB of it unbounded cost
// about 270 MB.
inline constexpr size_t kMaxAntwortWerte = 400000;

// Attached to the error of a reply with a non-success status.
struct EngineFehler : core::ErrorDetail {
  int Status = 0;
  std::string Meldung;
};
core::Error engineFehler(int status, std::string_view body);

// Reason codes of a failed request.
inline constexpr const char* kSocketFehlt = "socket_fehlt";
inline constexpr const char* kKeineRechte = "keine_rechte";
inline constexpr const char* kEngineSteht = "engine_steht";
inline constexpr const char* kZeitueberschreitung = "zeitueberschreitung";
inline constexpr const char* kSonstiges = "sonstiges";
// Empty for no error.
std::string grundAusFehler(const std::optional<core::Error>& err);

// Engine reply records; keys of the engine are matched case-insensitively.
struct Komponente {
  std::string Name, Version;
};
struct VersionInfo {
  std::string Version, ApiVersion, MinAPIVersion, Os, Arch, KernelVersion;
  std::string PlatformName;
  std::vector<Komponente> Components;
  // "podman" or "docker".
  std::string Runtime() const;
};

struct ContainerPort {
  std::string IP;
  int64_t PrivatePort = 0, PublicPort = 0;
  std::string Type;
};
struct ContainerMount {
  std::string Type, Name, Source, Destination;
  bool RW = false;
};
struct ContainerListe {
  std::string Id;
  std::vector<std::string> Names;
  std::string Image, ImageID, Command;
  int64_t Created = 0;
  std::string State, Status;
  std::vector<ContainerPort> Ports;
  std::map<std::string, std::string> Labels;
  std::vector<ContainerMount> Mounts;
  std::map<std::string, std::string> Networks;  // name -> NetworkID
};
struct ContainerDetail {
  std::string Id, Name;
  std::optional<int64_t> RestartCount;
  std::string StateStatus;
  bool Running = false;
  int64_t ExitCode = 0;
  std::string StartedAt, FinishedAt;
  std::optional<std::string> HealthStatus;
  int64_t FailingStreak = 0;
  std::string RestartPolicy;
  bool Tty = false;
};
struct StatsAntwort {
  std::string Read;
  uint64_t TotalUsage = 0, SystemUsage = 0, PreTotalUsage = 0, PreSystemUsage = 0;
  size_t PerCpuCount = 0;
  uint32_t OnlineCpus = 0;
  uint64_t MemUsage = 0, MemLimit = 0;
  std::map<std::string, uint64_t> MemStats;
  uint64_t NetRx = 0, NetTx = 0;  // summed over interfaces
  std::vector<std::pair<std::string, uint64_t>> Blkio;  // op, value
  uint64_t Pids = 0;
};
struct ImageListe {
  std::string Id;
  std::vector<std::string> RepoTags;
  int64_t Created = 0, Size = 0, SharedSize = 0, Containers = 0;
};
struct VolumeListe {
  std::string Name, Driver, Mountpoint, CreatedAt;
  std::map<std::string, std::string> Labels;
  bool HatUsage = false;
  int64_t UsageSize = 0, RefCount = 0;
};
struct NetzwerkListe {
  std::string Id, Name, Driver, Scope;
  bool Internal = false;
};
struct DfAntwort {
  int64_t LayersSize = 0;
  std::vector<ImageListe> Images;
  std::vector<std::pair<std::string, int64_t>> Containers;  // Id, SizeRw
  std::vector<VolumeListe> Volumes;
  struct Cache {
    std::string ID;
    int64_t Size = 0;
    bool InUse = false, Shared = false;
  };
  std::vector<Cache> BuildCache;
};

// Decoders of engine replies; a wrong shape is an error, unknown keys are ignored.
core::Status decode(const core::json& j, VersionInfo& out);
core::Status decode(const core::json& j, std::vector<ContainerListe>& out);
core::Status decode(const core::json& j, ContainerDetail& out);
core::Status decode(const core::json& j, StatsAntwort& out);
core::Status decode(const core::json& j, std::vector<ImageListe>& out);
core::Status decode(const core::json& j, std::vector<VolumeListe>& out);  // the reply's "Volumes"
core::Status decode(const core::json& j, std::vector<NetzwerkListe>& out);
core::Status decode(const core::json& j, DfAntwort& out);

// Gets the body in pieces, once the status was 2xx; false stops the read.
using BodyFunc = std::function<bool(std::string_view chunk)>;

// One engine endpoint. Safe for concurrent use; every connection is opened for its request.
class Engine {
 public:
  explicit Engine(std::string pfad);
  const std::string& Pfad() const { return pfad_; }
  void Schliessen() {}  // no connection outlives its request

  // laenge, if given, gets the length of the reply's body.
  core::Status get(const core::Context& ctx, std::chrono::milliseconds deadline, const std::string& path,
                   core::json* out, size_t* laenge = nullptr) const;
  // The status comes with the error too, so callers can name it.
  std::pair<int, core::Status> post(const core::Context& ctx, std::chrono::milliseconds deadline,
                                    const std::string& path) const;
  // The body of a 2xx reply goes to on_body until it answers false, the body ends or ctx ends
  // (which is how a caller closes the stream). A non-2xx reply gives an EngineFehler.
  core::Status stream(const core::Context& ctx, const std::string& path, const BodyFunc& on_body) const;

  core::Result<VersionInfo> Version(const core::Context& ctx) const;
  core::Result<std::vector<ContainerListe>> Containers(const core::Context& ctx) const;
  core::Result<ContainerDetail> Inspect(const core::Context& ctx, const std::string& id) const;
  core::Result<StatsAntwort> Stats(const core::Context& ctx, const std::string& id) const;
  core::Result<std::vector<ImageListe>> Images(const core::Context& ctx) const;
  core::Result<std::vector<VolumeListe>> Volumes(const core::Context& ctx) const;
  core::Result<std::vector<NetzwerkListe>> Networks(const core::Context& ctx) const;
  core::Result<DfAntwort> SystemDf(const core::Context& ctx) const;

 private:
  template <class T>
  core::Result<T> lese(const core::Context& ctx, std::chrono::milliseconds deadline, const std::string& path) const;
  std::string url(const std::string& path) const;

  std::string pfad_;
  EngineTransport transport_;
};

// The engine for a path, or the reason code why the path is declined.
using EngineErzeuger = std::function<std::variant<std::shared_ptr<Engine>, std::string>(const std::string& pfad)>;
// Declines a path that does not exist or cannot be reached for lack of rights.
EngineErzeuger StandardErzeuger();

// A container identifier or name fit for a URL path: 1 to 255 bytes of letters, digits, "_.-".
bool gueltigeContainerId(std::string_view id);

}  // namespace tlx::modules::docker
