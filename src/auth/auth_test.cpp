#include "auth/auth.h"

#include <gtest/gtest.h>

using tlx::auth::Authenticator;
using tlx::auth::RedactURL;

TEST(Authenticator, HeadersLeaveOutEmptyValues) {
  EXPECT_EQ(Authenticator("id-1", "key-1", "AAAA-BBBB-CCCC-DDDD").GetHeaders(),
            (tlx::auth::Headers{{"X-Agent-Key", "key-1"}, {"X-Agent-Id", "id-1"},
                                {"X-Agent-Machine-Id", "AAAA-BBBB-CCCC-DDDD"}}));
  EXPECT_EQ(Authenticator("id-1", "key-1", "").GetHeaders(),
            (tlx::auth::Headers{{"X-Agent-Key", "key-1"}, {"X-Agent-Id", "id-1"}}));
}

TEST(Authenticator, Urls) {
  Authenticator a("agent 1&2", "k+y", "");
  Authenticator none("", "", "");
  struct Case {
    std::string got, want;
  } cases[] = {
      {a.WebSocketURL("https://p.example"), "wss://p.example/api/v1/agents/ws?agent_id=agent+1%262"},
      {a.WebSocketURL("http://p.example:5000/"), "ws://p.example:5000/api/v1/agents/ws?agent_id=agent+1%262"},
      {a.WebSocketURL("https://p.example/prefix"), "wss://p.example/prefix/api/v1/agents/ws?agent_id=agent+1%262"},
      {none.WebSocketURL("https://p.example"), "wss://p.example/api/v1/agents/ws"},
      {a.WebSocketURLLegacyQuery("https://p.example"), "wss://p.example/api/v1/agents/ws?agent_id=agent+1%262&key=k%2By"},
      {none.WebSocketURLLegacyQuery("https://p.example"), "wss://p.example/api/v1/agents/ws"},
      {a.StreamURL("https://p.example", "s1"), "wss://p.example/api/v1/agents/ws/stream?agent_id=agent+1%262&session=s1"},
      {none.StreamURL("https://p.example", ""), "wss://p.example/api/v1/agents/ws/stream?session="},
      {a.WebSocketURL(""), "/api/v1/agents/ws?agent_id=agent+1%262"},
      {a.WebSocketURL("ftp://x"), "ftp://x/api/v1/agents/ws?agent_id=agent+1%262"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RedactURL, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"wss://p.example/api/v1/agents/ws?agent_id=a1&key=secret",
       "wss://p.example/api/v1/agents/ws?agent_id=a1&key=%2A%2A%2Aredacted%2A%2A%2A"},
      {"wss://p.example/api/v1/agents/ws?agent_id=a1", "wss://p.example/api/v1/agents/ws?agent_id=a1"},
      {"https://h/x?token=&b=2", "https://h/x?token=&b=2"},
      {"https://h/x?z=1&token=t1&token=t2&a=3", "https://h/x?a=3&token=%2A%2A%2Aredacted%2A%2A%2A&z=1"},
      {"https://user:pw@h/x", "https://user@h/x"},
      {"https://user:pw@h/x?b=1&a=2", "https://user@h/x?a=2&b=1"},
      {"https://h/x?Key=notsecret", "https://h/x?Key=notsecret"},
      {"not a url?key=secret", "not a url?<redacted>"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(PruefeServerURL, WhatTheLinkCanUse) {
  struct Fall {
    const char* url;
    const char* grund;  // nullptr: usable
  } faelle[] = {
      {"http://127.0.0.1:5000", nullptr},
      {"https://platform.example", nullptr},
      {"https://platform.example/", nullptr},
      {"https://platform.example/tenant-a", nullptr},
      {"http://[::1]:8080", nullptr},
      {"127.0.0.1:24907", "kein http:// oder https://"},
      {"localhost:5000", "kein http:// oder https://"},
      {"HTTPS://platform.example", "kein http:// oder https://"},
      {"ws://platform.example", "kein http:// oder https://"},
      {"", "kein http:// oder https://"},
      {"http://", "kein Rechnername"},
      {"http:///pfad", "kein Rechnername"},
      {"http://host:99999", "kein gueltiger Port"},
      {"http://host:abc", "kein gueltiger Port"},
      {"https://host/?x=1", "mit Query oder Fragment"},
      {"https://host/#top", "mit Query oder Fragment"},
      {"https://host\nAGENT_LOG_FILE=/tmp/x", "Steuerzeichen"},
      {"https://host\r", "Steuerzeichen"},
  };
  for (const auto& f : faelle) {
    auto st = tlx::auth::PruefeServerURL(f.url);
    if (f.grund == nullptr) {
      EXPECT_TRUE(st) << f.url << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << f.url;
    EXPECT_NE(st.error().text().find(std::string("(") + f.grund + ") -- erwartet http(s)://rechner[:port]"),
              std::string::npos)
        << st.error().text();
  }
  // The text is shown quoted and escaped, and never with a password.
  EXPECT_EQ(tlx::auth::PruefeServerURL("https://host\nX=1").error().text(),
            "Server-URL \"https://host\\nX=1\" unbrauchbar (Steuerzeichen) -- erwartet http(s)://rechner[:port]");
  EXPECT_EQ(tlx::auth::PruefeServerURL("https://u:geheim@host/?a=1").error().text().find("geheim"), std::string::npos);
}
