#include "modules/gitea/gitea.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/digest.h"
#include "core/file.h"
#include "core/http.h"
#include "core/process.h"
#include "core/strings.h"
#include "core/tree.h"
#include "logger/logger.h"
#include "platform/sysinfo.h"

namespace tlx::modules::gitea {

namespace {

namespace fs = std::filesystem;

constexpr size_t kAdminOutputMax = 64 << 10;

std::string text_param(const core::json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// How the process ended, in the words the status shows.
std::string exit_text(const core::ProcessResult& r) {
  if (r.term_signal != 0) return "signal: " + std::string(::strsignal(r.term_signal));
  return "exit status " + std::to_string(r.exit_code);
}

void replace_all(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += with.size()) s.replace(at, what.size(), with);
}

}  // namespace

core::Result<GiteaRelease> giteaRelease(std::string_view os, std::string_view arch) {
  std::string name = std::string("gitea-") + kGiteaVersion + "-" + std::string(os) + "-" + std::string(arch);
  // As published beside the release file (<name>.sha256), confirmed from independent sources.
  if (os == "linux" && arch == "amd64") return GiteaRelease{name, "fd77f1a0273c85a0950207c1cfa6753a9fa57604e4ab1382484b191cc919ce15"};
  return core::fail("gitea " + std::string(kGiteaVersion) + ": no verified download for " + std::string(os) + "/" +
                    std::string(arch));
}

GiteaModule::GiteaModule(Options opts, const core::Clock& clock) : opts_(std::move(opts)), clock_(clock) {
  std::lock_guard lk(mu_);
  setStatus("stopped", "not installed");
}

GiteaModule::~GiteaModule() { stopProcess(); }

std::shared_ptr<GiteaModule> New(Options opts, const core::Clock& clock) {
  return std::make_shared<GiteaModule>(std::move(opts), clock);
}

void GiteaModule::setStatus(std::string state, std::string message) {
  status_ = {std::move(state), std::move(message), clock_.now(), core::json::object()};
}

void GiteaModule::applyConfig(const module::ConfigTable& config) {
  if (!config.is_object()) return;
  if (auto it = config.find("port"); it != config.end() && it->is_number()) {
    double p = it->get<double>();
    if (p >= 0 && p <= 65535) config_.Port = static_cast<int>(p);
  }
  // A line break would write settings of its own into app.ini.
  auto text = [&](const char* key, std::string& field) {
    if (auto v = text_param(config, key); !v.empty() && v.find_first_of("\r\n") == std::string::npos) field = v;
  };
  text("dataDir", config_.DataDir);
  text("baseUrl", config_.BaseURL);
  text("adminUser", config_.AdminUser);
  text("adminEmail", config_.AdminEmail);
  text("dbType", config_.DBType);
}

GiteaConfig GiteaModule::config() const {
  std::lock_guard lk(mu_);
  return config_;
}

std::string GiteaModule::appIniPath() const {
  std::lock_guard lk(mu_);
  return config_.DataDir + "/custom/conf/app.ini";
}

core::Status GiteaModule::downloadBinary(const core::Context& ctx, const std::string& target) {
  auto release = giteaRelease(platform::HostOS(), platform::HostArch());
  if (!release) return core::fail(release.error());
  std::string want = opts_.sha256_override.empty() ? release->sha256 : opts_.sha256_override;
  std::string base = opts_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/gitea/" + kGiteaVersion + "/" + release->name;
  // A mirror setting must not turn into file:// or another scheme curl knows.
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return core::fail("download: unsupported URL scheme in " + url);
  logger::info("gitea: downloading binary", {{"url", url}});

  // Written beside the target, not executable, until the digest has matched.
  std::string part = target + ".download";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::wrap(core::errno_error("open " + part, errno), "create file"));
  core::Sha256 digest;
  std::optional<core::Error> write_err;
  core::HttpClient client({.timeout = opts_.download_timeout});
  auto resp = client.request_stream(ctx, {.method = "GET", .url = url, .headers = {}, .body = {}},
                                    [&](long status, std::string_view chunk) {
                                      if (status != 200) return false;
                                      digest.update(chunk);
                                      while (!chunk.empty()) {
                                        ssize_t n = ::write(fd, chunk.data(), chunk.size());
                                        if (n < 0 && errno == EINTR) continue;
                                        if (n <= 0) {
                                          write_err = core::errno_error("write " + part, errno);
                                          return false;
                                        }
                                        chunk.remove_prefix(static_cast<size_t>(n));
                                      }
                                      return true;
                                    });
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  auto failed = [&](core::Error e) {
    ::unlink(part.c_str());
    return core::fail(std::move(e));
  };
  if (!resp) return failed(core::wrap(resp.error(), "download"));
  if (resp->status != 200) return failed(core::Error("download returned " + std::to_string(resp->status)));
  if (write_err) return failed(core::wrap(*write_err, "write binary"));
  if (!synced) return failed(core::wrap(core::errno_error("fsync " + part, errno), "write binary"));
  if (std::string got = digest.hex(); got != want) {
    return failed(core::Error("sha256 mismatch for " + release->name + ": got " + got + ", want " + want));
  }
  if (::chmod(part.c_str(), 0755) != 0 || ::rename(part.c_str(), target.c_str()) != 0)
    return failed(core::wrap(core::errno_error("install " + target, errno), "write binary"));
  logger::info("gitea: binary downloaded", {{"path", target}});
  return {};
}

