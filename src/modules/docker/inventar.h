#pragma once
// The three reports of the engine's state: inventory, statistics and objects.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "modules/docker/engine.h"

namespace tlx::modules::docker {

inline constexpr size_t kMaxContainer = 200;
inline constexpr size_t kParallel = 4;

struct HostStand {
  std::string runtime, engineVersion, apiVersion, os, arch, kernelVersion, socketPath;
  int64_t containersTotal = 0, containersRunning = 0, containersStopped = 0;
};

struct Container {
  std::string containerId, name, image, imageId, command, state, status, health;
  int64_t exitCode = 0;
  std::optional<int64_t> restartCount;
  std::string restartPolicy;
  bool tty = false;
  std::string createdAt, startedAt, finishedAt;
  std::vector<ContainerPort> ports;
  std::map<std::string, std::string> labels;
  std::vector<ContainerMount> mounts;
  std::string composeProject, composeService, inspectError;
};

struct Inventar {
  HostStand host;
  std::vector<Container> containers;
  std::string reportedAt, warning;
};

struct ContainerStats {
  std::string containerId, name;
  double cpuPercent = 0;
  uint64_t memUsed = 0, memLimit = 0;
  double memPercent = 0;
  uint64_t netRx = 0, netTx = 0, blkRead = 0, blkWrite = 0, pids = 0;
  std::string error;
};

struct StatsMeldung {
  std::vector<ContainerStats> containers;
  std::string reportedAt;
};

struct Image {
  std::string imageId;
  std::vector<std::string> repoTags;
  std::string created;
  int64_t size = 0, sharedSize = -1, containers = -1;
  bool dangling = false, unused = false;
};
struct Volume {
  std::string name, driver, mountpoint;
  std::map<std::string, std::string> labels;
  std::string createdAt;
  int64_t size = -1, refCount = -1;
  bool unused = false;
};
struct Netzwerk {
  std::string networkId, name, driver, scope;
  bool internal = false;
  int64_t containers = 0;
  bool unused = false;
};
struct Platz {
  int64_t layersSize = 0, imagesTotal = 0, imagesActive = 0, imagesSize = 0, imagesReclaimable = 0,
          containersSize = 0, volumesSize = 0, volumesReclaimable = 0, buildCache = 0, buildCacheReclaimable = 0;
  std::string dfError;
};
struct ObjekteMeldung {
  std::vector<Image> images;
  std::vector<Volume> volumes;
  std::vector<Netzwerk> networks;
  Platz df;
  std::string reportedAt, warning;
};

void to_json(core::ojson& j, const ContainerPort& p);
void to_json(core::ojson& j, const ContainerMount& m);
void to_json(core::ojson& j, const HostStand& h);
void to_json(core::ojson& j, const Container& c);
void to_json(core::ojson& j, const Inventar& i);
void to_json(core::ojson& j, const ContainerStats& s);
void to_json(core::ojson& j, const StatsMeldung& s);
void to_json(core::ojson& j, const Image& i);
void to_json(core::ojson& j, const Volume& v);
void to_json(core::ojson& j, const Netzwerk& n);
void to_json(core::ojson& j, const Platz& p);
void to_json(core::ojson& j, const ObjekteMeldung& o);

// Fails when the engine is lost (version or list unreadable).
core::Result<Inventar> leseInventar(const core::Context& ctx, const Engine& engine, core::SysTime now);
StatsMeldung leseStats(const core::Context& ctx, const Engine& engine, const Inventar* inventar, core::SysTime now);
ObjekteMeldung leseObjekte(const core::Context& ctx, const Engine& engine, core::SysTime now);

Platz rechnePlatz(const DfAntwort& df);
ContainerStats rechneStats(const std::string& id, const std::string& name, const StatsAntwort& reply);
Container ausListe(const ContainerListe& e);
void ergaenzeDetail(Container& c, const ContainerDetail& d);
std::string zeitOderLeer(const std::string& text);

// Runs fn(i) for i in [0, n) with at most kParallel at once; an index whose turn comes after
// ctx ended gets skipped(i) instead.
void parallel(const core::Context& ctx, size_t n, const std::function<void(size_t)>& fn,
              const std::function<void(size_t)>& skipped);

}  // namespace tlx::modules::docker
