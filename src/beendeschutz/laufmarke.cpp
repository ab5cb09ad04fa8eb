#include "beendeschutz/laufmarke.h"

#include "core/file.h"
#include "core/json.h"

namespace tlx::beendeschutz {

namespace {

std::string time_text(const core::MaybeTime& t) { return t ? core::rfc3339_nano_utc(*t) : core::kZeroTimeText; }

core::Result<core::MaybeTime> time_field(const core::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return core::MaybeTime{};
  if (!it->is_string()) return core::fail(std::string("laufmarke: ") + key + " is not a time");
  auto s = it->get<std::string>();
  if (core::is_zero_time_text(s)) return core::MaybeTime{};
  auto t = core::parse_rfc3339(s);
  if (!t) return core::fail(std::string("laufmarke: ") + key + " is not an RFC 3339 time");
  return core::MaybeTime{*t};
}

core::Status schreiben(const std::string& path, const Laufmarke& m) {
  return core::write_file_atomic(path, EncodeLaufmarke(m), 0600);
}

}  // namespace

std::string EncodeLaufmarke(const Laufmarke& m) {
  core::ojson j;
  j["gestartetAt"] = time_text(m.GestartetAt);
  j["beendetAt"] = time_text(m.BeendetAt);
  j["sauber"] = m.Sauber;
  if (!m.Grund.empty()) j["grund"] = m.Grund;
  return core::dump_indented(j, 2);
}

core::Result<Laufmarke> DecodeLaufmarke(std::string_view text) {
  auto j = core::parse_json(text);
  if (!j) return core::fail(j.error());
  if (!j->is_object()) return core::fail("laufmarke: not a JSON object");
  Laufmarke m;
  auto g = time_field(*j, "gestartetAt");
  if (!g) return core::fail(g.error());
  auto b = time_field(*j, "beendetAt");
  if (!b) return core::fail(b.error());
  m.GestartetAt = *g;
  m.BeendetAt = *b;
  if (auto it = j->find("sauber"); it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return core::fail("laufmarke: sauber is not a bool");
    m.Sauber = it->get<bool>();
  }
  if (auto it = j->find("grund"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return core::fail("laufmarke: grund is not a string");
    m.Grund = it->get<std::string>();
  }
  return m;
}

core::Result<std::optional<Laufmarke>> LaufBeginnen(const std::string& path, core::SysTime now) {
  std::optional<Laufmarke> vorher;
  auto data = core::read_file(path);
  if (!data && !core::is(data.error(), core::ErrorKind::not_found)) return core::fail(data.error());
  if (data) {
    auto m = DecodeLaufmarke(*data);
    if (m && !m->Sauber && m->GestartetAt) vorher = *m;
  }
  if (auto st = schreiben(path, Laufmarke{now, std::nullopt, false, ""}); !st) return core::fail(st.error());
  return vorher;
}

core::Status LaufSauberBeenden(const std::string& path, core::SysTime now, const std::string& grund) {
  Laufmarke m;
  if (auto data = core::read_file(path)) {
    if (auto d = DecodeLaufmarke(*data)) m = *d;
  }
  m.BeendetAt = now;
  m.Sauber = true;
  m.Grund = grund;
  return schreiben(path, m);
}

}  // namespace tlx::beendeschutz
