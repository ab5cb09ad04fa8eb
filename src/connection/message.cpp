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
  if (m.Data) out += ",\"data\":" + core::dump(*m.Data);
  out += '}';
  return out;
}

core::Result<Message> DecodeMessage(std::string_view text) {
  auto parsed = core::parse_ojson(text);
  if (!parsed) return core::fail(parsed.error());
  const auto& j = *parsed;
  if (!j.is_object()) return core::fail("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type Message");
  Message m;
  auto text_field = [&](const char* key, std::string& out) -> core::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string())
      return core::fail(std::string("json: cannot unmarshal ") + it->type_name() + " into field Message." + key +
                        " of type string");
    out = it->get<std::string>();
    return {};
  };
  if (auto st = text_field("type", m.Type); !st) return core::fail(st.error());
  if (auto st = text_field("commandId", m.CommandID); !st) return core::fail(st.error());
  if (auto st = text_field("command", m.Command); !st) return core::fail(st.error());
  // A null payload stays "null", as the platform sent it: the handlers read it as an empty object.
  if (auto it = j.find("payload"); it != j.end()) m.Payload = core::dump(*it);
  if (auto it = j.find("data"); it != j.end()) m.Data = *it;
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
