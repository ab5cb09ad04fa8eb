#include "module/module.h"

#include <gtest/gtest.h>

#include "core/timefmt.h"

using namespace tlx;

TEST(ModuleStatus, KeysInOrderMetricsOnlyWhenPresent) {
  module::ModuleStatus s{"running", "ok", *core::parse_rfc3339("2026-10-26T01:56:43.5Z"), core::json::object()};
  std::string since = core::rfc3339_nano_local(s.Since);
  EXPECT_EQ(core::dump(core::ojson(s)), R"({"state":"running","message":"ok","since":")" + since + R"("})");

  s.Metrics = {{"zeta", 1}, {"alpha", "x"}};
  auto j = core::ojson(s);
  EXPECT_EQ(core::dump(j["metrics"]), R"({"alpha":"x","zeta":1})");

  module::ModuleStatus back;
  ASSERT_TRUE(module::from_json(j, back));
  EXPECT_EQ(back.State, "running");
  EXPECT_EQ(back.Message, "ok");
  EXPECT_EQ(back.Since, s.Since);
  EXPECT_EQ(back.Metrics, s.Metrics);
}

TEST(ModuleCommandPayload, RoundTripLeavesOutEmptyFields) {
  module::moduleCommandPayload p;
  p.Module = "stub";
  EXPECT_EQ(core::dump(core::ojson(p)), R"({"module":"stub"})");

  auto decoded = module::decodeModuleCommandPayload(
      R"({"module":"backup","config":{"b":2,"a":1},"command":{"name":"backup.run","params":{"z":1,"a":[1,2]}},)"
      R"("keepData":true,"unknown":42})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->Module, "backup");
  EXPECT_EQ(core::dump(decoded->Config), R"({"a":1,"b":2})");
  ASSERT_TRUE(decoded->Command);
  EXPECT_EQ(decoded->Command->Name, "backup.run");
  // Params stay in the sender's key order for the module to decode.
  EXPECT_EQ(decoded->Command->Params, R"({"z":1,"a":[1,2]})");
  EXPECT_TRUE(decoded->KeepData);
  EXPECT_EQ(core::dump(core::ojson(*decoded)),
            R"({"module":"backup","config":{"a":1,"b":2},"command":{"name":"backup.run","params":{"z":1,"a":[1,2]}},)"
            R"("keepData":true})");
}

TEST(ModuleCommandPayload, WrongShapesAreErrors) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"[]", "expected a JSON object, got array"},
      {R"("stub")", "expected a JSON object, got string"},
      {R"({"module":5})", R"(field "module": expected a string, got number)"},
      {R"({"module":"x","config":[1]})", R"(field "config": expected an object, got array)"},
      {R"({"module":"x","command":"run"})", R"(field "command": expected an object, got string)"},
      {R"({"module":"x","command":{"name":7}})", R"(field "command": field "name": expected a string, got number)"},
      {R"({"module":"x","keepData":"yes"})", R"(field "keepData": expected a boolean, got string)"},
  };
  for (const auto& c : cases) {
    auto p = module::decodeModuleCommandPayload(c.raw);
    ASSERT_FALSE(p) << c.raw;
    EXPECT_EQ(p.error().text(), c.want) << c.raw;
  }
  auto empty = module::decodeModuleCommandPayload("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("invalid JSON: ")) << empty.error().text();
}

TEST(ModuleCommandPayload, AConfigurationOfTooManyValuesIsRefused) {
  auto mit = [](size_t n) {
    std::string t = R"({"module":"x","config":{"k":[)";
    for (size_t i = 0; i < n; ++i) t += i ? ",0" : "0";
    return t + "]}}";
  };
  // The object, its key and the list count too.
  EXPECT_TRUE(module::decodeModuleCommandPayload(mit(module::kMaxKonfigWerte - 3)));
  auto p = module::decodeModuleCommandPayload(mit(module::kMaxKonfigWerte - 2));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "field \"config\": invalid JSON: more than 100000 values");
  // Params stay text whatever their size: the module that reads them decides.
  std::string params = R"({"module":"x","command":{"name":"n","params":[)" + std::string(1, '0');
  for (int i = 0; i < 200000; ++i) params += ",0";
  EXPECT_TRUE(module::decodeModuleCommandPayload(params + "]}}"));
}

TEST(ModuleCommandPayload, NullsKeepDefaults) {
  auto p = module::decodeModuleCommandPayload(R"({"module":null,"config":null,"command":null,"keepData":null})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->Module.empty());
  EXPECT_FALSE(p->Command);
  EXPECT_TRUE(module::decodeModuleCommandPayload("null"));
}
