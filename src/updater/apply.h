#pragma once
// Installing a release: download next to the running executable, digest check against the
// signed manifest, probe run, rename-swap with a ".old" backup, probe of the installed file
// and rollback. The running file is never overwritten in place.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "core/task.h"
#include "logger/record.h"
#include "platform/tray_begleiter.h"
#include "updater/trust.h"

namespace tlx::updater {

// The operating system's verdict on an executable's publisher signature (Windows: Authenticode
// through WinVerifyTrustEx, then the signer's organisation). Linux executables carry none: there
// the signed manifest and its digest are the whole trust chain.
using SignatureCheck = std::function<core::Status(const std::string& path)>;
SignatureCheck defaultReleaseSignatureCheck();

// The "update" command's payload.
struct UpdateRequest {
  std::string Version{};
  std::string URL{};
  std::string Checksum{};
  std::string TrayURL{};
  std::string TrayChecksum{};
};
core::Result<UpdateRequest> parseUpdateRequest(std::string_view payload);

// The platform's answer to "/api/v1/agents/latest-version".
struct LatestVersionResponse {
  std::string Version{};
  std::string BuiltAt{};
  std::string Commit{};
  std::string Platform{};
  std::string URL{};
  std::string SHA256{};
  std::string TrayURL{};
  std::string TraySHA256{};
};

std::array<int64_t, 4> parseVersionLite(std::string_view text);
bool isNewer(std::string_view latest, std::string_view current);

using platform::TrayBegleiter;

// Runs a child process (systemctl, systemd-run; sc.exe, takeown, icacls); run_process outside tests.
using Ausfuehrer = std::function<core::Result<core::ProcessResult>(const core::Context&, const core::ProcessSpec&)>;

// The waits around a restart and of the background checks.
struct Zeiten {
  std::chrono::steady_clock::duration neustartVerzug = std::chrono::seconds(5);
  std::chrono::steady_clock::duration ersterCheck = std::chrono::seconds(30);
  std::chrono::steady_clock::duration watcherStart = std::chrono::seconds(60);
  std::chrono::steady_clock::duration watcherTakt = std::chrono::seconds(300);
  std::chrono::steady_clock::duration watcherNeustartVerzug = std::chrono::seconds(7);
};

// The background checker's interval: below five minutes the four-hour default.
std::chrono::steady_clock::duration checkerIntervall(std::chrono::steady_clock::duration wanted);

// The largest executable a download may bring: several times any release (a debug build with
// sanitizers is about 350 MB), and far below what would fill a disk.
inline constexpr uint64_t kMaxDownload = 512ull << 20;

class Updater {
 public:
  Updater(std::string server_url, std::string current_version, std::string build_date,
          std::vector<std::string> keys = releaseKeys());
  // Ends the background checks and pending restarts and waits for them.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Replace the lookup of the running executable and the probe run (tests).
  std::function<core::Result<std::string>()> exePathFn;
  std::function<core::Result<std::string>(const core::Context&, const std::string& path)> probeFn;
  SignatureCheck releaseSignatureCheck = defaultReleaseSignatureCheck();
  // A download beyond this is cut off while it is written (tests make it small).
  uint64_t maxDownload = kMaxDownload;

  const Freigabequelle& quelle() const { return quelle_; }
  const std::string& currentVersion() const { return current_version_; }
  // The executable that the last successful update replaced; empty until then.
  std::string installedPath() const;

  // The executable's installed path, as it was when the updater was made (links resolved).
  core::Result<std::string> executablePath() const;
  // The "update" command: a result object ("applied", "rejected" or "failed") and, unless
  // applied, the error. Once applied, the restart follows after a short wait.
  struct UpdateOutcome {
    core::json result;
    std::optional<core::Error> error;
  };
  core::Result<UpdateOutcome> Update(const core::Context& ctx, std::string_view payload);
  core::Result<bool> CheckAndApply(const core::Context& ctx);
  core::Result<LatestVersionResponse> fetchLatest(const core::Context& ctx) const;
  bool shouldUpdate(const LatestVersionResponse& latest) const;