core::Status GiteaModule::writeAppIni() {
  std::string conf = config_.DataDir + "/custom/conf";
  std::error_code ec;
  fs::create_directories(conf, ec);
  if (ec) return core::fail(core::errno_error("mkdir " + conf, ec.value()));
  ::chmod(conf.c_str(), 0755);
  std::string root = config_.BaseURL.empty() ? "http://localhost:" + std::to_string(config_.Port) + "/" : config_.BaseURL;
  std::string ini = "; managed by telvarinox: changes here are overwritten\n"
                    "APP_NAME = telvarinox Git\n"
                    "RUN_MODE = prod\n"
                    "\n[server]\n"
                    "HTTP_PORT = " + std::to_string(config_.Port) + "\n" +
                    "ROOT_URL = " + root + "\n" +
                    "DISABLE_SSH = false\n"
                    "SSH_PORT = 2222\n"
                    "LFS_START_SERVER = true\n"
                    "\n[database]\n"
                    "DB_TYPE = " + config_.DBType + "\n" +
                    "PATH = " + config_.DataDir + "/data/gitea.db\n" +
                    "\n[repository]\n"
                    "ROOT = " + config_.DataDir + "/data/repositories\n" +
                    "\n[log]\n"
                    "MODE = file\n"
                    "LEVEL = Info\n"
                    "ROOT_PATH = " + config_.DataDir + "/log\n" +
                    "\n[security]\n"
                    "INSTALL_LOCK = true\n"
                    "\n[service]\n"
                    "DISABLE_REGISTRATION = true\n"
                    "REQUIRE_SIGNIN_VIEW = true\n"
                    "DEFAULT_ALLOW_CREATE_ORGANIZATION = false\n";
  return core::write_file_atomic(conf + "/app.ini", ini, 0644);
}

core::Status GiteaModule::Install(const core::Context& ctx, const module::ConfigTable& config) {
  std::lock_guard lk(mu_);
  applyConfig(config);
  logger::info("gitea: installing", {{"version", kGiteaVersion}, {"dataDir", config_.DataDir}});
  for (const char* sub : {"", "/custom", "/data", "/log"}) {
    std::string dir = config_.DataDir + sub;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::fail(core::wrap(core::errno_error("mkdir", ec.value()), "create directory " + dir));
    ::chmod(dir.c_str(), 0755);
  }
  if (config_.BinaryPath.empty()) config_.BinaryPath = core::join_path(config_.DataDir, "gitea");
  if (auto st = downloadBinary(ctx, config_.BinaryPath); !st) return core::fail(core::wrap(st.error(), "download gitea"));
  if (auto st = writeAppIni(); !st) return core::fail(core::wrap(st.error(), "write app.ini"));
  setStatus("stopped", "installed");
  logger::info("gitea: installed successfully");
  return {};
}

core::Status GiteaModule::Configure(const core::Context&, const module::ConfigTable& config) {
  std::lock_guard lk(mu_);
  applyConfig(config);
  if (auto st = writeAppIni(); !st) return core::fail(core::wrap(st.error(), "write app.ini"));
  logger::info("gitea: configuration updated");
  return {};
}

core::Status GiteaModule::Start(const core::Context& ctx) {
  // A second start replaces the process that runs.
  stopProcess();
  std::lock_guard lk(mu_);
  if (config_.BinaryPath.empty()) return core::fail("gitea binary not found \xE2\x80\x94 install first");
  if (::access(config_.BinaryPath.c_str(), X_OK) != 0)
    return core::fail(core::wrap(core::errno_error("start " + config_.BinaryPath, errno), "start gitea"));
  logger::info("gitea: starting", {{"port", config_.Port}});
  auto proc_ctx = core::with_cancel(ctx);
  procCtx_ = proc_ctx;
  uint64_t gen = ++generation_;
  watcher_ = core::Task("gitea-watch", [this, proc_ctx, gen, bin = config_.BinaryPath, dir = config_.DataDir] {
    watch(proc_ctx, gen, bin, dir);
  });
  setStatus("running", "running on port " + std::to_string(config_.Port));
  return {};
}

