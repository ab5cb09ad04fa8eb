// A local platform to try the agent with: accepts a registration by code, the agent's link,
// shows what the agent sends, and sends the commands its user types.
#include <crypt.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <openssl/rand.h>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "devplatform/download_area.h"
#include "devplatform/platform_server.h"

extern char** environ;

namespace {

using tlx::core::json;
using tlx::core::ojson;

struct Options {
  uint16_t port = 5000;
  std::string code = "DEV-CODE";
  std::string exit_password;
  std::string agent;  // executable to register and run
  std::string downloads;  // release folder served as the download area
};

const char* kUsage =
    "usage: devplatform [--port N] [--code CODE] [--exit-password PW] [--agent PATH] [--downloads DIR]\n"
    "  --port N            listen on 127.0.0.1:N (default 5000, 0 = any)\n"
    "  --code CODE         registration code that is accepted (default DEV-CODE)\n"
    "  --exit-password PW  exit password whose bcrypt hash registration hands out\n"
    "  --agent PATH        register this agent executable with the code, then run it\n"
    "  --downloads DIR     serve this release folder (scripts/make-release.sh) as the download area\n"
    "                      and the latest-version API; \"update\" then offers its release\n";

const char* kHelp =
    "commands (one per line):\n"
    "  ping | restart | update\n"
    "  install <module> [<config json>] | remove <module> | configure <module> <config json>\n"
    "  exec <module> <command> [<params json>]\n"
    "  checks <json list> | websites <json list>   (monitoring configure_checks / configure_websites)\n"
    "  run_checks | metrics | test <check json>    (monitoring run_checks / get_metrics / test_connection)\n"
    "      e.g. exec backup backup.run {\"runLogId\":1}   exec backup backup.fs-browse {\"path\":\"/\"}\n"
    "           exec backup backup.run-schedule {\"runLogId\":2,\"paths\":[\"/srv\"],\"repo\":{\"backendType\":\"local\",\n"
    "             \"backendConfig\":{\"path\":\"/mnt/backup\"},\"password\":\"...\"}}\n"
    "      backup progress shows as one live line that each message overwrites\n"
    "  docker status | docker inventory | docker df\n"
    "  docker start|stop|restart <container> [timeoutSec]\n"
    "  docker logs <container> [tail]  | docker follow <container> <session> [tail]\n"
    "  updates check | updates status | updates trigger | updates reboot [reason]\n"
    "  updates window <konfig json>  e.g. updates window {\"window\":{\"days\":[1],\"time\":\"03:00\",\n"
    "             \"durationMin\":120,\"timezone\":\"Europe/Berlin\"},\"rebootMode\":\"after_updates\"}\n"
    "      (system-updates check_os_updates / os_update_status / trigger_os_update / reboot_host /\n"
    "       configure_window; run progress and results show as they arrive)\n"
    "  streams                       (lists open stream sessions) | close <session>\n"
    "  password <new exit password>   (sends set_exit_password with its bcrypt hash)\n"
    "  drop                          (drops the agent's connection)\n"
    "  {\"type\":\"command\",...}        (any JSON line is sent as it is)\n"
    "  help | quit\n";

std::string random_hex(size_t bytes) {
  std::string b(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(bytes));
  return tlx::core::hex_lower(b);
}

std::string bcrypt(const std::string& pw) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt)) return {};
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  return out && out[0] != '*' ? out : "";
}

std::mutex print_mu;
bool live_line = false;  // a progress line is on screen without its line feed
void print(const std::string& line) {
  std::lock_guard lk(print_mu);
  if (live_line) std::cout << "\n";
  live_line = false;
  std::cout << line << std::endl;
}

// Overwrites the live line in place: a running backup shows as one changing line.
void print_live(const std::string& line) {
  std::lock_guard lk(print_mu);
  std::cout << "\r\x1b[K" << line << std::flush;
  live_line = true;
}

