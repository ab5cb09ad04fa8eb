#pragma once
// A real Docker engine or Podman service for tests, isolated under a temporary directory
// (container_engine.sh beside this file), stopped by PID. Containers run a busybox image
// built offline ("test/busybox:latest").
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/process.h"

#ifndef TLX_TESTS_DIR
#error "TLX_TESTS_DIR names the tests folder (target_compile_definitions)"
#endif

namespace tlx::testsupport {

class ContainerEngine {
 public:
  // Whether the engine can run here at all; why not, if not (tests skip then).
  static bool Available(const std::string& kind, std::string& why) {
    const char* binary = kind == "docker" ? "/usr/sbin/dockerd" : "/usr/bin/podman";
    if (::access(binary, X_OK) != 0 || ::access("/bin/busybox", X_OK) != 0) {
      why = std::string(binary) + " or /bin/busybox is not installed (scripts/install-deps.sh)";
      return false;
    }
    if (::geteuid() != 0) {
      why = "the engine needs root for its mount namespace";
      return false;
    }
    return true;
  }
  // kind: "docker" or "podman". Null with why set when it did not start.
  static std::unique_ptr<ContainerEngine> Start(const std::string& kind, std::string& why) {
    if (!Available(kind, why)) return nullptr;
    char tmpl[] = "/tmp/tlx-engine-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why = "mkdtemp failed";
      return nullptr;
    }
    std::unique_ptr<ContainerEngine> e(new ContainerEngine(kind, tmpl));
    auto r = e->script({"start", kind, e->dir_});
    if (!r || r->exit_code != 0) {
      why = kind + " did not start: " + (r ? r->err : r.error().text());
      return nullptr;
    }
    e->pid_ = std::stoi(r->out);
    return e;
  }
  ~ContainerEngine() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Stops the engine (its containers first); the socket path is gone afterwards.
  void Stop() {
    if (pid_ <= 0) return;
    (void)script({"stop", kind_, dir_, std::to_string(pid_)});
    pid_ = 0;
  }
  // Starts it again on the same state, after Stop.
  bool Restart() {
    auto r = script({"start", kind_, dir_});
    if (!r || r->exit_code != 0) return false;
    pid_ = std::stoi(r->out);
    return true;
  }

  const std::string& kind() const { return kind_; }
  std::string socket() const { return dir_ + "/" + kind_ + ".sock"; }
  const std::string& dir() const { return dir_; }

  // An engine request; status and body.
  std::pair<long, std::string> api(const std::string& method, const std::string& path, const std::string& body = "") {
    core::HttpClient c({.timeout = std::chrono::seconds(60), .unix_socket = socket(), .use_env_proxy = false});
    std::vector<std::pair<std::string, std::string>> h;
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    auto r = c.request(core::Context(), {method, "http://engine/v1.41" + path, h, body});
    if (!r) return {0, r.error().text()};
    return {r->status, r->body};
  }
  // Creates and starts a busybox container running sh -c script; its id, empty on failure.
  std::string Run(const std::string& name, const std::string& sh, bool tty = false) {
    core::json spec{{"Image", "test/busybox:latest"}, {"Cmd", {"sh", "-c", sh}}, {"Tty", tty}};
    auto [st, body] = api("POST", "/containers/create?name=" + name, core::dump(spec));
    auto j = core::parse_json(body);
    // Why, for the failing test's output: the engine's own answer.
    if (st != 201 || !j || !j->is_object()) {
      std::fprintf(stderr, "%s: create %s: %ld %s\n", kind_.c_str(), name.c_str(), st, body.c_str());
      return "";
    }
    std::string id = j->value("Id", "");
    if (auto [s2, b2] = api("POST", "/containers/" + id + "/start"); s2 != 204) {
      std::fprintf(stderr, "%s: start %s: %ld %s\n", kind_.c_str(), name.c_str(), s2, b2.c_str());
      return "";
    }
    return id;
  }
  void Remove(const std::string& id) { api("DELETE", "/containers/" + id + "?force=1"); }

 private:
  ContainerEngine(std::string kind, std::string dir) : kind_(std::move(kind)), dir_(std::move(dir)) {}
  static std::string script_path() {
    return std::string(TLX_TESTS_DIR) + "/support/container_engine.sh";
  }
  core::Result<core::ProcessResult> script(std::vector<std::string> args) {
    args.insert(args.begin(), {"sh", script_path()});
    return core::run_process(core::Context(), {.argv = args, .timeout = std::chrono::minutes(3)});
  }

  std::string kind_, dir_;
  int pid_ = 0;
};

}  // namespace tlx::testsupport
