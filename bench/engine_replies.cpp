// What one large engine reply costs: a container list of a given size served over a unix socket,
// read through the engine client as the Docker module reads it; the process's peak above its
// resident size before (VmHWM after a reset through /proc/self/clear_refs) and what stays
// resident afterwards. For comparison, the same body read whole and parsed without a bound, the
// way every reply was read before the bound.
//
//   engine_replies [bytes=5242880]
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.h"
#include "core/memory.h"
#include "modules/docker/engine.h"
#include "support/http_test_server.h"

using namespace tlx;
using namespace std::chrono_literals;

namespace {

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  while (in >> k) {
    long v = 0;
    if (k == key && in >> v) return v;
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Containers as an engine lists them, with labels, until the text has the size.
std::string realistic(size_t bytes) {
  std::string t = "[";
  for (int i = 0; t.size() < bytes; ++i) {
    if (i) t += ",";
    t += R"({"Id":")" + std::string(60, 'a') + std::to_string(i) + R"(","Names":["/c)" + std::to_string(i) +
         R"("],"Image":"test/busybox:latest","ImageID":"sha256:abc","Command":"sh -c 'sleep 1'","Created":1700000000,)"
         R"("State":"running","Status":"Up 2 hours","Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}],)"
         R"("Labels":{"com.example.a":"1","com.example.b":"2","com.example.c":"3","com.example.d":"4"},)"
         R"("Mounts":[{"Type":"volume","Name":"v","Source":"/var/lib/x","Destination":"/data","RW":true}],)"
         R"("NetworkSettings":{"Networks":{"host":{"NetworkID":"n1"}}}})";
  }
  return t + "]";
}

// The shape whose document costs most per byte: empty objects.
std::string costly(size_t bytes) {
  std::string t = "[{}";
  while (t.size() + 4 < bytes) t += ",{}";
  return t + "]";
}

struct Figures {
  long peak_kib, after_kib;
};

template <class F>
Figures measure(F f) {
  core::release_free_memory();
  long before = status_kib("VmRSS:");
  reset_peak();
  f();
  long peak = status_kib("VmHWM:") - before;
  core::release_free_memory();
  return {peak, status_kib("VmRSS:") - before};
}

}  // namespace

int main(int argc, char** argv) {
  long bytes = 5 << 20;
  if (argc == 2) {
    std::string_view v(argv[1]);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), bytes);
    if (ec != std::errc() || p != v.data() + v.size() || bytes < 1024 || bytes > (8 << 20)) {
      std::fprintf(stderr, "bytes: 1024..8388608 (the engine client's byte bound)\n");
      return 2;
    }
  } else if (argc > 2) {
    std::fprintf(stderr, "usage: %s [bytes=5242880]\n", argv[0]);
    return 2;
  }
  core::bound_retained_memory();  // as the agent's main does
  testsupport::TestServer server(testsupport::TestServer::Mode::unix_socket);
  modules::docker::Engine engine(server.socket_path());
  for (auto [name, body] : {std::pair{"realistic", realistic(static_cast<size_t>(bytes))},
                            std::pair{"empty objects", costly(static_cast<size_t>(bytes))}}) {
    server.on("/v1.41/containers/json?all=1&size=0", testsupport::Reply{200, {}, body});
    size_t n = 0;
    std::string fehler;
    auto neu = measure([&] {
      auto r = engine.Containers(core::Context());
      if (r) n = r->size();
      else fehler = r.error().text();
    });
    auto alt = measure([&] {
      std::string kopie = body;  // the body as the client collected it
      auto j = core::parse_json(kopie);
      if (j) j->size();
    });
    std::printf("%-14s reply of %zu bytes: engine client peak +%ld KiB, resident after +%ld KiB (%s)\n", name,
                body.size(), neu.peak_kib, neu.after_kib,
                fehler.empty() ? (std::to_string(n) + " containers").c_str() : fehler.c_str());
    std::printf("%-14s unbounded whole parse as before: peak +%ld KiB, resident after +%ld KiB\n", "", alt.peak_kib,
                alt.after_kib);
  }
  return 0;
}