std::string progress_text(const ojson& d) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(1);
  s << "<~ progress run " << d.value("runLogId", 0LL);
  if (d.contains("pct")) s << " " << d.value("pct", 0.0) << "%";
  if (d.contains("filesDone") || d.contains("totalFiles"))
    s << " files " << d.value("filesDone", 0LL) << "/" << d.value("totalFiles", 0LL);
  if (d.contains("bytesDone") || d.contains("totalBytes"))
    s << " bytes " << d.value("bytesDone", 0LL) << "/" << d.value("totalBytes", 0LL);
  if (d.contains("currentFile")) s << " " << d.value("currentFile", "");
  return s.str();
}

// One line per message, short for the frequent kinds.
void show(const std::string& text) {
  auto j = tlx::core::parse_ojson(text);
  if (!j || !j->is_object()) {
    print("<- (unreadable) " + text);
    return;
  }
  std::string type = j->value("type", "");
  const ojson& d = j->contains("data") ? (*j)["data"] : ojson();
  if (type == "heartbeat" && d.is_object()) {
    std::ostringstream s;
    s << "<- heartbeat uptime=" << d.value("uptime", 0.0) << "s";
    if (d.contains("system")) s << " cpu=" << d["system"].value("cpuPercent", 0.0) << "%";
    s << " modules=";
    if (d.contains("modules") && d["modules"].is_object())
      for (auto& [k, v] : d["modules"].items()) s << k << ":" << v.value("state", "?") << " ";
    print(s.str());
  } else if (type == "log" && d.is_object()) {
    print("<- log " + d.value("level", "") + ": " + d.value("message", "") +
          (d.value("module", "").empty() ? "" : " [" + d.value("module", "") + "]"));
  } else if (type == "metrics" && d.is_object()) {
    std::ostringstream s;
    const ojson& sys = d.contains("system") ? d["system"] : ojson::object();
    s << std::fixed << std::setprecision(1) << "<- metrics cpu=" << sys.value("cpuPercent", 0.0)
      << "% ram=" << sys.value("ramPercent", 0.0) << "% disk=" << sys.value("diskPercent", 0.0) << "%";
    if (d.contains("checks") && d["checks"].is_array())
      for (const auto& c : d["checks"]) s << "\n     " << c.value("status", "?") << "  " << c.value("name", "") << " ["
                                           << c.value("type", "") << "] " << c.value("message", "");
    print(s.str());
  } else if (type == "device_results" && d.is_array()) {
    std::ostringstream s;
    s << "<- device_results";
    for (const auto& r : d) {
      s << "\n     device " << r.value("deviceId", 0) << " " << r.value("status", "?") << " " << r.value("message", "");
      if (r.contains("metrics"))
        for (const auto& m : r["metrics"]) s << " " << m.value("metricName", "") << "=" << m.value("value", 0.0) << m.value("unit", "");
    }
    print(s.str());
  } else if (type == "website_results" && d.is_array()) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(0) << "<- website_results";
    for (const auto& r : d) {
      s << "\n     site " << r.value("websiteId", 0) << " " << r.value("status", "?");
      if (r.contains("statusCode")) s << " HTTP " << r.value("statusCode", 0);
      if (r.contains("responseTime")) s << " " << r.value("responseTime", 0.0) << "ms";
      if (r.contains("certificate"))
        s << " cert " << r["certificate"].value("subject", "") << " by " << r["certificate"].value("issuer", "")
          << ", " << r["certificate"].value("daysLeft", 0) << " days left";
      if (r.contains("errorMessage")) s << " -- " << r.value("errorMessage", "");
    }
    print(s.str());
  } else if (type == "os_update_progress" && d.is_object()) {
    print("<~ os-update " + d.value("phase", "") + ": " + d.value("message", ""));
  } else if (type == "os_updates_report" && d.is_object()) {
    std::ostringstream s;
    s << "<- os_updates_report " << d.value("os", "") << " count=" << d.value("count", 0) << " at "
      << d.value("checkedAt", "");
    if (d.contains("error")) s << " -- " << d.value("error", "");
    if (d.contains("updates"))
      for (const auto& u : d["updates"]) s << "\n     " << u.value("title", "") << " " << u.value("kb", "");
    print(s.str());
  } else if (type == "os_updates_result" && d.is_object()) {
    std::ostringstream s;
    s << "<- os_updates_result " << d.value("outcome", "") << " installed=" << d.value("installed", 0)
      << " failed=" << d.value("failed", 0) << " rebootRequired=" << (d.value("rebootRequired", false) ? "yes" : "no")
      << " " << d.value("startedAt", "") << " .. " << d.value("finishedAt", "");
    if (d.contains("error")) s << "\n     error: " << d.value("error", "");
    if (d.contains("updates"))
      for (const auto& u : d["updates"])
        s << "\n     " << u.value("phase", "") << " " << u.value("title", "") << ": " << u.value("message", "");
    print(s.str());
  } else if (type == "progress" && d.is_object()) {
    print_live(progress_text(d));
  } else if (type == "result") {
    print("<- result " + j->value("commandId", "") + " " + tlx::core::dump(d));
  } else {
    print("<- " + type + " " + tlx::core::dump(d));
  }
}

