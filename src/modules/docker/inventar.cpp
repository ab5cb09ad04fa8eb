/*
 * Turns engine replies into the module's reports: the container inventory, usage figures, and
 * images, volumes and networks with their disk space. leseInventar fails without the version or
 * the list; leseStats works on an inventory read earlier, so it asks only for containers that were
 * running then; leseObjekte always gives a report and collects failed parts as warnings. Requests
 * per container run through parallel, where a worker writes only the slot of its index, and
 * sorting waits until all are done. The to_json functions give the reports their JSON form.
 */
#include "modules/docker/inventar.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "core/timefmt.h"

namespace tlx::modules::docker {

using core::ojson;

namespace {

// A time the engine gives that no time stamp can hold is left out, as an absent one is.
std::string unixZeit(int64_t sec) {
  auto t = core::from_unix_seconds(sec);
  return t ? core::rfc3339_utc(*t) : std::string();
}

// Rounds to two places: 12.346 becomes 1234.6, then 1235.1, is cut to 1235 and gives 12.35. Adding
// 0.5 before the cut suits values from zero up, which is what rechneStats passes.
double zweiStellen(double v) { return std::trunc(v * 100 + 0.5) / 100; }

template <class T>
ojson liste(const std::vector<T>& v) {
  ojson a = ojson::array();
  for (const auto& e : v) a.push_back(e);
  return a;
}

ojson tabelle(const std::map<std::string, std::string>& m) {
  ojson o = ojson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

void to_json(ojson& j, const ContainerPort& p) {
  j = ojson::object();
  if (!p.IP.empty()) j["ip"] = p.IP;
  j["privatePort"] = p.PrivatePort;
  if (p.PublicPort != 0) j["publicPort"] = p.PublicPort;
  j["type"] = p.Type;
}

void to_json(ojson& j, const ContainerMount& m) {
  j = ojson::object();
  j["type"] = m.Type;
  if (!m.Name.empty()) j["name"] = m.Name;
  j["source"] = m.Source;
  j["destination"] = m.Destination;
  j["rw"] = m.RW;
}

void to_json(ojson& j, const HostStand& h) {
  j = ojson{{"runtime", h.runtime},
            {"engineVersion", h.engineVersion},
            {"apiVersion", h.apiVersion},
            {"os", h.os},
            {"arch", h.arch},
            {"kernelVersion", h.kernelVersion},
            {"socketPath", h.socketPath},
            {"containersTotal", h.containersTotal},
            {"containersRunning", h.containersRunning},
            {"containersStopped", h.containersStopped}};
}

// restartCount is null when no inspect reply gave one, which keeps unknown apart from zero
// restarts. Start and finish times, compose names and inspectError appear only when filled; an
// inspectError means the entry rests on the list alone.
void to_json(ojson& j, const Container& c) {
  j = ojson::object();
  j["containerId"] = c.containerId;
  j["name"] = c.name;
  j["image"] = c.image;
  j["imageId"] = c.imageId;
  j["command"] = c.command;
  j["state"] = c.state;
  j["status"] = c.status;
  j["health"] = c.health;
  j["exitCode"] = c.exitCode;
  j["restartCount"] = c.restartCount ? ojson(*c.restartCount) : ojson(nullptr);
  j["restartPolicy"] = c.restartPolicy;
  j["tty"] = c.tty;
  j["createdAt"] = c.createdAt;
  if (!c.startedAt.empty()) j["startedAt"] = c.startedAt;
  if (!c.finishedAt.empty()) j["finishedAt"] = c.finishedAt;
  j["ports"] = liste(c.ports);
  j["labels"] = tabelle(c.labels);
  j["mounts"] = liste(c.mounts);
  if (!c.composeProject.empty()) j["composeProject"] = c.composeProject;
  if (!c.composeService.empty()) j["composeService"] = c.composeService;
  if (!c.inspectError.empty()) j["inspectError"] = c.inspectError;
}

void to_json(ojson& j, const Inventar& i) {
  j = ojson{{"host", i.host}, {"containers", liste(i.containers)}, {"reportedAt", i.reportedAt}};
  if (!i.warning.empty()) j["warning"] = i.warning;
}

void to_json(ojson& j, const ContainerStats& s) {
  j = ojson{{"containerId", s.containerId}, {"name", s.name},         {"cpuPercent", s.cpuPercent},
            {"memUsed", s.memUsed},         {"memLimit", s.memLimit}, {"memPercent", s.memPercent},
            {"netRx", s.netRx},             {"netTx", s.netTx},       {"blkRead", s.blkRead},
            {"blkWrite", s.blkWrite},       {"pids", s.pids}};
  if (!s.error.empty()) j["error"] = s.error;
}

void to_json(ojson& j, const StatsMeldung& s) {
  j = ojson{{"containers", liste(s.containers)}, {"reportedAt", s.reportedAt}};
}

void to_json(ojson& j, const Image& i) {
  j = ojson{{"imageId", i.imageId}, {"repoTags", i.repoTags},     {"created", i.created},
            {"size", i.size},       {"sharedSize", i.sharedSize}, {"containers", i.containers},
            {"dangling", i.dangling}, {"unused", i.unused}};
  if (i.repoTags.empty()) j["repoTags"] = ojson::array();
}

void to_json(ojson& j, const Volume& v) {
  j = ojson{{"name", v.name}, {"driver", v.driver}, {"mountpoint", v.mountpoint}, {"labels", tabelle(v.labels)}};
  if (!v.createdAt.empty()) j["createdAt"] = v.createdAt;
  j["size"] = v.size;
  j["refCount"] = v.refCount;
  j["unused"] = v.unused;
}

void to_json(ojson& j, const Netzwerk& n) {
  j = ojson{{"networkId", n.networkId}, {"name", n.name},         {"driver", n.driver},
            {"scope", n.scope},         {"internal", n.internal}, {"containers", n.containers},
            {"unused", n.unused}};
}

void to_json(ojson& j, const Platz& p) {
  j = ojson{{"layersSize", p.layersSize},
            {"imagesTotal", p.imagesTotal},
            {"imagesActive", p.imagesActive},
            {"imagesSize", p.imagesSize},
            {"imagesReclaimable", p.imagesReclaimable},
            {"containersSize", p.containersSize},
            {"volumesSize", p.volumesSize},
            {"volumesReclaimable", p.volumesReclaimable},
            {"buildCache", p.buildCache},
            {"buildCacheReclaimable", p.buildCacheReclaimable}};
  if (!p.dfError.empty()) j["dfError"] = p.dfError;
}

void to_json(ojson& j, const ObjekteMeldung& o) {
  j = ojson{{"images", liste(o.images)},
            {"volumes", liste(o.volumes)},
            {"networks", liste(o.networks)},
            {"df", o.df},
            {"reportedAt", o.reportedAt}};
  if (!o.warning.empty()) j["warning"] = o.warning;
}

// Calls fn or skipped once for each index below n and returns when all are done. The calling
// thread works too, so one thread fewer than the limit is started, and none for n of 0 or 1. The
// callbacks run concurrently, so they may write only what belongs to their index, and they must
// not throw: an exception leaving a std::thread ends the process.
void parallel(const core::Context& ctx, size_t n, const std::function<void(size_t)>& fn,
              const std::function<void(size_t)>& skipped) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // fetch_add hands each index to one worker. Counting goes on after ctx has ended, so the
    // remaining entries get their skipped call instead of staying unfilled.
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      if (ctx.done()) {
        skipped(i);
      } else {
        fn(i);
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t k = 1; k < std::min(n, kParallel); ++k) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
}

// Text that does not parse and times less than 365 days after the epoch both give an empty string.
// So "0001-01-01T00:00:00Z" comes out empty, and startedAt or finishedAt then drops out of the
// JSON.
std::string zeitOderLeer(const std::string& text) {
  auto t = core::parse_rfc3339(text);
  if (!t) return "";
  // A never-started container carries the zero time.
  if (*t < core::SysTime{} + std::chrono::hours(24 * 365)) return "";
  return core::rfc3339_utc(*t);
}

// Fills what the list alone can tell, so a container can be reported even when Inspect fails. Of
// several names the first is used, without its leading slash: "/web" becomes "web".
Container ausListe(const ContainerListe& e) {
  Container c;
  c.containerId = e.Id;
  if (!e.Names.empty()) c.name = e.Names.front().starts_with('/') ? e.Names.front().substr(1) : e.Names.front();
  c.image = e.Image;
  c.imageId = e.ImageID;
  c.command = e.Command;
  c.state = e.State;
  c.status = e.Status;
  c.createdAt = unixZeit(e.Created);
  c.ports = e.Ports;
  c.labels = e.Labels;
  c.mounts = e.Mounts;
  if (auto it = e.Labels.find("com.docker.compose.project"); it != e.Labels.end()) c.composeProject = it->second;
  if (auto it = e.Labels.find("com.docker.compose.service"); it != e.Labels.end()) c.composeService = it->second;
  return c;
}

// Runs on a container that ausListe has filled. The inspect reply is the later reading, so its
// state replaces the list's unless it is empty; without a HealthStatus the health stays as it was.
void ergaenzeDetail(Container& c, const ContainerDetail& d) {
  c.restartCount = d.RestartCount;
  c.exitCode = d.ExitCode;
  c.restartPolicy = d.RestartPolicy;
  c.tty = d.Tty;
  if (!d.StateStatus.empty()) c.state = d.StateStatus;
  if (d.HealthStatus) c.health = *d.HealthStatus;
  c.startedAt = zeitOderLeer(d.StartedAt);
  c.finishedAt = zeitOderLeer(d.FinishedAt);
}

core::Result<Inventar> leseInventar(const core::Context& ctx, const Engine& engine, core::SysTime now) {
  auto version = engine.Version(ctx);
  if (!version) return core::fail(version.error());
  auto liste = engine.Containers(ctx);
  if (!liste) return core::fail(liste.error());
  Inventar inv;
  // The total is that of the engine's whole list, before the cut below; running and stopped are
  // counted at the end over the reported containers.
  inv.host = {version->Runtime(), version->Version, version->ApiVersion, version->Os, version->Arch,
              version->KernelVersion, engine.Pfad(), static_cast<int64_t>(liste->size())};
  inv.reportedAt = core::rfc3339_utc(now);
  size_t n = liste->size();
  if (n > kMaxContainer) {
    n = kMaxContainer;
    inv.warning = "Container-Liste am Deckel abgeschnitten: " + std::to_string(liste->size()) + " vorhanden, " +
                  std::to_string(kMaxContainer) + " gemeldet";
  }
  // All slots exist before the workers start, since they assign by index without a lock and the
  // vector must not grow meanwhile.
  inv.containers.resize(n);
  parallel(
      ctx, n,
      [&](size_t i) {
        Container c = ausListe((*liste)[i]);
        if (auto d = engine.Inspect(ctx, c.containerId)) {
          ergaenzeDetail(c, *d);
        } else {
          c.inspectError = d.error().text();
        }
        inv.containers[i] = std::move(c);
      },
      [&](size_t i) {
        inv.containers[i] = ausListe((*liste)[i]);
        inv.containers[i].inspectError = ctx.err().value_or(core::cancelled_error()).text();
      });
  // Containers without a compose project come first, as the empty string sorts lowest; within a
  // project the name decides, and equal entries keep the engine's order.
  std::stable_sort(inv.containers.begin(), inv.containers.end(), [](const Container& a, const Container& b) {
    return std::tie(a.composeProject, a.name) < std::tie(b.composeProject, b.name);
  });
  // Counted only now because ergaenzeDetail may have replaced the list's state. Every state but
  // "running", so "paused" and "created" too, counts as stopped.
  for (const auto& c : inv.containers) {
    if (c.state == "running") {
      ++inv.host.containersRunning;
    } else {
      ++inv.host.containersStopped;
    }
  }
  return inv;
}

ContainerStats rechneStats(const std::string& id, const std::string& name, const StatsAntwort& r) {
  ContainerStats s;
  s.containerId = id;
  s.name = name;
  double cpus = r.OnlineCpus != 0 ? r.OnlineCpus : static_cast<double>(r.PerCpuCount);
  if (cpus == 0) cpus = 1;
  // Converted before subtracting: as unsigned numbers, a counter that fell back would wrap to a
  // huge delta, while here it turns negative and cpuPercent is left alone. With 4 CPUs, a
  // cpu_delta of 50 and a sys_delta of 400 the result is 4 * 0.125 * 100 = 50, so 100 stands for
  // one CPU fully used.
  double cpu_delta = static_cast<double>(r.TotalUsage) - static_cast<double>(r.PreTotalUsage);
  double sys_delta = static_cast<double>(r.SystemUsage) - static_cast<double>(r.PreSystemUsage);
  if (r.PreSystemUsage != 0 && cpu_delta > 0 && sys_delta > 0) s.cpuPercent = zweiStellen(cpus * (cpu_delta / sys_delta) * 100);
  uint64_t used = r.MemUsage;
  auto figure = [&](const char* key) -> std::optional<uint64_t> {
    auto it = r.MemStats.find(key);
    if (it == r.MemStats.end()) return std::nullopt;
    return it->second;
  };
  // File cache is not counted as use: a MemUsage of 1000 with an inactive_file of 300 gives 700.
  // The figure must be below MemUsage or the unsigned subtraction would wrap. If it is missing or
  // too large, cache is tried, and failing that the raw usage stands.
  if (auto f = figure("inactive_file"); f && *f < r.MemUsage) {
    used = r.MemUsage - *f;
  } else if (auto c = figure("cache"); c && *c < r.MemUsage) {
    used = r.MemUsage - *c;
  }
  s.memUsed = used;
  s.memLimit = r.MemLimit;
  if (r.MemLimit != 0) s.memPercent = zweiStellen(static_cast<double>(used) / static_cast<double>(r.MemLimit) * 100);
  s.netRx = r.NetRx;
  s.netTx = r.NetTx;
  for (const auto& [op, v] : r.Blkio) {
    if (op == "Read" || op == "read") s.blkRead += v;
    if (op == "Write" || op == "write") s.blkWrite += v;
  }
  s.pids = r.Pids;
  return s;
}

StatsMeldung leseStats(const core::Context& ctx, const Engine& engine, const Inventar* inventar, core::SysTime now) {
  StatsMeldung m;
  m.reportedAt = core::rfc3339_utc(now);
  if (inventar == nullptr) return m;
  // Points into inventar, which must stay unchanged until parallel has returned.
  std::vector<const Container*> laufend;
  for (const auto& c : inventar->containers)
    if (c.state == "running") laufend.push_back(&c);
  m.containers.resize(laufend.size());
  parallel(
      ctx, laufend.size(),
      [&](size_t i) {
        const Container& c = *laufend[i];
        if (auto r = engine.Stats(ctx, c.containerId)) {
          m.containers[i] = rechneStats(c.containerId, c.name, *r);
        } else {
          m.containers[i] = ContainerStats{.containerId = c.containerId, .name = c.name, .error = r.error().text()};
        }
      },
      [&](size_t i) {
        m.containers[i] = ContainerStats{.containerId = laufend[i]->containerId,
                                         .name = laufend[i]->name,
                                         .error = ctx.err().value_or(core::cancelled_error()).text()};
      });
  std::stable_sort(m.containers.begin(), m.containers.end(),
                   [](const ContainerStats& a, const ContainerStats& b) { return a.name < b.name; });
  return m;
}

Platz rechnePlatz(const DfAntwort& df) {
  Platz p;
  p.layersSize = df.LayersSize;
  p.imagesTotal = static_cast<int64_t>(df.Images.size());
  p.imagesSize = df.LayersSize;
  int64_t aktiv_belegt = 0;
  for (const auto& i : df.Images) {
    // Only a count of exactly 0 makes an image inactive; a negative one, the engine's mark for not
    // computed, counts as active.
    if (i.Containers == 0) continue;
    ++p.imagesActive;
    if (i.Size >= 0 && i.SharedSize >= 0) aktiv_belegt += i.Size - i.SharedSize;
  }
  // Only the unshared part of active images is deducted: with 1000 bytes of layers and one active
  // image of 600, 200 of them shared, 1000 - 400 = 600 are reclaimable.
  p.imagesReclaimable = std::max<int64_t>(0, df.LayersSize - aktiv_belegt);
  for (const auto& [id, size] : df.Containers)
    if (size > 0) p.containersSize += size;
  for (const auto& v : df.Volumes) {
    if (!v.HatUsage || v.UsageSize < 0) continue;
    p.volumesSize += v.UsageSize;
    if (v.RefCount == 0) p.volumesReclaimable += v.UsageSize;
  }
  for (const auto& b : df.BuildCache) {
    if (b.Shared) continue;
    p.buildCache += b.Size;
    if (!b.InUse) p.buildCacheReclaimable += b.Size;
  }
  return p;
}

ObjekteMeldung leseObjekte(const core::Context& ctx, const Engine& engine, core::SysTime now) {
  ObjekteMeldung o;
  o.reportedAt = core::rfc3339_utc(now);
  std::vector<std::string> warnungen;
  // Unwraps a result or, on failure, notes a warning under the part's name and goes on with an
  // empty list, so one failed request does not cost the report its other parts.
  auto teil = [&](auto r, const char* name) {
    using T = typename decltype(r)::value_type;
    if (!r) {
      warnungen.push_back(std::string(name) + ": " + r.error().text());
      return T{};
    }
    return std::move(*r);
  };
  auto images = teil(engine.Images(ctx), "images");
  auto volumes = teil(engine.Volumes(ctx), "volumes");
  auto networks = teil(engine.Networks(ctx), "networks");
  auto containers = teil(engine.Containers(ctx), "containers");

  std::map<std::string, int64_t> netz_nutzung;
  for (const auto& c : containers) {
    // Counted under name and id, but the lookup below takes one of the two and not their sum: a
    // container on "web" with id "n1" adds 1 to each key, and the network shows 1.
    for (const auto& [name, id] : c.Networks) {
      ++netz_nutzung[name];
      if (!id.empty()) ++netz_nutzung[id];
    }
  }
  auto df = engine.SystemDf(ctx);
  if (!df) {
    o.df.dfError = df.error().text();
    warnungen.push_back("df: " + df.error().text());
  }

  for (const auto& i : images) {
    Image img;
    img.imageId = i.Id;
    for (const auto& t : i.RepoTags)
      if (!t.empty() && !t.starts_with("<none>")) img.repoTags.push_back(t);
    img.dangling = img.repoTags.empty();
    img.created = unixZeit(i.Created);
    img.size = i.Size;
    const ImageListe* aus_df = nullptr;
    if (df) {
      for (const auto& d : df->Images)
        if (d.Id == i.Id) aus_df = &d;
    }
    // The df entry wins over the image list. Without one, the list's count is taken only from 0
    // up, since a negative count says nothing about use.
    if (aus_df != nullptr) {
      img.sharedSize = aus_df->SharedSize;
      img.containers = aus_df->Containers;
      img.unused = aus_df->Containers == 0;
    } else if (i.Containers >= 0) {
      img.containers = i.Containers;
      img.unused = i.Containers == 0;
    }
    o.images.push_back(std::move(img));
  }
  std::stable_sort(o.images.begin(), o.images.end(), [](const Image& a, const Image& b) { return a.size > b.size; });

  for (const auto& v : volumes) {
    Volume vol{v.Name, v.Driver, v.Mountpoint, v.Labels, zeitOderLeer(v.CreatedAt)};
    if (df) {
      for (const auto& d : df->Volumes) {
        if (d.Name != v.Name || !d.HatUsage) continue;
        vol.size = d.UsageSize;
        vol.refCount = d.RefCount;
        vol.unused = d.RefCount == 0;
      }
    }
    o.volumes.push_back(std::move(vol));
  }
  std::stable_sort(o.volumes.begin(), o.volumes.end(), [](const Volume& a, const Volume& b) { return a.name < b.name; });

  for (const auto& n : networks) {
    int64_t count = netz_nutzung[n.Name];
    if (count == 0) count = netz_nutzung[n.Id];
    // These three networks come with the engine and cannot be removed, so they are not reported as
    // unused even when no container is on them.
    bool standard = n.Name == "bridge" || n.Name == "host" || n.Name == "none";
    o.networks.push_back({n.Id, n.Name, n.Driver, n.Scope, n.Internal, count, count == 0 && !standard});
  }
  std::stable_sort(o.networks.begin(), o.networks.end(),
                   [](const Netzwerk& a, const Netzwerk& b) { return a.name < b.name; });

  // On a failed df this is skipped, which keeps the dfError set above.
  if (df) o.df = rechnePlatz(*df);
  for (size_t i = 0; i < warnungen.size(); ++i) o.warning += (i ? "; " : "") + warnungen[i];
  return o;
}

}  // namespace tlx::modules::docker