void GiteaModule::watch(core::Context proc_ctx, uint64_t generation, std::string binary, std::string data_dir) {
  core::ProcessSpec proc{.argv = {binary, "web", "--config", data_dir + "/custom/conf/app.ini", "--work-path", data_dir},
                         .cwd = data_dir,
                         // Asked to end first; after 10 s it is killed.
                         .kill_grace = std::chrono::seconds(10),
                         .on_data = [](std::string_view chunk, bool) { (void)!::write(2, chunk.data(), chunk.size()); },
                         .capture = false};
  auto res = core::run_process(proc_ctx, proc);
  std::lock_guard lk(mu_);
  if (generation != generation_) return;
  procCtx_.reset();
  if (proc_ctx.done()) {
    setStatus("stopped", "stopped");
    return;
  }
  std::string why = res ? (res->exit_code == 0 && res->term_signal == 0 ? "" : exit_text(*res)) : res.error().text();
  if (why.empty()) {
    setStatus("stopped", "stopped");
    return;
  }
  logger::error("gitea: process exited unexpectedly", {{"error", why}});
  setStatus("error", "exited: " + why);
}

void GiteaModule::stopProcess() {
  core::Task task;
  std::optional<core::Context> c;
  {
    std::lock_guard lk(mu_);
    ++generation_;
    c = std::exchange(procCtx_, std::nullopt);
    task = std::move(watcher_);
  }
  if (c) c->cancel();
  task.join();
}

core::Status GiteaModule::Stop(const core::Context&) {
  logger::info("gitea: stopping");
  stopProcess();
  std::lock_guard lk(mu_);
  setStatus("stopped", "stopped");
  return {};
}

core::Status GiteaModule::Uninstall(const core::Context& ctx, bool keep_data) {
  (void)Stop(ctx);
  std::lock_guard lk(mu_);
  if (keep_data) {
    if (!config_.BinaryPath.empty()) ::unlink(config_.BinaryPath.c_str());
  } else {
    logger::info("gitea: removing all data", {{"dataDir", config_.DataDir}});
    if (auto st = core::remove_tree(config_.DataDir); !st)
      logger::warn("gitea: data directory not removed", {{"error", st.error()}});
  }
  config_.BinaryPath.clear();
  setStatus("stopped", "not installed");
  return {};
}

module::ModuleStatus GiteaModule::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

module::HealthResult GiteaModule::HealthCheck(const core::Context&) {
  std::lock_guard lk(mu_);
  return {status_.State == "running", status_.Message};
}

core::Result<core::ojson> GiteaModule::createAdmin(const core::Context& ctx, const core::json& params) {
  std::string password = text_param(params, "password");
  if (password.empty()) {
    logger::warn("gitea: create-admin ohne Passwort abgelehnt");
    return core::fail(
        "gitea.create-admin: Parameter 'password' ist Pflicht \xE2\x80\x94 ein Administrator-Konto wird ohne "
        "uebergebenes Passwort nicht angelegt");
  }
  std::string user = text_param(params, "username");
  if (user.empty()) user = "admin";
  std::string email = text_param(params, "email");
  if (email.empty()) email = opts_.admin_email;
  GiteaConfig cfg = config();
  if (cfg.BinaryPath.empty()) return core::fail("gitea binary not found \xE2\x80\x94 install first");

  std::string output;
  core::ProcessSpec proc{.argv = {cfg.BinaryPath, "admin", "user", "create", "--username", user, "--email", email,
                                  "--password", password, "--admin", "--config",
                                  cfg.DataDir + "/custom/conf/app.ini", "--work-path", cfg.DataDir},
                         .cwd = cfg.DataDir,
                         .on_data =
                             [&](std::string_view chunk, bool) {
                               output.append(chunk.substr(0, kAdminOutputMax - std::min(output.size(), kAdminOutputMax)));
                             },
                         .capture = false};
  auto res = core::run_process(ctx, proc);
  // Whatever the program prints goes to the platform: never with the password in it.
  replace_all(output, password, "***");
  core::wipe(password);
  std::string out(core::trim(output));
  if (!res) return core::fail(core::wrap_as(res.error(), "create admin: " + out + " \xE2\x80\x94 " + res.error().text()));
  if (res->exit_code != 0 || res->term_signal != 0)
    return core::fail("create admin: " + out + " \xE2\x80\x94 " + exit_text(*res));
  return core::ojson{{"message", "admin user created"}, {"username", user}, {"email", email}};
}

core::Result<core::ojson> GiteaModule::HandleCommand(const core::Context& ctx, const module::Command& cmd) {
  logger::info("gitea: command received", {{"command", cmd.Name}});
  if (cmd.Name == "gitea.status") return core::ojson(Status());
  if (cmd.Name == "gitea.version") return core::ojson{{"version", kGiteaVersion}};
  if (cmd.Name == "gitea.create-admin") {
    core::json p = core::json::object();
    if (!cmd.Params.empty()) {
      if (auto parsed = core::parse_json(cmd.Params); parsed && parsed->is_object()) p = std::move(*parsed);
    }
    return createAdmin(ctx, p);
  }
  return core::fail("unknown command: " + cmd.Name);
}

}  // namespace tlx::modules::gitea