  core::Status applyUpdate(const core::Context& ctx, const std::string& version, const std::string& url,
                           const std::string& checksum, const std::string& tray_url = "",
                           const std::string& tray_checksum = "");
  // Downloads and verifies the tray file into folder under a temporary name. Empty paths when
  // there is no tray companion or the release names no tray file.
  struct TrayDownload {
    std::string temp;
    std::string target;
  };
  core::Result<TrayDownload> trayHerunterladen(const core::Context& ctx, const std::string& folder,
                                               const std::string& tray_url, const std::string& tray_digest);
  core::Status downloadTo(const core::Context& ctx, const std::string& url, const std::string& path) const;
  // The version that "--version" reports; empty when its answer has an unexpected form.
  core::Result<std::string> probeBinary(const core::Context& ctx, const std::string& path) const;

  // Restart and background checks. Set before the first check or command.
  void SetVorNeustart(std::function<void()> fn) { vor_neustart_ = std::move(fn); }
  void SetTrayBegleiter(std::shared_ptr<TrayBegleiter> tray) { tray_ = std::move(tray); }
  // The context that pending restarts and the background checks live on (the agent's).
  void SetKontext(const core::Context& ctx);
  // Under a service manager the service is restarted; otherwise a detached copy is started.
  void SetAlsDienst(bool als_dienst) { als_dienst_ = als_dienst; }

  // Replaceable for tests: child processes of the restart, the detached start, the agent's
  // own arguments, the process exit, the waits.
  Ausfuehrer ausfuehren = core::run_process;
  std::function<core::Result<pid_t>(const core::ProcessSpec&)> abkoppeln = core::start_detached;
  std::function<std::vector<std::string>()> eigeneArgumente;
  std::function<void(int code)> beenden;
  Zeiten zeiten;

  // The "restart" command: always "scheduled"; the restart follows after a short wait.
  core::Result<core::json> Restart(const core::Context& ctx);
  // Restarts the process; returns only where beenden does (tests), or to a second caller.
  void triggerRestart(const std::string& path);
  void triggerRestartPlatform(const std::string& path);
  std::optional<std::string> installedServiceName(const std::string& path);
  core::Status startServiceRestartHelper(const std::string& service);
  core::Status respawnDetached(const std::string& path);

  void StartBackgroundChecker(const core::Context& ctx, std::chrono::steady_clock::duration interval);
  void tryCheck(const core::Context& ctx);
  void StartDiskVersionWatcher(const core::Context& ctx);
  void checkDiskVersion(const core::Context& ctx);
  // Whether the tray executable is present afterwards.
  bool TrayNachladen(const core::Context& ctx);
  void CleanupAlteDateien();
  void CleanupOldBinary();

 private:
  // A task that waits, logs meldung (unless empty) and restarts, unless the context ends first.
  void neustartPlanen(std::chrono::steady_clock::duration verzug, std::string meldung, std::vector<logger::Attr> attrs);
  // A task on ctx that also ends with the updater.
  void aufgabe(std::string name, const core::Context& ctx, std::function<void(const core::Context&)> fn);
  core::Result<std::string> laufendesProgramm() const;
  // Whether the service manager knows a service of that name (per system).
  bool dienstInstalliert(const std::string& name);

  std::string current_version_;
  std::string installiert_;
  // What the cleanup at start may remove was made before this updater existed.
  long long erstellt_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::string build_date_;
  Freigabequelle quelle_;
  mutable std::mutex mu_;
  std::string installed_path_;

  std::function<void()> vor_neustart_;
  std::shared_ptr<TrayBegleiter> tray_;
  bool als_dienst_ = false;
  std::atomic<bool> neustart_begonnen_{false};
  std::mutex aufgaben_mu_;
  core::Context aufgaben_ctx_ = core::with_cancel(core::Context());
  bool beendet_ = false;
  std::vector<core::Task> aufgaben_;
};

// Removes every backup of path (path + ".old" and anything after it); what resists stays for
// the next start. ausfuehren runs takeown and icacls where a file resists (Windows).
void sicherungenEntfernen(const std::string& path, const Ausfuehrer& ausfuehren = core::run_process);
// Deletes a file that may resist: on Windows by taking it over and resetting its rights, else by
// scheduling its deletion for the next reboot. Whether it is gone or scheduled.
bool tryStubbornRemove(const std::string& path, const Ausfuehrer& ausfuehren);

// The service's name as the system knows it.
inline constexpr const char* kDienstName = "telvarinox-agent";
// A service name fit to be passed to the service tools (and, on Windows, into a command line).
bool gueltigerDienstName(std::string_view name);

// Renames target to a backup name and new_file to target; returns the backup's path.
core::Result<std::string> replaceBinary(const std::string& target, const std::string& new_file);
core::Status restoreBackup(const std::string& target, const std::string& backup);

}  // namespace tlx::updater
