/*
 * Queries a Docker-compatible engine over its HTTP API and turns the JSON replies into typed
 * records. A typed query such as Containers goes through lese, which has get fetch and parse the
 * body under size limits and then picks the decode overload for the result type. The field readers
 * throw Unlesbar on a wrong shape, and entschluesseln turns that into a failed Status, so decoding
 * errors reach callers as values. post and stream bypass the decoding and share only the transport
 * and engineFehler with the rest. Connection errors are sorted into fixed reasons by
 * grundAusFehler, which the factory at the end uses when the endpoint check fails.
 */
#include "modules/docker/engine.h"

#include <cerrno>

#include "core/memory.h"
#include "core/strings.h"
#include "platform/engine_endpoint.h"

namespace tlx::modules::docker {

using core::json;
using namespace std::chrono_literals;

namespace {

// The dialler ignores the host: the connection always goes to the endpoint.
constexpr const char* kHost = "http://docker";

// A shape the record cannot take; caught where a reply is decoded.
struct Unlesbar {
  std::string text;
};

// The member whose key matches name, exactly or else ignoring case; nullptr when absent or null.
const json* feld(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // An exact match settles the lookup even when its value is null; the slower scan for other
  // spellings, such as "ID" for "Id", runs only when no exact key exists.
  if (auto it = obj.find(std::string(name)); it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Comparing lengths first spares the lowercase copies for keys that cannot match.
    if (it.key().size() == name.size() && core::to_lower(it.key()) == core::to_lower(name))
      return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

// Throws, so every reader that calls it has to run inside entschluesseln, the one place that
// catches Unlesbar.
[[noreturn]] void falsch(std::string_view name, std::string_view want) {
  throw Unlesbar{"field " + std::string(name) + ": want " + std::string(want)};
}

// Sets the pattern for the readers below: an absent or null field gives the empty value, while a
// field of the wrong type rejects the whole reply.
std::string text(const json& obj, std::string_view name) {
  const json* v = feld(obj, name);
  if (v == nullptr) return {};
  if (!v->is_string()) falsch(name, "string");
  return v->get<std::string>();
}

bool flag(const json& obj, std::string_view name) {
  const json* v = feld(obj, name);
  if (v == nullptr) return false;
  if (!v->is_boolean()) falsch(name, "bool");
  return v->get<bool>();
}

// A fractional number such as 1.5 is rejected, not truncated.
int64_t zahl(const json& obj, std::string_view name) {
  const json* v = feld(obj, name);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return v->get<int64_t>();
  falsch(name, "integer");
}

// For counters that use the full 64-bit range. A negative value such as -1 throws, since
// converting it would yield a huge count.
uint64_t zaehler(const json& obj, std::string_view name) {
  const json* v = feld(obj, name);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return v->get<uint64_t>();
  falsch(name, "unsigned integer");
}

// Returns a reference into obj, or to a static empty object when the field is missing. That lets
// calls be nested without null checks, but obj must outlive the result.
const json& objekt(const json& obj, std::string_view name) {
  static const json leer = json::object();
  const json* v = feld(obj, name);
  if (v == nullptr) return leer;
  if (!v->is_object()) falsch(name, "object");
  return *v;
}

const json& liste(const json& obj, std::string_view name) {
  static const json leer = json::array();
  const json* v = feld(obj, name);
  if (v == nullptr) return leer;
  if (!v->is_array()) falsch(name, "array");
  return *v;
}

std::vector<std::string> texte(const json& obj, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : liste(obj, name)) {
    // Leniency towards null ends at the field itself: a null entry inside the list is not a string
    // and throws. tabelle treats null map values the same way.
    if (!e.is_string()) falsch(name, "list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> tabelle(const json& obj, std::string_view name) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : objekt(obj, name).items()) {
    if (!v.is_string()) falsch(name, "map of strings");
    out[k] = v.get<std::string>();
  }
  return out;
}

// Guards list entries before their fields are read. Without it feld would find nothing in a
// non-object, and the entry would silently become a blank record.
const json& element(const json& e, std::string_view name) {
  if (!e.is_object()) falsch(name, "list of objects");
  return e;
}

// Runs a decoding step and converts its exceptions into a Status. The target may be left half
// filled on failure, so its contents count only when the Status is good.
template <class F>
core::Status entschluesseln(F f) {
  try {
    f();
    return {};
  } catch (const Unlesbar& u) {
    return core::fail(u.text);
  } catch (const std::exception& e) {  // nlohmann's own, on a value out of range
    return core::fail(e.what());
  }
}

// Shared by the image list and the disk usage reply. The values are positional, so their order has
// to follow the members of ImageListe.
ImageListe image(const json& e) {
  element(e, "Images");
  return {text(e, "Id"), texte(e, "RepoTags"), zahl(e, "Created"), zahl(e, "Size"), zahl(e, "SharedSize"),
          zahl(e, "Containers")};
}

VolumeListe volume(const json& e) {
  element(e, "Volumes");
  VolumeListe v{text(e, "Name"), text(e, "Driver"), text(e, "Mountpoint"), text(e, "CreatedAt"),
                tabelle(e, "Labels"), false, 0, 0};
  // HatUsage separates a volume without usage data from one whose reported size is really 0.
  if (const json* u = feld(e, "UsageData")) {
    if (!u->is_object()) falsch("UsageData", "object");
    v.HatUsage = true;
    v.UsageSize = zahl(*u, "Size");
    v.RefCount = zahl(*u, "RefCount");
  }
  return v;
}

}  // namespace

// Prefers the "message" string of a JSON error body and falls back to the trimmed raw body when
// that is missing, empty or unparsable. Status 404 with {"message":"no such container"} becomes
// "Engine antwortet 404: no such container". The status also travels in the detail, so callers
// need not parse the text.
core::Error engineFehler(int status, std::string_view body) {
  std::string meldung;
  if (auto j = core::parse_json(body); j && j->is_object()) {
    if (auto it = j->find("message"); it != j->end() && it->is_string()) meldung = it->get<std::string>();
  }
  if (meldung.empty()) meldung = core::trim(body);
  EngineFehler d;
  d.Status = status;
  d.Meldung = meldung;
  return core::Error::with_detail("Engine antwortet " + std::to_string(status) + ": " + meldung, d);
}

// Goes from the most to the least reliable evidence: error kind and errno first, then wording. No
// error gives an empty string, and an error that matches nothing gives kSonstiges.
std::string grundAusFehler(const std::optional<core::Error>& err) {
  if (!err) return "";
  const core::Error& e = *err;
  int en = core::sys_errno(e);
  if (core::is(e, core::ErrorKind::not_found) || en == ENOENT) return kSocketFehlt;
  // EACCES/EPERM: the socket is there but its mode or owner keeps the agent out.
  if (core::is(e, core::ErrorKind::permission) || en == EACCES || en == EPERM) return kKeineRechte;
  if (en == ECONNREFUSED) return kEngineSteht;
  if (core::is(e, core::ErrorKind::deadline_exceeded) || core::is(e, core::ErrorKind::timeout)) {
    return kZeitueberschreitung;
  }
  // Fallback for errors that carry neither a known kind nor a known errno. The phrases include the
  // Windows wording for files and named pipes, and must stay lowercase because the text is lowered
  // first.
  std::string t = core::to_lower(e.text());
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  if (has("no such file") || has("cannot find the file") || has("not exist")) return kSocketFehlt;
  if (has("permission denied") || has("access is denied")) return kKeineRechte;
  if (has("connection refused") || has("pipe is being closed") || has("all pipe instances are busy")) {
    return kEngineSteht;
  }
  if (has("timeout") || has("deadline")) return kZeitueberschreitung;
  return kSonstiges;
}

// Podman offers a Docker-compatible API, so it has to be recognised by name, in the components or
// in the platform name. Anything else counts as docker.
std::string VersionInfo::Runtime() const {
  for (const auto& c : Components)
    if (core::to_lower(c.Name).find("podman") != std::string::npos) return "podman";
  if (core::to_lower(PlatformName).find("podman") != std::string::npos) return "podman";
  return "docker";
}

core::Status decode(const json& j, VersionInfo& out) {
  return entschluesseln([&] {
    if (!j.is_object()) falsch("version", "object");
    // The assignment replaces the whole record, so components from an earlier decode cannot
    // survive into the loop below.
    out = {text(j, "Version"), text(j, "ApiVersion"), text(j, "MinAPIVersion"), text(j, "Os"),
           text(j, "Arch"),    text(j, "KernelVersion"), text(objekt(j, "Platform"), "Name"), {}};
    for (const auto& c : liste(j, "Components")) {
      element(c, "Components");
      out.Components.push_back({text(c, "Name"), text(c, "Version")});
    }
  });
}

core::Status decode(const json& j, std::vector<ContainerListe>& out) {
  return entschluesseln([&] {
    if (!j.is_array()) falsch("containers", "array");
    out.clear();
    for (const auto& e : j) {
      element(e, "containers");
      ContainerListe c{text(e, "Id"),     texte(e, "Names"), text(e, "Image"), text(e, "ImageID"),
                       text(e, "Command"), zahl(e, "Created"), text(e, "State"), text(e, "Status"), {}, {}, {}, {}};
      for (const auto& p : liste(e, "Ports")) {
        element(p, "Ports");
        c.Ports.push_back({text(p, "IP"), zahl(p, "PrivatePort"), zahl(p, "PublicPort"), text(p, "Type")});
      }
      c.Labels = tabelle(e, "Labels");
      for (const auto& m : liste(e, "Mounts")) {
        element(m, "Mounts");
        c.Mounts.push_back({text(m, "Type"), text(m, "Name"), text(m, "Source"), text(m, "Destination"),
                            flag(m, "RW")});
      }
      // With NetworkSettings missing, both nested lookups yield the empty object and the loop does
      // not run.
      for (const auto& [name, net] : objekt(objekt(e, "NetworkSettings"), "Networks").items()) {
        // A network whose value is null or otherwise not an object keeps its name with an empty
        // id, instead of rejecting the container list.
        c.Networks[name] = net.is_object() ? text(net, "NetworkID") : "";
      }
      out.push_back(std::move(c));
    }
  });
}

core::Status decode(const json& j, ContainerDetail& out) {
  return entschluesseln([&] {
    if (!j.is_object()) falsch("container", "object");
    const json& st = objekt(j, "State");
    out = {};
    out.Id = text(j, "Id");
    out.Name = text(j, "Name");
    // Assigned only when present; otherwise the member keeps the value it got from the reset
    // above.
    if (feld(j, "RestartCount") != nullptr) out.RestartCount = zahl(j, "RestartCount");
    out.StateStatus = text(st, "Status");
    out.Running = flag(st, "Running");
    out.ExitCode = zahl(st, "ExitCode");
    out.StartedAt = text(st, "StartedAt");
    out.FinishedAt = text(st, "FinishedAt");
    if (const json* h = feld(st, "Health")) {
      if (!h->is_object()) falsch("Health", "object");
      out.HealthStatus = text(*h, "Status");
      out.FailingStreak = zahl(*h, "FailingStreak");
    }
    out.RestartPolicy = text(objekt(objekt(j, "HostConfig"), "RestartPolicy"), "Name");
    out.Tty = flag(objekt(j, "Config"), "Tty");
  });
}

core::Status decode(const json& j, StatsAntwort& out) {
  return entschluesseln([&] {
    if (!j.is_object()) falsch("stats", "object");
    out = {};
    out.Read = text(j, "read");
    const json& cpu = objekt(j, "cpu_stats");
    out.TotalUsage = zaehler(objekt(cpu, "cpu_usage"), "total_usage");
    // Only the length of the per-CPU list is kept; its entries are not checked.
    out.PerCpuCount = liste(objekt(cpu, "cpu_usage"), "percpu_usage").size();
    out.SystemUsage = zaehler(cpu, "system_cpu_usage");
    uint64_t online = zaehler(cpu, "online_cpus");
    // Must come before the narrowing cast, which would turn 4294967296 into 0 CPUs.
    if (online > UINT32_MAX) falsch("online_cpus", "32-bit");
    out.OnlineCpus = static_cast<uint32_t>(online);
    const json& pre = objekt(j, "precpu_stats");
    out.PreTotalUsage = zaehler(objekt(pre, "cpu_usage"), "total_usage");
    out.PreSystemUsage = zaehler(pre, "system_cpu_usage");
    const json& mem = objekt(j, "memory_stats");
    out.MemUsage = zaehler(mem, "usage");
    out.MemLimit = zaehler(mem, "limit");
    const json& ms = objekt(mem, "stats");
    // Takes over whatever keys the engine sends. Going through zaehler turns a null value into 0
    // and makes a negative or non-numeric one fail.
    for (auto it = ms.begin(); it != ms.end(); ++it) out.MemStats[it.key()] = zaehler(ms, it.key());
    for (const auto& [name, n] : objekt(j, "networks").items()) {
      if (!n.is_object()) falsch("networks", "map of objects");
      // Summed over the interfaces: 100 bytes on eth0 and 50 on eth1 add 150. This relies on the
      // reset at the top of the decode.
      out.NetRx += zaehler(n, "rx_bytes");
      out.NetTx += zaehler(n, "tx_bytes");
    }
    for (const auto& b : liste(objekt(j, "blkio_stats"), "io_service_bytes_recursive")) {
      element(b, "io_service_bytes_recursive");
      // Kept as a list of pairs because the same op can occur more than once, for instance per
      // device; a map would drop entries.
      out.Blkio.emplace_back(text(b, "op"), zaehler(b, "value"));
    }
    out.Pids = zaehler(objekt(j, "pids_stats"), "current");
  });
}

core::Status decode(const json& j, std::vector<ImageListe>& out) {
  return entschluesseln([&] {
    if (!j.is_array()) falsch("images", "array");
    out.clear();
    for (const auto& e : j) out.push_back(image(e));
  });
}

core::Status decode(const json& j, std::vector<VolumeListe>& out) {
  return entschluesseln([&] {
    if (!j.is_object()) falsch("volumes", "object");
    out.clear();
    // A null "Volumes" field reads as an empty list, so an engine without volumes is no error.
    for (const auto& e : liste(j, "Volumes")) out.push_back(volume(e));
  });
}

core::Status decode(const json& j, std::vector<NetzwerkListe>& out) {
  return entschluesseln([&] {
    if (!j.is_array()) falsch("networks", "array");
    out.clear();
    for (const auto& e : j) {
      element(e, "networks");
      out.push_back({text(e, "Id"), text(e, "Name"), text(e, "Driver"), text(e, "Scope"), flag(e, "Internal")});
    }
  });
}

core::Status decode(const json& j, DfAntwort& out) {
  return entschluesseln([&] {
    if (!j.is_object()) falsch("df", "object");
    out = {};
    out.LayersSize = zahl(j, "LayersSize");
    for (const auto& e : liste(j, "Images")) out.Images.push_back(image(e));
    for (const auto& e : liste(j, "Containers")) {
      element(e, "Containers");
      // SizeRw reads as 0 when the engine leaves it out.
      out.Containers.emplace_back(text(e, "Id"), zahl(e, "SizeRw"));
    }
    for (const auto& e : liste(j, "Volumes")) out.Volumes.push_back(volume(e));
    for (const auto& e : liste(j, "BuildCache")) {
      element(e, "BuildCache");
      out.BuildCache.push_back({text(e, "ID"), zahl(e, "Size"), flag(e, "InUse"), flag(e, "Shared")});
    }
  });
}

// The transport is built from the member because the parameter has already been moved from. That
// requires pfad_ to be declared before transport_, since members initialise in declaration order.
Engine::Engine(std::string pfad)
    : pfad_(std::move(pfad)), transport_(engineTransport(pfad_)) {}

// Appends path unchanged, so anything placed in it must already be fit for a URL.
std::string Engine::url(const std::string& path) const { return std::string(kHost) + kApiPrefix + path; }

// Writes out only after a 2xx reply has parsed completely. laenge is set as soon as the transport
// succeeds, even if the reply is then rejected; on a transport failure it stays untouched.
core::Status Engine::get(const core::Context& ctx, std::chrono::milliseconds deadline, const std::string& path,
                         json* out, size_t* laenge) const {
  auto c = core::with_timeout(ctx, deadline);
  std::string body;
  bool zu_gross = false;
  auto resp = transport_(c, {"GET", url(path), {}, {}}, [&](long, std::string_view chunk) {
    // Room for one byte beyond the limit tells a body of exactly kMaxAntwort bytes from a longer
    // one. With a limit of 10, 8 bytes held and a chunk of 5, 3 are taken; the size of 11 then
    // stops the read. Since the body never exceeds limit plus one, the subtraction cannot wrap.
    size_t platz = kMaxAntwort + 1 - body.size();
    body.append(chunk.substr(0, platz));
    zu_gross = body.size() > kMaxAntwort;
    return !zu_gross;
  });
  if (!resp) return core::fail(resp.error());
  if (laenge != nullptr) *laenge = body.size();
  if (zu_gross) {
    return core::fail("Engine-Antwort auf " + path + " ueberschreitet " + std::to_string(kMaxAntwort) +
                      " Bytes -- abgeschnitten, nicht verwertet");
  }
  if (resp->status < 200 || resp->status > 299) {
    // Cutting the body may break its JSON, in which case engineFehler reports the raw text instead
    // of the message field.
    if (body.size() > kMaxFehlerAntwort) body.resize(kMaxFehlerAntwort);
    return core::fail(engineFehler(static_cast<int>(resp->status), body));
  }
  if (out == nullptr) return {};
  // The byte limit alone does not bound memory: a short text like "[0,0,0]" grows into one node
  // per value, so the number of values is capped too.
  auto j = core::parse_json_bounded(body, kMaxAntwortWerte);
  if (!j) {
    if (core::is<core::JsonTooLarge>(j.error())) {
      return core::fail("Engine-Antwort auf " + path + " ueberschreitet " + std::to_string(kMaxAntwortWerte) +
                        " Werte -- nicht verwertet");
    }
    return core::fail(core::wrap(j.error(), "Engine-Antwort auf " + path + " unlesbar"));
  }
  *out = std::move(*j);
  return {};
}

// The first member is the HTTP status, or 0 when the transport failed and there is none.
std::pair<int, core::Status> Engine::post(const core::Context& ctx, std::chrono::milliseconds deadline,
                                          const std::string& path) const {
  auto c = core::with_timeout(ctx, deadline);
  std::string body;
  auto resp = transport_(c, {"POST", url(path), {}, {}}, [&](long, std::string_view chunk) {
    // The body serves only for the error message, so reading stops at the limit whatever the
    // status. Each append is capped, which keeps the subtraction from wrapping.
    body.append(chunk.substr(0, kMaxFehlerAntwort - body.size()));
    return body.size() < kMaxFehlerAntwort;
  });
  if (!resp) return {0, core::fail(resp.error())};
  int status = static_cast<int>(resp->status);
  // Docker answers 304 when a container is already started or already stopped; the wanted state
  // holds, so it counts as success.
  if (status == 304 || (status >= 200 && status <= 299)) return {status, {}};
  return {status, core::fail(engineFehler(status, body))};
}

// Adds no deadline of its own, so a stream can stay open until it ends, ctx ends it, or on_body
// returns false. Only chunks of a 2xx reply reach on_body; others are collected for the error.
core::Status Engine::stream(const core::Context& ctx, const std::string& path, const BodyFunc& on_body) const {
  std::string fehler_body;
  std::optional<long> fehler_status;
  auto resp = transport_(ctx, {"GET", url(path), {}, {}}, [&](long status, std::string_view chunk) {
    if (status >= 200 && status <= 299) return on_body(chunk);
    fehler_status = status;
    fehler_body.append(chunk.substr(0, kMaxFehlerAntwort - fehler_body.size()));
    return fehler_body.size() < kMaxFehlerAntwort;
  });
  // Checked before resp so that the engine's own message wins over a transport error from the same
  // request.
  if (fehler_status) return core::fail(engineFehler(static_cast<int>(*fehler_status), fehler_body));
  if (!resp) return core::fail(resp.error());
  // Catches an error status that came without a body, where the callback never ran and
  // fehler_status stayed empty.
  if (resp->status < 200 || resp->status > 299) return core::fail(engineFehler(static_cast<int>(resp->status), ""));
  return {};
}

// T selects the decode overload, so each result type needs one. The inner block destroys the
// parsed document before memory is released, while out lives outside it. A half-decoded out is
// dropped, because a failed decode sets st.
template <class T>
core::Result<T> Engine::lese(const core::Context& ctx, std::chrono::milliseconds deadline,
                             const std::string& path) const {
  size_t laenge = 0;
  T out{};
  core::Status st;
  {
    json j;
    st = get(ctx, deadline, path, &j, &laenge);
    if (st) {
      if (auto d = decode(j, out); !d) st = core::fail(core::wrap(d.error(), "Engine-Antwort auf " + path + " unlesbar"));
    }
  }
  // The document is gone; what its many small blocks held goes back too.
  if (laenge >= core::kGrosserPuffer) core::release_free_memory();
  if (!st) return core::fail(st.error());
  return out;
}

core::Result<VersionInfo> Engine::Version(const core::Context& ctx) const {
  return lese<VersionInfo>(ctx, 5s, "/version");
}
core::Result<std::vector<ContainerListe>> Engine::Containers(const core::Context& ctx) const {
  return lese<std::vector<ContainerListe>>(ctx, 5s, "/containers/json?all=1&size=0");
}
// id enters the path as given, so it has to satisfy gueltigeContainerId beforehand; the same holds
// for Stats.
core::Result<ContainerDetail> Engine::Inspect(const core::Context& ctx, const std::string& id) const {
  return lese<ContainerDetail>(ctx, 5s, "/containers/" + id + "/json");
}
core::Result<StatsAntwort> Engine::Stats(const core::Context& ctx, const std::string& id) const {
  // With one-shot=false the engine waits for a second sample so that precpu_stats holds the
  // earlier one, which decode reads into the Pre fields. The deadline has to leave room for that
  // wait.
  return lese<StatsAntwort>(ctx, 8s, "/containers/" + id + "/stats?stream=false&one-shot=false");
}
core::Result<std::vector<ImageListe>> Engine::Images(const core::Context& ctx) const {
  return lese<std::vector<ImageListe>>(ctx, 5s, "/images/json?all=0");
}
core::Result<std::vector<VolumeListe>> Engine::Volumes(const core::Context& ctx) const {
  return lese<std::vector<VolumeListe>>(ctx, 5s, "/volumes");
}
core::Result<std::vector<NetzwerkListe>> Engine::Networks(const core::Context& ctx) const {
  return lese<std::vector<NetzwerkListe>>(ctx, 5s, "/networks");
}
core::Result<DfAntwort> Engine::SystemDf(const core::Context& ctx) const {
  // The engine adds up disk usage for this reply, which can take far longer than a listing, hence
  // the much longer deadline.
  return lese<DfAntwort>(ctx, 60s, "/system/df");
}

// The factory checks the endpoint on each call and returns either an engine or the reason as a
// string. The spelled-out return type is needed because the two returns differ in type.
EngineErzeuger StandardErzeuger() {
  return [](const std::string& pfad) -> std::variant<std::shared_ptr<Engine>, std::string> {
    if (auto err = platform::PruefeEngineEndpoint(pfad)) return grundAusFehler(err);
    return std::make_shared<Engine>(pfad);
  };
}

bool gueltigeContainerId(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  // "." and ".." would climb out of /containers/ once the path is normalised.
  if (id.find_first_not_of('.') == std::string_view::npos) return false;
  // Names pass as well as hex ids: "web_1" is accepted, "a/b" is not. Leaving out '/', '?' and '%'
  // keeps an id within a single path segment.
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tlx::modules::docker
