// A stand-in for the Docker engine on Windows, for the end-to-end test under Wine: serves the
// engine's named pipe with one running container until its standard input closes.
//   fake_docker_engine.exe [PIPE]     (default \\.\pipe\docker_engine)
#include <cstdio>
#include <string>

#include "support/windows/engine_pipe.h"

using tlx::testsupport::EnginePipe;
using tlx::testsupport::engineAntwort;

int main(int argc, char** argv) {
  std::string name = argc > 1 ? argv[1] : "\\\\.\\pipe\\docker_engine";
  EnginePipe pipe(name, [](const std::string&, const std::string& path) -> EnginePipe::Antwort {
    const std::string p = path.substr(0, path.find('?'));
    if (p == "/v1.41/version") {
      return {engineAntwort(200, R"({"Version":"20.10.24","ApiVersion":"1.41","Os":"windows","Arch":"amd64"})")};
    }
    if (p == "/v1.41/containers/json") {
      return {engineAntwort(200, R"([{"Id":"wine0001","Names":["/pipe-web"],"Image":"nginx","State":"running"}])")};
    }
    if (p == "/v1.41/containers/wine0001/json") {
      return {engineAntwort(200, R"({"Id":"wine0001","Name":"/pipe-web","State":{"Status":"running","Running":true}})")};
    }
    return {engineAntwort(404, R"({"message":"page not found"})", "Not Found")};
  });
  if (!pipe.ok()) {
    std::fprintf(stderr, "fake_docker_engine: cannot create %s\n", name.c_str());
    return 1;
  }
  std::printf("fake_docker_engine: serving %s\n", name.c_str());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
