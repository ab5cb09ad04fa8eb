/*
 * Installs, configures, runs and removes one Gitea server and can create an administrator in it.
 * Install fetches the executable, checks its SHA-256 and writes app.ini; Start launches the
 * process in a watcher task, which turns an unexpected exit into an error status. Settings,
 * status, the service account and the cancel handles are shared under mu_, while downloads and
 * processes run on copies taken under that lock. Start and createAdmin refuse to work until
 * Install has set BinaryPath, and createAdmin also needs a status of "running".
 */
#include "modules/gitea/gitea.h"

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "core/digest.h"
#include "core/file.h"
#include "core/http.h"
#include "core/process.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/tree.h"
#include "logger/logger.h"
#include "modules/gitea/gitea_system.h"
#include "platform/sysinfo.h"

namespace tlx::modules::gitea {

namespace {

namespace fs = std::filesystem;

// Upper bound, 65536 bytes, on what createAdmin keeps of the command's output.
constexpr size_t kAdminOutputMax = 64 << 10;

// A missing key and a value that is not a string both read as empty, so callers cannot tell them
// from an empty string and treat all three as "not given".
std::string text_param(const core::json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// How the process ended, in the words the status shows.
std::string exit_text(const core::ProcessResult& r) {
  // The signal is looked at first: a process ended by a signal did not choose an exit code, so the
  // code would say nothing about the cause.
  if (r.term_signal != 0) return signalText(r.term_signal);
  return "exit status " + std::to_string(r.exit_code);
}

// Gitea's own folders (configuration, database, repositories, logs): its account and root only.
constexpr mode_t kPrivateDirMode = 0750;

// What make_dirs made at or below the data folder becomes the account's; parents above it that
// had to be made stay root's.
void handOverMade(const std::vector<std::string>& made, std::string data_dir,
                  const std::optional<ServiceAccount>& account) {
  if (!account) return;
  while (data_dir.size() > 1 && data_dir.back() == '/') data_dir.pop_back();
  // With "/srv/git/" trimmed to "/srv/git", a newly made "/srv" is skipped, "/srv/git" and
  // "/srv/git/custom" are handed over, and "/srv/git2" is skipped because the prefix is compared
  // with its slash. A failure is only logged and the remaining folders are still tried.
  for (const auto& dir : made) {
    if (dir != data_dir && !dir.starts_with(data_dir + "/")) continue;
    if (auto st = handOver(dir, *account); !st) logger::warn("gitea: folder not handed over", {{"error", st.error()}});
  }
}

// A path segment of a URL: unreserved bytes as they are, all others as %XX.
std::string path_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would be outside what isalnum accepts and would
  // index kHex below zero. A slash (0x2F) becomes "%2F", so a user name cannot add a segment to
  // the path.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Where Gitea's API answers on this host: its port on loopback, below the path of its root
// address ("https://git.example.com/gitea/" serves at /gitea).
std::string api_base(const GiteaConfig& cfg) {
  std::string path;
  // The search starts after "://", or its own slashes would be taken for the path. An address
  // without a scheme or without a path leaves the path empty, and the API is then expected at the
  // root.
  if (auto scheme = cfg.BaseURL.find("://"); scheme != std::string::npos) {
    if (auto slash = cfg.BaseURL.find('/', scheme + 3); slash != std::string::npos) path = cfg.BaseURL.substr(slash);
  }
  // The query goes before the trailing slashes: "/git/?x=1" becomes "/git/" and then "/git". The
  // other way round the slash would stay and double up with the "/api" that setAdminPassword
  // appends.
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.erase(q);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return "http://127.0.0.1:" + std::to_string(cfg.Port) + path;
}

// The digest the project publishes beside a release file: "<hex>  <name>".
core::Result<std::string> publishedDigest(const core::Context& ctx, core::HttpClient& client, const std::string& url) {
  std::string body;
  auto resp = client.request_stream(ctx, {.method = "GET", .url = url, .headers = {}, .body = {}},
                                    [&](long status, std::string_view chunk) {
                                      // Nothing but a 200 answer is collected, and a body that
                                      // would grow past 4096 bytes is cut off, since a digest line
                                      // is far shorter.
                                      if (status != 200 || body.size() + chunk.size() > 4096) return false;
                                      body.append(chunk);
                                      return true;
                                    });
  if (!resp) return core::fail(core::wrap(resp.error(), "download"));
  if (resp->status != 200) return core::fail("download returned " + std::to_string(resp->status));
  // Takes the text up to the first blank or tab, or all of it when the file holds the digest
  // alone, in lower case because downloadBinary compares it with the computed digest as text.
  std::string hex = core::to_lower(core::trim(body).substr(0, core::trim(body).find_first_of(" \t")));
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
    return core::fail("not a SHA-256 digest");
  return hex;
}

void replace_all(std::string& s, const std::string& what, const std::string& with) {
  // find matches an empty string at every position, so the loop would never end. createAdmin
  // relies on this when no generated password was found.
  if (what.empty()) return;
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += with.size()) s.replace(at, what.size(), with);
}

}  // namespace

// Maps a platform to its release file. An empty sha256 tells downloadBinary to fetch the published
// digest; any other pair, such as linux/arm64, fails before anything is downloaded.
core::Result<GiteaRelease> giteaRelease(std::string_view os, std::string_view arch) {
  std::string name = std::string("gitea-") + kGiteaVersion + "-" + std::string(os) + "-" + std::string(arch);
  // As published beside the release file (<name>.sha256), confirmed from independent sources.
  if (os == "linux" && arch == "amd64") return GiteaRelease{name, "fd77f1a0273c85a0950207c1cfa6753a9fa57604e4ab1382484b191cc919ce15"};
  // The project names its Windows builds after the oldest Windows they run on (4.0). No digest
  // confirmed from an independent source yet: the one published beside the file is taken.
  if (os == "windows" && arch == "amd64")
    return GiteaRelease{std::string("gitea-") + kGiteaVersion + "-windows-4.0-amd64.exe", ""};
  return core::fail("gitea " + std::string(kGiteaVersion) + ": no verified download for " + std::string(os) + "/" +
                    std::string(arch));
}

GiteaModule::GiteaModule(Options opts, const core::Clock& clock) : opts_(std::move(opts)), clock_(clock) {
  std::lock_guard lk(mu_);
  setStatus("stopped", "not installed");
}

// The watcher uses this object and its mutex, so it has to be joined before the members go away.
GiteaModule::~GiteaModule() { stopProcess(); }

std::shared_ptr<GiteaModule> New(Options opts, const core::Clock& clock) {
  return std::make_shared<GiteaModule>(std::move(opts), clock);
}

void GiteaModule::setStatus(std::string state, std::string message) {
  status_ = {std::move(state), std::move(message), clock_.now(), core::json::object()};
}

// Merges into config_ instead of replacing it: a key that is missing, empty or refused keeps its
// former value. Configure can therefore be given just the keys that change.
void GiteaModule::applyConfig(const module::ConfigTable& config) {
  if (!config.is_object()) return;
  if (auto it = config.find("port"); it != config.end() && it->is_number()) {
    double p = it->get<double>();
    // The range is checked on the double, as converting one that does not fit an int is undefined.
    // 70000 or -1 leaves the old port, and 3000.7 becomes 3000.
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

// Returns a copy, so that callers can work without the lock. It must not be called with mu_ held:
// the mutex is not recursive.
GiteaConfig GiteaModule::config() const {
  std::lock_guard lk(mu_);
  return config_;
}

std::string GiteaModule::appIniPath() const {
  std::lock_guard lk(mu_);
  return config_.DataDir + "/custom/conf/app.ini";
}

// Brings the verified executable to target. Until the final rename the target is not touched, so a
// failed download leaves an earlier executable in place.
core::Status GiteaModule::downloadBinary(const core::Context& ctx, const std::string& target) {
  auto release = giteaRelease(platform::HostOS(), platform::HostArch());
  if (!release) return core::fail(release.error());
  // An override wins over the built-in digest and, being non-empty, also saves the request for the
  // published one.
  std::string want = opts_.sha256_override.empty() ? release->sha256 : opts_.sha256_override;
  std::string base = opts_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/gitea/" + kGiteaVersion + "/" + release->name;
  // A mirror setting must not turn into file:// or another scheme curl knows.
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return core::fail("download: unsupported URL scheme in " + url);
  logger::info("gitea: downloading binary", {{"url", url}});

  core::HttpClient client({.timeout = opts_.download_timeout});
  if (want.empty()) {
    auto published = publishedDigest(ctx, client, url + ".sha256");
    if (!published) return core::fail(core::wrap(published.error(), "checksum of " + release->name));
    want = *published;
  }

  // Written beside the target, not executable, until the digest has matched. The data folder
  // may be one that others write to: a link planted at the name is removed, never followed.
  std::string part = target + ".download";
  (void)core::remove_file(part);
  auto file = NewFile::Create(part);
  if (!file) return core::fail(core::wrap(file.error(), "create file"));
  core::Sha256 digest;
  std::optional<core::Error> write_err;
  auto resp = client.request_stream(ctx, {.method = "GET", .url = url, .headers = {}, .body = {}},
                                    [&](long status, std::string_view chunk) {
                                      // An error page is neither hashed nor written. Returning
                                      // false ends the transfer, and the status check after it
                                      // reports the reason.
                                      if (status != 200) return false;
                                      digest.update(chunk);
                                      if (auto st = (*file)->Write(chunk); !st) {
                                        write_err = st.error();
                                        return false;
                                      }
                                      return true;
                                    });
  auto failed = [&](core::Error e) {
    // The file object is given up before the name is removed, since Windows may refuse to delete a
    // file that is still open.
    file->reset();
    (void)core::remove_file(part);
    return core::fail(std::move(e));
  };
  if (!resp) return failed(core::wrap(resp.error(), "download"));
  if (resp->status != 200) return failed(core::Error("download returned " + std::to_string(resp->status)));
  if (write_err) return failed(core::wrap(*write_err, "write binary"));
  // The digest was built from the same chunks that were written, so the file need not be read
  // again. Finish and the rename are reached only when it matches.
  if (std::string got = digest.hex(); got != want) {
    return failed(core::Error("sha256 mismatch for " + release->name + ": got " + got + ", want " + want));
  }
  if (auto st = (*file)->Finish(true); !st) return failed(core::wrap(st.error(), "write binary"));
  file->reset();
  // Windows' rename does not replace: rename_file does, on both systems.
  if (auto st = core::rename_file(part, target); !st) {
    (void)core::remove_file(part);
    return core::fail(core::wrap(core::wrap(st.error(), "install " + target), "write binary"));
  }
  logger::info("gitea: binary downloaded", {{"path", target}});
  return {};
}

// Builds the whole file from config_ and hands what it made to account_, so both must be up to
// date before the call; Install sets account_ first for this reason.
core::Status GiteaModule::writeAppIni() {
  std::string conf = config_.DataDir + "/custom/conf";
  auto made = core::make_dirs(conf, kPrivateDirMode);
  if (!made) return core::fail(made.error());
  handOverMade(*made, config_.DataDir, account_);
  std::string root = config_.BaseURL.empty() ? "http://localhost:" + std::to_string(config_.Port) + "/" : config_.BaseURL;
  // INSTALL_LOCK closes Gitea's web installer, and with registration disabled visitors cannot sign
  // up, which leaves accounts to administrators and to createAdmin.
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
  // Gitea writes the secrets it generates (INTERNAL_TOKEN, SECRET_KEY) into this file.
  std::string path = conf + "/app.ini";
  // Mode 0600 lets the owner alone read the file, so a Gitea under an account of its own can open
  // it only after the handover below.
  if (auto st = core::write_file_atomic(path, ini, 0600); !st) return st;
  if (account_) return handOver(path, *account_);
  return {};
}

// Holds installMu_ throughout but mu_ only at the start and the end, so Status and Stop get
// through during the download. BinaryPath is recorded only after the download has succeeded.
core::Status GiteaModule::Install(const core::Context& ctx, const module::ConfigTable& config) {
  std::lock_guard op(installMu_);
  GiteaConfig cfg;
  core::Context install_ctx = core::with_cancel(ctx);
  {
    std::lock_guard lk(mu_);
    applyConfig(config);
    cfg = config_;
    // Published so that Stop can cancel the account lookup and the download from another thread.
    installCtx_ = install_ctx;
  }
  // For the early returns made while mu_ is free. The last part of the method holds mu_ already
  // and resets the context itself; calling this there would lock the mutex twice.
  auto done = [&] {
    std::lock_guard lk(mu_);
    installCtx_.reset();
  };
  logger::info("gitea: installing", {{"version", kGiteaVersion}, {"dataDir", cfg.DataDir}});
  auto account = serviceAccount(install_ctx, opts_, cfg.DataDir);
  if (!account) {
    done();
    return core::fail(account.error());
  }
  // The work path (it holds the executable) is readable by all; below it is Gitea's own: its
  // configuration with the secrets it generates, the database, the repositories, the logs.
  bool custom_real = true;  // "custom" is a folder, not a link
  // Parents come before children: the first entry is the data folder itself, and "/custom" must be
  // settled before "/custom/conf" because custom_real is read there.
  for (const char* sub : {"", "/custom", "/custom/conf", "/data", "/log"}) {
    std::string dir = cfg.DataDir + sub;
    auto made = core::make_dirs(dir, *sub == '\0' ? 0755 : kPrivateDirMode);
    if (!made) {
      done();
      return core::fail(core::wrap(made.error(), "create directory " + dir));
    }
    handOverMade(*made, cfg.DataDir, *account);
    // The rest is for existing subfolders when there is a separate account. Folders made just now
    // were handed over above, and the data folder itself keeps its owner.
    if (*sub == '\0' || !*account || !made->empty()) continue;
    // One of Gitea's folders that root made earlier (a configuration before the installation, an
    // older agent): Gitea must be able to write there. A link, or a folder someone else owns,
    // is left as it is, and so is what lies below a link.
    std::string_view name(sub);
    // When "/custom" was not handed over, the first test stops the call for "/custom/conf", which
    // would otherwise be reached through a possible link.
    bool real = (name != "/custom/conf" || custom_real) && handOverRootFolder(dir, **account);
    if (name == "/custom") custom_real = real;
  }
  std::string binary = cfg.BinaryPath.empty() ? core::join_path(cfg.DataDir, binaryFileName()) : cfg.BinaryPath;
  if (auto st = downloadBinary(install_ctx, binary); !st) {
    done();
    return core::fail(core::wrap(st.error(), "download gitea"));
  }
  std::lock_guard lk(mu_);
  installCtx_.reset();
  // From here on config_ counts, not the copy: a Configure that ran during the download has
  // changed it, and app.ini must carry those values.
  account_ = *account;
  if (config_.BinaryPath.empty()) config_.BinaryPath = binary;
  if (auto st = writeAppIni(); !st) return core::fail(core::wrap(st.error(), "write app.ini"));
  setStatus("stopped", "installed");
  logger::info("gitea: installed successfully");
  return {};
}

// Rewrites app.ini but leaves a running process alone. Gitea reads its settings when it starts, so
// a changed port needs another Start.
core::Status GiteaModule::Configure(const core::Context&, const module::ConfigTable& config) {
  std::lock_guard lk(mu_);
  applyConfig(config);
  if (auto st = writeAppIni(); !st) return core::fail(core::wrap(st.error(), "write app.ini"));
  logger::info("gitea: configuration updated");
  return {};
}

// Puts the configuration and work path behind the given arguments, so the server and the admin
// commands use the same database. For "web" the result is the binary, web, --config, the file,
// --work-path, the folder.
core::ProcessSpec GiteaModule::giteaProcess(const GiteaConfig& cfg, std::vector<std::string> args) const {
  core::ProcessSpec proc;
  proc.argv = {cfg.BinaryPath};
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  proc.argv.insert(proc.argv.end(), {"--config", cfg.DataDir + "/custom/conf/app.ini", "--work-path", cfg.DataDir});
  proc.cwd = cfg.DataDir;
  if (account_) {
    proc.run_as = core::ProcessSpec::Account{account_->uid, account_->gid};
    // Changing the user id does not change the environment, so without these Gitea would see the
    // agent's home and user name.
    proc.env_add = {{"HOME", cfg.DataDir}, {"USER", account_->name}, {"LOGNAME", account_->name}};
  }
  return proc;
}

// stopProcess and config take mu_ themselves, and the account lookup may run a tool, so all three
// come before the lock.
core::Status GiteaModule::Start(const core::Context& ctx) {
  // A second start replaces the process that runs.
  stopProcess();
  GiteaConfig cfg = config();
  if (cfg.BinaryPath.empty()) return core::fail("gitea binary not found \xE2\x80\x94 install first");
  // After a restart of the agent the account is looked up again (and made, should it be gone).
  auto account = serviceAccount(ctx, opts_, cfg.DataDir);
  if (!account) return core::fail(core::wrap(account.error(), "start gitea"));
  std::lock_guard lk(mu_);
  account_ = *account;
  // Checked again because mu_ was free during the account lookup, when an Uninstall may have
  // cleared the path.
  if (config_.BinaryPath.empty()) return core::fail("gitea binary not found \xE2\x80\x94 install first");
  if (auto st = checkExecutable(config_.BinaryPath); !st) return core::fail(core::wrap(st.error(), "start gitea"));
  logger::info("gitea: starting", {{"port", config_.Port}});
  auto proc_ctx = core::with_cancel(ctx);
  procCtx_ = proc_ctx;
  // After a stop that raised the count to 1, this process gets 2. The next stop makes it 3, and
  // the watcher that carries 2 no longer touches the status.
  uint64_t gen = ++generation_;
  core::ProcessSpec proc = giteaProcess(config_, {"web"});
  // Asked to end first; after 10 s it is killed.
  proc.kill_grace = std::chrono::seconds(10);
  proc.on_data = [](std::string_view chunk, bool) { std::fwrite(chunk.data(), 1, chunk.size(), stderr); };
  proc.capture = false;
  // Started with mu_ held: should the process exit at once, watch waits for the lock until
  // "running" has been set, so its "error" comes last and is not overwritten.
  watcher_ = core::Task("gitea-watch", [this, proc_ctx, gen, proc = std::move(proc)]() mutable {
    watch(proc_ctx, gen, std::move(proc));
  });
  // Kept from the moment of the start, so that a later Configure with another port does not send
  // createAdmin to an address the running process does not use.
  apiBase_ = api_base(config_);
  // Says that the process was launched; nothing here waits for the port to answer.
  setStatus("running", "running on port " + std::to_string(config_.Port));
  return {};
}

// Runs on the watcher task and blocks until the process has ended. It takes mu_ only afterwards,
// to record the outcome.
void GiteaModule::watch(core::Context proc_ctx, uint64_t generation, core::ProcessSpec proc) {
  auto res = core::run_process(proc_ctx, proc);
  std::lock_guard lk(mu_);
  // A later stop or start owns the status and procCtx_ by now; resetting them here would lose the
  // handle of the newer process.
  if (generation != generation_) return;
  procCtx_.reset();
  // stopProcess raises the generation before it cancels, so its stops return above. This covers a
  // context that ended in another way, which is no error either.
  if (proc_ctx.done()) {
    setStatus("stopped", "stopped");
    return;
  }
  // Exit code 0 without a signal gives an empty text and counts as a normal stop; exit code 1
  // gives "exited: exit status 1". A run that failed altogether brings its own error text.
  std::string why = res ? (res->exit_code == 0 && res->term_signal == 0 ? "" : exit_text(*res)) : res.error().text();
  if (why.empty()) {
    setStatus("stopped", "stopped");
    return;
  }
  logger::error("gitea: process exited unexpectedly", {{"error", why}});
  setStatus("error", "exited: " + why);
}

// Ends the process, if there is one, and waits for its watcher, which can take the 10 s grace
// period. The caller must not hold mu_.
void GiteaModule::stopProcess() {
  core::Task task;
  std::optional<core::Context> c;
  {
    std::lock_guard lk(mu_);
    ++generation_;
    c = std::exchange(procCtx_, std::nullopt);
    // The task is moved out so that the join happens without mu_: the watcher needs that lock to
    // finish, and joining under it would deadlock.
    task = std::move(watcher_);
  }
  // Cancelled before the join, which would otherwise wait until Gitea ended by itself.
  if (c) c->cancel();
  task.join();
}

core::Status GiteaModule::Stop(const core::Context&) {
  logger::info("gitea: stopping");
  {
    std::lock_guard lk(mu_);
    // The handle is only cancelled here; the Install that set it clears it on its way out.
    if (installCtx_) installCtx_->cancel();
  }
  stopProcess();
  std::lock_guard lk(mu_);
  setStatus("stopped", "stopped");
  return {};
}

core::Status GiteaModule::Uninstall(const core::Context& ctx, bool keep_data) {
  (void)Stop(ctx);
  // Taken after Stop, which has cancelled an installation in progress. The other way round this
  // would wait for the whole download.
  std::lock_guard op(installMu_);
  GiteaConfig cfg = config();
  // Removing the repositories may take a while: without mu_, as the download does.
  if (keep_data) {
    if (!cfg.BinaryPath.empty()) (void)core::remove_file(cfg.BinaryPath);
  } else {
    logger::info("gitea: removing all data", {{"dataDir", cfg.DataDir}});
    // A failure is logged but does not fail the uninstall: the module still counts as not
    // installed, though files may remain.
    if (auto st = core::remove_tree(cfg.DataDir); !st)
      logger::warn("gitea: data directory not removed", {{"error", st.error()}});
  }
  std::lock_guard lk(mu_);
  // An empty path is what makes Start and createAdmin answer "install first". The other settings
  // stay for a later installation.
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
  // Repeats the recorded status and does not contact Gitea, so it answers without waiting.
  return {status_.State == "running", status_.Message};
}

// Creates the account with a generated password, reads that from the output, and uses it to sign
// in to the API and set the requested one. If the later steps fail, the new account is deleted
// again.
core::Result<core::ojson> GiteaModule::createAdmin(const core::Context& parent, const core::json& params) {
  std::string password = text_param(params, "password");
  if (password.empty()) {
    logger::warn("gitea: create-admin ohne Passwort abgelehnt");
    return core::fail(
        "gitea.create-admin: Parameter 'password' ist Pflicht \xE2\x80\x94 ein Administrator-Konto wird ohne "
        "uebergebenes Passwort nicht angelegt");
  }
  // Wipes the password on every return. The guard is declared after the string and so destroyed
  // before it, while the reference is still valid.
  struct Wipe {
    std::string& s;
    ~Wipe() { core::wipe(s); }
  } wipe_password{password};
  std::string user = text_param(params, "username");
  if (user.empty()) user = "admin";
  std::string email = text_param(params, "email");
  if (email.empty()) email = opts_.admin_email;
  GiteaConfig cfg;
  core::ProcessSpec create, remove;
  std::string api;
  {
    std::lock_guard lk(mu_);
    // Everything needed is copied or built under one lock, as giteaProcess reads account_; the
    // commands run after mu_ is free, since they may take minutes.
    cfg = config_;
    if (cfg.BinaryPath.empty()) return core::fail("gitea binary not found \xE2\x80\x94 install first");
    if (status_.State != "running") return core::fail("create admin: gitea is not running \xE2\x80\x94 start it first");
    api = apiBase_;
    // Every command line is readable by every local user: Gitea makes up a first password, and
    // the one given reaches it through its API alone.
    create = giteaProcess(cfg, {"admin", "user", "create", "--username", user, "--email", email, "--random-password",
                                "--must-change-password=false", "--admin"});
    remove = giteaProcess(cfg, {"admin", "user", "delete", "--username", user});
  }
  auto ctx = core::with_timeout(parent, opts_.admin_timeout);
  std::string output;
  create.on_data = [&](std::string_view chunk, bool) {
    // Keeps the beginning and drops the rest: with 65530 bytes held, a chunk of 100 adds 6, and
    // later ones add nothing. Returning nothing lets the command run on.
    output.append(chunk.substr(0, kAdminOutputMax - std::min(output.size(), kAdminOutputMax)));
  };
  create.capture = false;
  auto res = core::run_process(ctx, create);
  std::string initial;
  struct Wipe wipe_initial{initial};
  static constexpr std::string_view kGenerated = "generated random password is '";
  // Searched before the masking below, as a requested password such as "random" would otherwise
  // destroy the marker. From "generated random password is 'Ab3x'" initial becomes Ab3x.
  if (auto at = output.find(kGenerated); at != std::string::npos) {
    size_t from = at + kGenerated.size();
    size_t to = output.find('\'', from);
    if (to != std::string::npos) {
      initial = output.substr(from, to - from);
      size_t eol = output.find('\n', to);
      // Removes from the marker through the line break, or to the end when there is none; text
      // before the marker on that line stays.
      output.erase(at, (eol == std::string::npos ? output.size() : eol + 1) - at);
    }
  }
  // Whatever the program prints goes to the platform: never with a password in it.
  replace_all(output, password, "***");
  replace_all(output, initial, "***");
  std::string out(core::trim(output));
  core::wipe(output);
  if (!res) return core::fail(core::wrap_as(res.error(), "create admin: " + out + " \xE2\x80\x94 " + res.error().text()));
  // No undo here: the command also fails when the user name is already taken, and deleting would
  // then remove an account this call did not create.
  if (res->exit_code != 0 || res->term_signal != 0)
    return core::fail("create admin: " + out + " \xE2\x80\x94 " + exit_text(*res));
  // An account whose password nobody knows is of no use, and would block the next attempt.
  auto undo = [&](core::Error e) {
    (void)core::run_process(ctx, remove);
    return core::fail(std::move(e));
  };
  // The command succeeded, so the account exists, but without the generated password the requested
  // one cannot be set.
  if (initial.empty()) return undo(core::Error("create admin: " + out + " \xE2\x80\x94 no generated password in the output"));
  if (auto st = setAdminPassword(ctx, api, user, initial, password); !st) return undo(core::wrap(st.error(), "create admin"));
  return core::ojson{{"message", "admin user created"}, {"username", user}, {"email", email}};
}

// Signs in as the new account itself, which may change users because it was created with --admin
// and need not change its password first.
core::Status GiteaModule::setAdminPassword(const core::Context& ctx, const std::string& api, const std::string& user,
                                           const std::string& initial, const std::string& password) {
  std::string url = api + "/api/v1/admin/users/" + path_escape(user);
  // The request carries both passwords and is meant for this host: a proxy from the environment or
  // a redirect could take it elsewhere.
  core::HttpClient client({.timeout = opts_.admin_timeout, .follow_redirects = false, .use_env_proxy = false});
  std::string auth = "Basic " + core::base64_encode(user + ":" + initial);
  std::string body = core::dump(core::ojson{
      {"source_id", 0}, {"login_name", user}, {"password", password}, {"must_change_password", false}});
  auto resp = client.request(ctx, {.method = "PATCH",
                                   .url = url,
                                   .headers = {{"Authorization", auth}, {"Content-Type", "application/json"}},
                                   .body = body});
  // Wiped ahead of the first return, so the success and the error paths alike have dropped these
  // strings.
  core::wipe(auth);
  core::wipe(body);
  if (!resp) return core::fail(core::wrap(resp.error(), "set password"));
  if (resp->status == 200) return {};
  // The text grows from "403" to "403: <message>" when the body is a JSON object with one; the
  // message is cut at 500 bytes to keep the error short.
  std::string why = std::to_string(resp->status);
  if (auto j = core::parse_json(resp->body); j && j->is_object()) {
    if (auto m = text_param(*j, "message"); !m.empty()) why += ": " + m.substr(0, 500);
  }
  return core::fail("set password: PATCH " + url + " returned " + why);
}

core::Result<core::ojson> GiteaModule::HandleCommand(const core::Context& ctx, const module::Command& cmd) {
  // Logs the name alone, because the parameters of create-admin contain a password.
  logger::info("gitea: command received", {{"command", cmd.Name}});
  if (cmd.Name == "gitea.status") return core::ojson(Status());
  if (cmd.Name == "gitea.version") return core::ojson{{"version", kGiteaVersion}};
  if (cmd.Name == "gitea.create-admin") {
    core::json p = core::json::object();
    if (!cmd.Params.empty()) {
      // Parameters that do not parse or are not an object count as none, so createAdmin answers
      // with its message about the missing password.
      if (auto parsed = core::parse_json(cmd.Params); parsed && parsed->is_object()) p = std::move(*parsed);
    }
    return createAdmin(ctx, p);
  }
  return core::fail("unknown command: " + cmd.Name);
}

}  // namespace tlx::modules::gitea
