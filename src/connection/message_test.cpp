#include "connection/message.h"

#include <gtest/gtest.h>

using namespace tlx;
using connection::Message;

TEST(Message, EncodeOrderAndOmissions) {
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {{"heartbeat", "", "", "", core::ojson{{"b", 1}, {"a", 2}}}, R"({"type":"heartbeat","data":{"b":1,"a":2}})"},
      {{"result", "c-1", "", "", connection::SuccessResult(nullptr)},
       R"({"type":"result","commandId":"c-1","data":{"success":true,"result":null}})"},
      {{"result", "c-2", "", "", connection::FailureResult("unknown command: Ping")},
       R"({"type":"result","commandId":"c-2","data":{"success":false,"error":"unknown command: Ping"}})"},
      {{"command", "c-3", "ping", R"({"z":1,"a":[1,2]})", std::nullopt},
       R"({"type":"command","commandId":"c-3","command":"ping","payload":{"z":1,"a":[1,2]}})"},
      {{"log", "", "", "", core::ojson("bad \xff utf8")}, "{\"type\":\"log\",\"data\":\"bad \xEF\xBF\xBD utf8\"}"},
  };
  for (const auto& c : cases) {
    auto got = connection::EncodeMessage(c.m);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(connection::EncodeMessage({"command", "", "", "{not json", std::nullopt}));
}

TEST(Message, DecodeKeepsPayloadRawAndRejectsWrongTypes) {
  auto m = connection::DecodeMessage(
      R"({"type":"command","commandId":"7","command":"execute","payload":{"module":"stub","command":{"name":"x"}},"extra":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "command");
  EXPECT_EQ(m->CommandID, "7");
  EXPECT_EQ(m->Command, "execute");
  EXPECT_EQ(m->Payload, R"({"module":"stub","command":{"name":"x"}})");
  EXPECT_FALSE(m->Data);

  for (const char* bad : {"", "not json", "[1,2]", R"({"type":5})", R"({"type":"command","commandId":{}})", "\"x\""}) {
    EXPECT_FALSE(connection::DecodeMessage(bad)) << bad;
  }
  auto no_payload = connection::DecodeMessage(R"({"type":"command","command":"ping","payload":null})");
  ASSERT_TRUE(no_payload);
  EXPECT_TRUE(no_payload->Payload.empty());
}
