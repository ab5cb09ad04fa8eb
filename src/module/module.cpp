#include "module/module.h"

#include <algorithm>

#include "core/redact.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace tlx::module {

namespace {

// Reads key into out if present and not null; a value of another type is an error.
template <class T>
core::Status field(const core::ojson& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  bool ok;
  const char* want;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string(), want = "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = it->is_boolean(), want = "a boolean";
  } else {
    ok = it->is_object(), want = "an object";
  }
  if (!ok) {
    return core::fail(std::string("field \"") + key + "\": expected " + want + ", got " + it->type_name());
  }
  if constexpr (std::is_same_v<T, core::json>) {
    out = core::json(*it);
  } else if constexpr (std::is_same_v<T, core::ojson>) {
    out = *it;
  } else {
    out = it->template get<T>();
  }
  return {};
}

core::Status expect_object(const core::ojson& j) {
  if (j.is_object() || j.is_null()) return {};
  return core::fail(std::string("expected a JSON object, got ") + j.type_name());
}

}  // namespace

void to_json(core::ojson& j, const Command& c) {
  j = core::ojson::object();
  j["name"] = c.Name;
  if (c.Params.empty()) {
    j["params"] = nullptr;
  } else if (auto p = core::parse_ojson(c.Params)) {
    j["params"] = std::move(*p);
  } else {
    j["params"] = nullptr;
  }
}

void to_json(core::ojson& j, const HealthResult& h) {
  j = core::ojson::object();
  j["healthy"] = h.Healthy;
  j["message"] = h.Message;
}

void to_json(core::ojson& j, const Requirements& r) {
  j = core::ojson::object();
  j["minRam"] = r.MinRAM;
  j["minDisk"] = r.MinDisk;
  j["ports"] = r.Ports;
  j["programs"] = r.Programs;
}

void to_json(core::ojson& j, const ModuleStatus& s) {
  j = core::ojson::object();
  j["state"] = s.State;
  j["message"] = s.Message;
  j["since"] = core::rfc3339_nano_local(s.Since);
  if (s.Metrics.is_object() && !s.Metrics.empty()) j["metrics"] = core::ojson(s.Metrics);
}

void to_json(core::ojson& j, const moduleCommandPayload& p) {
  j = core::ojson::object();
  j["module"] = p.Module;
  if (p.Config.is_object() && !p.Config.empty()) j["config"] = core::ojson(p.Config);
  if (p.Command) j["command"] = *p.Command;
  if (p.KeepData) j["keepData"] = true;
}

core::Status from_json(const core::ojson& j, Command& out) {
  if (auto st = expect_object(j); !st) return st;
  if (j.is_null()) return {};
  if (auto st = field(j, "name", out.Name); !st) return st;
  if (auto it = j.find("params"); it != j.end()) out.Params = core::dump(*it);
  return {};
}

core::Status from_json(const core::ojson& j, ModuleStatus& out) {
  if (auto st = expect_object(j); !st) return st;
  if (j.is_null()) return {};
  std::string since;
  for (auto st : {field(j, "state", out.State), field(j, "message", out.Message), field(j, "since", since),
                  field(j, "metrics", out.Metrics)}) {
    if (!st) return st;
  }
  if (!since.empty()) {
    auto t = core::parse_rfc3339(since);
    if (!t) return core::fail("field \"since\": not an RFC 3339 time: " + since);
    out.Since = *t;
  }
  return {};
}

core::Status from_json(const core::ojson& j, moduleCommandPayload& out) {
  if (auto st = expect_object(j); !st) return st;
  if (j.is_null()) return {};
  core::ojson command;
  for (auto st : {field(j, "module", out.Module), field(j, "config", out.Config), field(j, "command", command),
                  field(j, "keepData", out.KeepData)}) {
    if (!st) return st;
  }
  if (command.is_object()) {
    module::Command c;
    if (auto st = from_json(command, c); !st) return core::fail(core::wrap(st.error(), "field \"command\""));
    out.Command = std::move(c);
  }
  return {};
}

ConfigTable RedactSecrets(const ConfigTable& config) {
  ConfigTable out = config;
  if (out.is_array()) {
    for (auto& v : out) v = RedactSecrets(v);
  } else if (out.is_object()) {
    for (auto it = out.begin(); it != out.end(); ++it) {
      bool secret = core::is_secret_key(it.key());
      it.value() = secret ? ConfigTable("***") : RedactSecrets(it.value());
    }
  }
  return out;
}

namespace {

// One member's value, given as its text: a string, a boolean or an object, as field() reads them.
core::Status wrong_type(const core::JsonMember& m, const char* want) {
  return core::fail("field \"" + m.key + "\": expected " + want + ", got " + std::string(core::json_type_name(m.value)));
}

core::Status text_member(const core::JsonMember& m, std::string& out) {
  if (core::json_type_name(m.value) != "string") return wrong_type(m, "a string");
  auto v = core::parse_json(m.value);
  if (!v) return core::fail(v.error());
  out = v->get<std::string>();
  return {};
}

core::Result<Command> decode_command(std::string_view raw) {
  auto members = core::json_object_members(raw);
  if (!members) return core::fail(members.error());
  Command c;
  for (const auto& m : *members) {
    if (m.key == "name" && core::json_type_name(m.value) != "null") {
      if (auto st = text_member(m, c.Name); !st) return core::fail(st.error());
    } else if (m.key == "params") {
      c.Params = std::string(m.value);  // raw, in the sender's key order, for the module to decode
    }
  }
  return c;
}

}  // namespace

// Member by member: the params of a command stay text and are never built as a document here,
// so that a large payload costs its own length and not a multiple of it.
core::Result<moduleCommandPayload> decodeModuleCommandPayload(std::string_view raw) {
  auto members = core::json_object_members(raw);
  if (!members) {
    if (auto* n = core::as<core::JsonNotObject>(members.error()); n != nullptr && n->type == "null") {
      return moduleCommandPayload{};
    }
    return core::fail(members.error());
  }
  moduleCommandPayload p;
  for (const auto& m : *members) {
    auto type = core::json_type_name(m.value);
    if (type == "null") continue;
    if (m.key == "module") {
      if (auto st = text_member(m, p.Module); !st) return core::fail(st.error());
    } else if (m.key == "config") {
      if (type != "object") return core::fail(wrong_type(m, "an object").error());
      auto c = core::parse_json_bounded(m.value, kMaxKonfigWerte);
      if (!c) return core::fail(core::wrap(c.error(), "field \"config\""));
      p.Config = std::move(*c);
    } else if (m.key == "command") {
      if (type != "object") return core::fail(wrong_type(m, "an object").error());
      auto c = decode_command(m.value);
      if (!c) return core::fail(core::wrap(c.error(), "field \"command\""));
      p.Command = std::move(*c);
    } else if (m.key == "keepData") {
      if (type != "boolean") return core::fail(wrong_type(m, "a boolean").error());
      p.KeepData = m.value == "true";
    }
  }
  return p;
}

}  // namespace tlx::module
