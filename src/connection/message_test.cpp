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
  EXPECT_EQ(no_payload->Payload, "null");
  auto absent = connection::DecodeMessage(R"({"type":"command","command":"ping"})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->Payload.empty());
}

// Nesting beyond the bound is refused at decode, wherever it sits; the bound itself passes and
// survives the copy and re-encoding that used to recurse once per level.
TEST(Message, DeepNestingIsRefusedAtDecode) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  for (const char* field : {"payload", "data"}) {
    std::string deep = std::string(R"({"type":"command","command":"x",")") + field + "\":" + nest(200000) + "}";
    auto m = connection::DecodeMessage(deep);
    ASSERT_FALSE(m) << field;
    EXPECT_NE(m.error().text().find("nesting deeper than"), std::string::npos) << m.error().text();
  }
  std::string params = R"({"type":"command","command":"execute","payload":{"module":"stub","command":{"name":"x","params":)" +
                       nest(200000) + "}}}";
  EXPECT_FALSE(connection::DecodeMessage(params));

  // type object + payload object + arrays = the bound.
  std::string at_bound = R"({"type":"command","payload":)" + nest(core::kMaxJsonDepth - 1) + "}";
  auto ok = connection::DecodeMessage(at_bound);
  ASSERT_TRUE(ok);
  connection::Message copy = *ok;
  auto enc = connection::EncodeMessage(copy);
  ASSERT_TRUE(enc);
  EXPECT_FALSE(connection::DecodeMessage(R"({"type":"command","payload":)" + nest(core::kMaxJsonDepth) + "}"));
}

TEST(Message, PayloadIsTheSendersTextAndDataIsReadOnlyWhenWanted) {
  const std::string frame = R"({ "type" : "command", "payload" : { "z" : [1, 2],  "a" : "x" } , "data" : {"k" : 1}, "type":"command" })";
  auto m = connection::DecodeMessage(frame);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Payload, R"({ "z" : [1, 2],  "a" : "x" })");
  ASSERT_TRUE(m->Data);
  EXPECT_EQ(core::dump(*m->Data), R"({"k":1})");
  auto ohne = connection::DecodeMessage(frame, false);
  ASSERT_TRUE(ohne);
  EXPECT_FALSE(ohne->Data);
  EXPECT_EQ(ohne->Payload, m->Payload);
  // Unread, data is still checked as part of the frame.
  EXPECT_FALSE(connection::DecodeMessage(R"({"type":"command","data":{"k":})", false));
  auto escaped = connection::DecodeMessage(R"({"\u0074ype":"c\u00f6mmand","commandId":null})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->Type, "c\xC3\xB6mmand");
  auto not_object = connection::DecodeMessage("[1]");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().text(), "json: cannot unmarshal array into Go value of type Message");
  auto wrong = connection::DecodeMessage(R"({"type":"command","commandId":{}})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "json: cannot unmarshal object into field Message.commandId of type string");
}
