#include "connection/router.h"

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "support/fake_module.h"

using namespace tlx;
using connection::Message;

namespace {

const std::string kBcrypt = "$2a$10$" + std::string(53, 'x');

// Accepts what looks like a bcrypt hash, as the exit protection does.
class FakeHashTaker : public connection::HashUebernehmer {
 public:
  core::Status HashUebernehmen(const std::string& hash) override {
    if (hash.size() != 60 || !hash.starts_with("$2")) return core::fail("kein bcrypt-Hash");
    taken.push_back(hash);
    return {};
  }
  std::vector<std::string> taken;
};

class FakeUpdater : public connection::Updater {
 public:
  core::Result<core::ojson> Update(const core::Context&, std::string_view payload) override {
    if (payload == "fail") return core::fail("updater: kein Manifest");
    return core::ojson{{"updated", std::string(payload)}};
  }
  core::Result<core::ojson> Restart(const core::Context&) override { return core::ojson{{"restarting", true}}; }
};

}  // namespace

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = logger::set_default_handler(nullptr);
    registry.Register(stubby);
    registry.SetActivationPolicy({"stubby"}, true);
  }
  void TearDown() override { logger::set_default_handler(previous); }

  core::Result<core::ojson> dispatch(connection::CommandRouter& r, const std::string& command,
                                     const std::string& payload = "") {
    Message m;
    m.Type = "command";
    m.CommandID = "c-1";
    m.Command = command;
    m.Payload = payload;
    return r.Dispatch(ctx, m);
  }

  core::Context ctx;
  module::Registry registry;
  std::shared_ptr<testsupport::FakeModule> stubby = std::make_shared<testsupport::FakeModule>("stubby");
  FakeHashTaker taker;
  FakeUpdater updater;
  std::shared_ptr<logger::Handler> previous;
};

TEST_F(RouterTest, RoutesEveryCommand) {
  connection::CommandRouter router(registry, &updater, &taker);
  struct Case {
    std::string command, payload;
    std::string want;  // the result's JSON, or "error: <text>"
  };
  const Case cases[] = {
      {"ping", "", R"({"pong":"ok"})"},
      {"ping", "[not json", R"({"pong":"ok"})"},
      {"Ping", "", "error: unknown command: Ping"},
      {"", "", "error: unknown command: "},
      {"reboot", "{}", "error: unknown command: reboot"},
      {"update", R"({"version":"1.0.0.400"})", R"({"updated":"{\"version\":\"1.0.0.400\"}"})"},
      {"update", "fail", "error: updater: kein Manifest"},
      {"restart", "ignored", R"({"restarting":true})"},
      {"configure", R"({"module":"stubby","config":{"a":1}})", ""},  // status, checked below
      {"install_module", R"({"module":"stubby"})", ""},
      {"execute", R"({"module":"stubby","command":{"name":"go"}})", R"({"handled":"go","params":""})"},
      {"execute", R"({"module":"stubby"})", "error: command is required"},
      {"remove_module", R"({"module":"stubby"})", R"({"status":"removed"})"},
      {"remove_module", R"({"module":"monitoring"})", "error: module \"monitoring\" not found"},
      {"install_module", "[]", "error: parse install payload: expected a JSON object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload);
    auto r = dispatch(router, c.command, c.payload);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(r);
      EXPECT_EQ("error: " + r.error().text(), c.want);
    } else if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(r->contains("state") && r->contains("since")) << core::dump(*r);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(core::dump(*r), c.want);
    }
  }
  EXPECT_EQ(stubby->Calls(), (std::vector<std::string>{"Configure", "Install", "Start", "HandleCommand", "Stop",
                                                       "Uninstall"}));
}

TEST_F(RouterTest, UnwiredPartsFail) {
  connection::CommandRouter router(registry, nullptr, nullptr);
  const std::pair<const char*, const char*> cases[] = {
      {"update", "update: Selbst-Update ist in diesem Build noch nicht verfuegbar"},
      {"restart", "restart: Selbst-Update ist in diesem Build noch nicht verfuegbar"},
      {"set_exit_password", "beendeschutz nicht verdrahtet"},
  };
  for (const auto& [command, want] : cases) {
    auto r = dispatch(router, command, R"({"hash":")" + kBcrypt + R"("})");
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST_F(RouterTest, SetExitPassword) {
  connection::CommandRouter router(registry, nullptr, &taker);
  struct Case {
    std::string payload;
    std::string want;  // exact error, or a prefix ending in ": " when the JSON library's text follows
  };
  const Case cases[] = {
      {"", "set_exit_password: nutzlast nicht lesbar: invalid JSON: "},
      {"{\"hash\":", "set_exit_password: nutzlast nicht lesbar: invalid JSON: "},
      {"[\"" + kBcrypt + "\"]", "set_exit_password: nutzlast nicht lesbar: expected a JSON object, got array"},
      {"\"" + kBcrypt + "\"", "set_exit_password: nutzlast nicht lesbar: expected a JSON object, got string"},
      {R"({"hash":60})", "set_exit_password: nutzlast nicht lesbar: field \"hash\": expected a string, got number"},
      {R"({"hash":"$2a$10$short"})", "set_exit_password: kein bcrypt-Hash"},
      {R"({"hash":")" + std::string(60, 'x') + R"("})", "set_exit_password: kein bcrypt-Hash"},
      {"{}", "set_exit_password: kein bcrypt-Hash"},
      {"null", "set_exit_password: kein bcrypt-Hash"},
  };
  for (const auto& c : cases) {
    auto r = dispatch(router, "set_exit_password", c.payload);
    ASSERT_FALSE(r) << c.payload;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  EXPECT_TRUE(taker.taken.empty());

  auto ok = dispatch(router, "set_exit_password", R"({"hash":")" + kBcrypt + R"(","extra":1})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(core::dump(*ok), R"({"status":"uebernommen"})");
  EXPECT_EQ(taker.taken, std::vector<std::string>{kBcrypt});
}
