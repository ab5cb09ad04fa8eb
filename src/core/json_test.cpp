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
