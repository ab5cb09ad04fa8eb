#include "connection/message.h"

namespace tlx::connection {

core::Result<std::string> EncodeMessage(const Message& m) {
  // Built by hand so that the raw payload is copied, not re-serialised.
  std::string out = "{\"type\":" + core::dump(core::ojson(m.Type));
  if (!m.CommandID.empty()) out += ",\"commandId\":" + core::dump(core::ojson(m.CommandID));
  if (!m.Command.empty()) out += ",\"command\":" + core::dump(core::ojson(m.Command));
  if (!m.Payload.empty()) {
    if (!core::ojson::accept(m.Payload)) return core::fail("json: error calling MarshalJSON for payload: invalid JSON");
    out += ",\"payload\":" + m.Payload;
  }
  if (m.Data) {
    out += ",\"data\":";
    core::dump_to(out, *m.Data);
  }
  out += '}';
  return out;
}

core::Result<Message> DecodeMessage(std::string_view text, bool mit_data) {
  // Member by member, never the whole frame as a document: a frame costs about its own length.
  auto members = core::json_object_members(text);
  if (!members) {
    if (auto* n = core::as<core::JsonNotObject>(members.error())) {
      return core::fail("json: cannot unmarshal " + n->type + " into Go value of type Message");
    }
    return core::fail(members.error());
  }
  Message m;
  auto text_field = [&](const core::JsonMember& f, std::string& out) -> core::Status {
    auto type = core::json_type_name(f.value);
    if (type == "null") return {};
    if (type != "string") {
      return core::fail(std::string("json: cannot unmarshal ") + std::string(type) + " into field Message." + f.key +
                        " of type string");
    }
    auto v = core::parse_json(f.value);
    if (!v) return core::fail(v.error());
    out = v->get<std::string>();
    return {};
  };
  for (const auto& f : *members) {
    core::Status st;
    if (f.key == "type") {
      st = text_field(f, m.Type);
    } else if (f.key == "commandId") {
      st = text_field(f, m.CommandID);
    } else if (f.key == "command") {
      st = text_field(f, m.Command);
    } else if (f.key == "payload") {
      // A null payload stays "null", as the platform sent it: the handlers read it as an empty object.
      m.Payload = std::string(f.value);
    } else if (f.key == "data" && mit_data) {
      auto d = core::parse_ojson(f.value);
      if (!d) return core::fail(d.error());
      m.Data = std::move(*d);
    }
    if (!st) return core::fail(st.error());
  }
  return m;
}

core::ojson SuccessResult(core::ojson value) {
  core::ojson r;
  r["success"] = true;
  r["result"] = std::move(value);
  return r;
}

core::ojson FailureResult(const std::string& error) {
  core::ojson r;
  r["success"] = false;
  r["error"] = error;
  return r;
}

}  // namespace tlx::connection