int spawn(const std::vector<std::string>& args) {
  std::vector<char*> av;
  for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Asio's sockets are not close-on-exec: the agent must not inherit our listener.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::atomic<int> command_seq{0};

std::string command(const std::string& name, const std::string& payload = "") {
  std::string id = "dev-" + std::to_string(++command_seq);
  ojson m;
  m["type"] = "command";
  m["commandId"] = id;
  m["command"] = name;
  std::string text = tlx::core::dump(m);
  if (!payload.empty()) text.insert(text.size() - 1, ",\"payload\":" + payload);
  return text;
}

// What the agent was told to install and configure, in order, so that an agent that restarted
// (and so forgot its module settings) gets it again, as a platform re-sends its settings.
class Remembered {
 public:
  // Takes note of a frame the user sent.
  void Sent(const std::string& frame) {
    auto j = tlx::core::parse_ojson(frame);
    if (!j || !j->is_object() || j->value("type", "") != "command") return;
    std::string name = j->value("command", "");
    const ojson p = j->contains("payload") ? (*j)["payload"] : ojson::object();
    if (!p.is_object()) return;
    std::string module = p.value("module", "");
    std::lock_guard lk(mu_);
    if (name == "install_module" && !module.empty()) {
      forget(module);
      modules_.push_back(module);
      install_[module] = p.value("config", ojson::object());
    } else if (name == "configure" && install_.count(module) > 0) {
      install_[module] = p.value("config", ojson::object());
    } else if (name == "remove_module") {
      forget(module);
    } else if (name == "execute" && p.contains("command") && p["command"].is_object()) {
      std::string cmd = p["command"].value("name", "");
      if (cmd == "configure_checks" || cmd == "configure_devices" || cmd == "configure_websites" ||
          cmd == "configure_window") {
        settings_[module + " " + cmd] = p;
      }
    }
  }
  // Frames that bring a restarted agent back to what it was told.
  std::vector<std::string> Frames() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& m : modules_) {
      ojson p{{"module", m}};
      if (!install_.at(m).empty()) p["config"] = install_.at(m);
      out.push_back(command("install_module", tlx::core::dump(p)));
    }
    for (const auto& [key, p] : settings_) out.push_back(command("execute", tlx::core::dump(p)));
    return out;
  }
  // True when a heartbeat's uptime shows a new agent process since the last one: the process's
  // start (now less its uptime) moved.
  bool Restarted(double uptime) {
    auto start = std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(uptime));
    std::lock_guard lk(mu_);
    bool restarted = last_start_ && (start - *last_start_ > std::chrono::seconds(5) ||
                                     *last_start_ - start > std::chrono::seconds(5));
    last_start_ = start;
    return restarted;
  }

 private:
  void forget(const std::string& module) {
    std::erase(modules_, module);
    install_.erase(module);
    std::erase_if(settings_, [&](const auto& kv) { return kv.first.starts_with(module + " "); });
  }
  mutable std::mutex mu_;
  std::vector<std::string> modules_;   // installed, in order
  std::map<std::string, ojson> install_;  // module -> its latest config
  std::map<std::string, ojson> settings_;  // "module command" -> the execute payload
  std::optional<std::chrono::steady_clock::time_point> last_start_;
};

