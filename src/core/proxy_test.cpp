#include "core/proxy.h"

#include <gtest/gtest.h>

namespace {

using tlx::core::system_proxy_for;
using tlx::core::SystemProxySetting;

// The texts WinHTTP's default proxy setting holds, as `netsh winhttp set proxy` writes them.
TEST(SystemProxy, ProxyListAndBypassAsWinHttpReadsThem) {
  struct Case {
    const char* name;
    SystemProxySetting s;
    bool secure;
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"one proxy for both schemes", {"proxy.corp:3128", ""}, true, "platform.example", "http://proxy.corp:3128"},
      {"plain http too", {"proxy.corp:3128", ""}, false, "platform.example", "http://proxy.corp:3128"},
      {"the scheme's own entry", {"http=p1:80;https=p2:8443", ""}, true, "platform.example", "http://p2:8443"},
      {"http entry for http", {"http=p1:80;https=p2:8443", ""}, false, "platform.example", "http://p1:80"},
      {"an https request never takes the http entry", {"http=p1:80", ""}, true, "platform.example", ""},
      {"own entry before a general one", {"general:1 https=tls:2", ""}, true, "a.example", "http://tls:2"},
      {"a proxy given with its scheme", {"http://proxy.corp:3128", ""}, true, "a.example", "http://proxy.corp:3128"},
      {"<local>: a name without dots", {"p:1", "<local>"}, true, "intranet", ""},
      {"<local> keeps dotted names proxied", {"p:1", "<local>"}, true, "platform.example", "http://p:1"},
      {"<local> is no IP address", {"p:1", "<local>"}, true, "[::1]", "http://p:1"},
      {"a wildcard suffix", {"p:1", "*.corp.example;<local>"}, true, "git.corp.example", ""},
      {"a wildcard leaves others", {"p:1", "*.corp.example"}, true, "corp.example.org", "http://p:1"},
      {"an address prefix", {"p:1", "10.*"}, true, "10.1.2.3", ""},
      {"not a part of an address", {"p:1", "10.*"}, true, "110.1.2.3", "http://p:1"},
      {"case does not count", {"p:1", "PLATFORM.Example"}, true, "platform.example", ""},
      {"with a port", {"p:1", "platform.example:443"}, true, "platform.example", ""},
      {"another port", {"p:1", "platform.example:8443"}, true, "platform.example", "http://p:1"},
      {"a bypass with a scheme", {"p:1", "https://platform.example"}, true, "platform.example", ""},
      {"spaces separate too", {"p:1", "a.example  b.example"}, true, "b.example", ""},
      {"a loopback address is proxied unless listed", {"p:1", "<local>"}, false, "127.0.0.1", "http://p:1"},
      {"an empty list", {"", ""}, true, "a.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(system_proxy_for(c.s, c.secure, c.host, "443"), c.want) << c.name;
}

}  // namespace
