#include "core/json.h"

#include <gtest/gtest.h>

using namespace tlx;

TEST(Json, DepthBoundAppliesToNestingNotToSize) {
  auto nest = [](int n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  std::string siblings = "[";
  for (int i = 0; i < 5000; ++i) siblings += (i ? ",[[]]" : "[[]]");
  siblings += "]";
  std::string objects;
  for (int i = 0; i < core::kMaxJsonDepth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(core::kMaxJsonDepth, '}');

  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nest(core::kMaxJsonDepth, '[', ']'), true},
      {nest(core::kMaxJsonDepth + 1, '[', ']'), false},
      {nest(400000, '[', ']'), false},
      {objects, true},
      {"{\"k\":" + objects + "}", false},
      {siblings, true},  // depth is given back at every close
      {"[1,2", false},
      {"\"\xff\"", false},
      {"{} x", false},
  };
  for (const auto& c : cases) {
    auto j = core::parse_json(c.text);
    auto o = core::parse_ojson(c.text);
    EXPECT_EQ(bool(j), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(bool(o), c.ok) << c.text.substr(0, 40);
    if (!j) {
      EXPECT_TRUE(j.error().text().starts_with("invalid JSON: ")) << j.error().text();
    }
  }
  auto deep = core::parse_json(nest(300, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "invalid JSON: nesting deeper than 100 levels");
}

TEST(Json, FirstValueIgnoresWhatFollowsButKeepsTheBound) {
  auto j = core::parse_json_first(R"({"a":1} trailing {garbage)");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["a"], 1);
  EXPECT_FALSE(core::parse_json_first(std::string(5000, '[')));
  EXPECT_FALSE(core::parse_json_first(""));
}

TEST(Json, ObjectMembersAreTheValuesTextsAsTheyStand) {
  const std::string text =
      " {\"type\" : \"command\",\n \"payload\":{\"s\":\"}]\\\"{\",\"a\":[1, {\"b\":[]}]} ,"
      "\"n\":-1.5e3,\"t\":true,\"z\":null,\"k\\u00e9y\\\"\":\"v\",\"e\":{},\"type\":[] } ";
  auto m = core::json_object_members(text);
  ASSERT_TRUE(m) << m.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& x : *m) got.emplace_back(x.key, std::string(x.value));
  std::vector<std::pair<std::string, std::string>> want{
      {"type", "\"command\""}, {"payload", "{\"s\":\"}]\\\"{\",\"a\":[1, {\"b\":[]}]}"},
      {"n", "-1.5e3"},         {"t", "true"},
      {"z", "null"},           {"k\xC3\xA9y\"", "\"v\""},
      {"e", "{}"},             {"type", "[]"},  // a repeated key comes twice: the reader takes the last
  };
  EXPECT_EQ(got, want);
  for (const auto& [k, v] : got) EXPECT_TRUE(core::parse_json(v)) << k;
  EXPECT_TRUE(core::json_object_members("{}")->empty());

  struct Fall {
    std::string text;
    std::string fehler;
  } faelle[] = {
      {"[1]", "expected a JSON object, got array"},
      {"\"x\"", "expected a JSON object, got string"},
      {"5", "expected a JSON object, got number"},
      {"null", "expected a JSON object, got null"},
      {"false", "expected a JSON object, got boolean"},
      {"{\"a\":1} x", "invalid JSON: "},
      {"{\"a\":1", "invalid JSON: "},
      {"", "invalid JSON: "},
      {"{\"a\":\"\xff\"}", "invalid JSON: "},
      {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", "invalid JSON: nesting deeper than 100 levels"},
  };
  for (const auto& f : faelle) {
    auto r = core::json_object_members(f.text);
    ASSERT_FALSE(r) << f.text.substr(0, 40);
    EXPECT_TRUE(r.error().text().starts_with(f.fehler)) << r.error().text();
    EXPECT_EQ(core::is<core::JsonNotObject>(r.error()), f.fehler.starts_with("expected")) << f.text.substr(0, 40);
  }
}

TEST(Json, AValueBudgetRefusesADocumentBeforeItIsBuilt) {
  std::string viele = "[";
  for (int i = 0; i < 1000; ++i) viele += i ? ",0" : "0";
  viele += "]";
  EXPECT_TRUE(core::parse_json_bounded(viele, 1001));  // the array and its elements
  auto r = core::parse_json_bounded(viele, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid JSON: more than 1000 values");
  EXPECT_TRUE(core::is<core::JsonTooLarge>(r.error()));
  EXPECT_EQ(core::parse_json_bounded(R"({"a":{"b":"c"}})", 5)->dump(), R"({"a":{"b":"c"}})");
  EXPECT_FALSE(core::parse_json_bounded(R"({"a":{"b":"c"}})", 4));  // keys count too
  EXPECT_FALSE(core::parse_json_bounded(std::string(300, '[') + std::string(300, ']'), 1000000));
}

TEST(Json, DumpToAppends) {
  std::string out = "{\"data\":";
  core::dump_to(out, core::ojson{{"z", 1}, {"a", "\xff"}});
  EXPECT_EQ(out, "{\"data\":{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}