Remembered remembered;
std::optional<tlx::devplatform::DownloadArea> downloads;
std::string base_url;

// A typed line as the frame to send; empty when it is no command.
std::string to_frame(const std::string& line, std::string& error) {
  std::istringstream in(line);
  std::string verb, module, rest;
  in >> verb >> module;
  std::getline(in, rest);
  rest = std::string(tlx::core::trim(rest));
  auto payload = [&](ojson p) { return tlx::core::dump(p); };
  auto parse_or = [&](const std::string& text, ojson def) -> ojson {
    if (text.empty()) return def;
    auto j = tlx::core::parse_ojson(text);
    if (!j) {
      error = j.error().text();
      return def;
    }
    return *j;
  };
  if (verb == "ping" || verb == "restart") return command(verb);
  if (verb == "update") {
    if (!downloads) return command(verb);
    auto p = downloads->UpdatePayload(base_url);
    if (!p) {
      error = p.error().text();
      return {};
    }
    return command(verb, *p);
  }
  if (verb == "install" || verb == "configure") {
    ojson p{{"module", module}};
    ojson cfg = parse_or(rest, ojson::object());
    if (!error.empty()) return {};
    if (!cfg.empty()) p["config"] = cfg;
    return command(verb == "install" ? "install_module" : "configure", payload(p));
  }
  if (verb == "remove") return command("remove_module", payload(ojson{{"module", module}}));
  if (verb == "exec") {
    std::istringstream r(rest);
    std::string name, params;
    r >> name;
    std::getline(r, params);
    ojson cmd{{"name", name}};
    ojson pj = parse_or(std::string(tlx::core::trim(params)), ojson());
    if (!error.empty()) return {};
    if (!pj.is_null()) cmd["params"] = pj;
    return command("execute", payload(ojson{{"module", module}, {"command", cmd}}));
  }
  // Shorthands for the monitoring module's commands.
  auto monitoring = [&](const std::string& name, const std::string& params) -> std::string {
    ojson cmd{{"name", name}};
    ojson pj = parse_or(params, ojson());
    if (!error.empty()) return {};
    if (!pj.is_null()) cmd["params"] = pj;
    return command("execute", payload(ojson{{"module", "monitoring"}, {"command", cmd}}));
  };
  std::string args = std::string(tlx::core::trim(line.substr(verb.size())));
  if (verb == "checks") return monitoring("configure_checks", args);
  if (verb == "websites") return monitoring("configure_websites", args);
  if (verb == "run_checks") return monitoring("run_checks", "");
  if (verb == "metrics") return monitoring("get_metrics", "");
  if (verb == "test") return monitoring("test_connection", args);
  if (verb == "docker") {
    std::istringstream r(rest);
    std::string a, b, c;
    r >> a >> b >> c;
    auto exec = [&](const std::string& name, ojson params) {
      ojson cmd{{"name", name}};
      if (!params.is_null()) cmd["params"] = params;
      return command("execute", payload(ojson{{"module", "docker"}, {"command", cmd}}));
    };
    auto zahl = [](const std::string& t) { return t.empty() ? 0 : std::atoi(t.c_str()); };
    if (module == "status") return exec("docker_status", ojson());
    if (module == "inventory") return exec("docker_inventory_now", ojson());
    if (module == "df") return exec("docker_df_now", ojson());
    if ((module == "start" || module == "stop" || module == "restart") && !a.empty())
      return exec("docker_action", ojson{{"containerId", a}, {"action", module}, {"timeoutSec", zahl(b)}});
    if (module == "logs" && !a.empty()) return exec("docker_logs", ojson{{"containerId", a}, {"tail", zahl(b)}});
    if (module == "follow" && !a.empty() && !b.empty())
      return exec("docker_logs", ojson{{"containerId", a}, {"tail", zahl(c)}, {"follow", true}, {"sessionId", b}});
    error = "docker: status | inventory | df | start|stop|restart <id> | logs <id> | follow <id> <session>";
    return {};
  }
  if (verb == "updates") {
    auto exec = [&](const std::string& name, ojson params) {
      ojson cmd{{"name", name}};
      if (!params.is_null()) cmd["params"] = params;
      return command("execute", payload(ojson{{"module", "system-updates"}, {"command", cmd}}));
    };
    if (module == "check") return exec("check_os_updates", ojson());
    if (module == "status") return exec("os_update_status", ojson());
    if (module == "trigger") return exec("trigger_os_update", ojson());
    if (module == "reboot") return exec("reboot_host", rest.empty() ? ojson() : ojson{{"reason", rest}});
    if (module == "window" && !rest.empty()) {
      ojson k = parse_or(rest, ojson());
      if (!error.empty()) return {};
      return exec("configure_window", k);
    }
    error = "updates: check | status | trigger | reboot [reason] | window <konfig json>";
    return {};
  }
  if (verb == "password") {
    std::string hash = bcrypt(module);
    if (hash.empty()) {
      error = "bcrypt failed";
      return {};
    }
    return command("set_exit_password", payload(ojson{{"hash", hash}}));
  }
  error = "unknown command (help lists them)";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      auto text = value();
      auto port = tlx::core::parse_port(text);
      if (text != "0" && !port) {
        std::cerr << "devplatform: " << port.error().text() << "\n";
        return 2;
      }
      o.port = port.value_or(0);
    } else if (a == "--code") o.code = value();
    else if (a == "--exit-password") o.exit_password = value();
    else if (a == "--agent") o.agent = value();
    else if (a == "--downloads") o.downloads = value();
    else {
      std::cerr << kUsage;
      return a == "-h" || a == "--help" ? 0 : 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  const std::string agent_id = "dev-agent-" + random_hex(4);
  const std::string agent_key = "dev-key-" + random_hex(16);
  const std::string hash = o.exit_password.empty() ? "" : bcrypt(o.exit_password);

  tlx::devplatform::PlatformServer server({o.port, agent_id, agent_key, false});
  std::atomic<bool> registered{false};
  if (!o.downloads.empty()) downloads.emplace(o.downloads);
  server.SetHttpHandler([&](const std::string& method, const std::string& target, const auto&, const std::string& body) {
    if (downloads) {
      if (auto reply = downloads->Handle(method, target, server.url())) {
        print("<- GET " + target + " " + std::to_string(reply->status));
        return *reply;
      }
    }
    if (target != "/api/v1/agents/register-by-code") return tlx::devplatform::HttpReply{404, {}, "not found\n"};
    if (method != "POST") return tlx::devplatform::HttpReply{405, {}, ""};
    auto req = tlx::core::parse_json(body);
    if (!req || !req->is_object() || req->value("code", "") != o.code) {
      print("<- registration refused (wrong code)");
      return tlx::devplatform::HttpReply{
          400, {{"Content-Type", "application/json"}}, R"({"error":"registrierungscode ungueltig"})"};
    }
    print("<- registration host=" + req->value("hostname", "") + " machineId=" + req->value("machineId", "") +
          " version=" + req->value("agentVersion", ""));
    registered = true;
    json resp{{"agentId", agent_id}, {"apiKey", agent_key}, {"serverUrl", ""}, {"tenantId", 1},
              {"exitPasswordHash", hash}};
    return tlx::devplatform::HttpReply{201, {{"Content-Type", "application/json"}}, tlx::core::dump(resp)};
  });
  server.SetOnMessage([&server](uint64_t, const std::string& text) {
    show(text);
    // A heartbeat with a smaller uptime comes from a new agent process: it has forgotten what
    // it was told, so it is told again.
    if (text.find("\"heartbeat\"") == std::string::npos) return;
    auto j = tlx::core::parse_ojson(text);
    if (!j || j->value("type", "") != "heartbeat" || !(*j)["data"].is_object()) return;
    if (!remembered.Restarted((*j)["data"].value("uptime", 0.0))) return;
    auto frames = remembered.Frames();
    if (frames.empty()) return;
    print("-- the agent restarted: sending again what it was told to install and configure");
    for (const auto& f : frames) {
      server.SendToAgent(f);
      print("-> " + f);
    }
  });
  // Live log sessions: one line per message, the lines themselves indented.
  server.SetOnStreamMessage([](const tlx::devplatform::StreamMessage& m) {
    if (m.text.empty()) {
      print("<= stream " + m.session + " closed");
      return;
    }
    auto j = tlx::core::parse_ojson(m.text);
    if (!j || !j->is_object()) {
      print("<= stream " + m.session + " (unreadable) " + m.text);
    } else if (j->value("type", "") == "lines" && (*j)["lines"].is_array()) {
      for (const auto& z : (*j)["lines"])
        if (z.is_object()) print("<= stream " + m.session + " [" + z.value("s", "") + "] " + z.value("m", ""));
    } else {
      print("<= stream " + m.session + " " + tlx::core::dump(*j));
    }
  });
  if (auto st = server.Start(); !st) {
    std::cerr << "devplatform: " << st.error().text() << "\n";
    return 1;
  }
  base_url = server.url();
  print("devplatform listening on " + server.url() + "  (registration code " + o.code + ")");

  pid_t agent_pid = -1;
  if (!o.agent.empty()) {
    // The agent finds this platform through its environment; registration writes it into .env.
    ::setenv("AGENT_SERVER_URL", server.url().c_str(), 1);
    pid_t reg = spawn({o.agent, "--register", o.code});
    if (reg < 0 || wait_exit(reg) != 0) {
      std::cerr << "devplatform: registering the agent failed\n";
      return 1;
    }
    agent_pid = spawn({o.agent});
    if (agent_pid < 0) {
      std::cerr << "devplatform: starting the agent failed\n";
      return 1;
    }
    print("agent started (pid " + std::to_string(agent_pid) + "); waiting for its connection");
  }
  print(kHelp);

  std::string line;
  while (std::getline(std::cin, line)) {
    line = std::string(tlx::core::trim(line));
    if (line.empty()) continue;
    if (line == "quit" || line == "exit") break;
    if (line == "help") {
      print(kHelp);
      continue;
    }
    if (line == "drop") {
      server.DropAll();
      continue;
    }
    if (line == "streams") {
      for (const auto& a : server.Agents())
        if (a.stream) print("stream session " + a.session + " (connection " + std::to_string(a.id) + ")");
      continue;
    }
    if (line.starts_with("close ")) {
      std::string session(tlx::core::trim(line.substr(6)));
      print(server.CloseStream(session) == 0 ? "-- no such stream session" : "-> closed stream " + session);
      continue;
    }
    std::string frame = line;
    if (line.front() != '{') {
      std::string error;
      frame = to_frame(line, error);
      if (frame.empty()) {
        print("?? " + error);
        continue;
      }
    }
    size_t n = server.SendToAgent(frame);
    if (n > 0) remembered.Sent(frame);
    print(n == 0 ? "-- no agent connected" : "-> " + frame);
  }
  // End of input (Ctrl+D) or quit: with an agent of our own, stop it.
  if (agent_pid > 0) {
    ::kill(agent_pid, SIGTERM);
    wait_exit(agent_pid);
  }
  server.Stop();
  return 0;
}
