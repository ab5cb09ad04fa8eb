#pragma once
// Service checks on the host and the two dispatchers every check runs through.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/process.h"
#include "modules/monitoring/types.h"
#include "modules/monitoring/volume.h"

namespace tlx::modules::monitoring {

class DsmPins;

// What the checks need of the system; tests replace parts of it.
struct CheckEnv {
  std::function<core::Result<core::ProcessResult>(const core::Context&, const core::ProcessSpec&)> run_process =
      core::run_process;
  // The ping program and any prefix it needs; the check appends its own arguments.
  std::vector<std::string> ping_command{"ping"};
  std::string proc_root = "/proc";
  std::string ca_file{};  // empty: the system's trust store
  std::optional<bool> dsm_verify{};  // unset: AGENT_DSM_VERIFY_CERT
  const core::Clock* clock = &core::system_clock();
  std::shared_ptr<const VolumeProbe> volumes{};  // unset: VolumeProbe::shared()
  std::shared_ptr<DsmPins> dsm_pins{};           // unset: DSM certificates are not pinned
};

class ServiceChecker {
 public:
  explicit ServiceChecker(std::vector<ServiceCheck> checks = {}, CheckEnv env = {})
      : checks_(std::move(checks)), env_(std::move(env)) {}

  const std::vector<ServiceCheck>& checks() const { return checks_; }
  const CheckEnv& env() const { return env_; }

  ServiceCheckResult runCheck(const core::Context& ctx, const ServiceCheck& c) const;
  DeviceCheckOutcome RunDeviceCheck(const core::Context& ctx, const ServiceCheck& c) const;

  ServiceCheckResult checkHTTP(const core::Context& ctx, const ServiceCheck& c) const;
  ServiceCheckResult checkTCP(const core::Context& ctx, const ServiceCheck& c) const;
  ServiceCheckResult checkProcess(const core::Context& ctx, const ServiceCheck& c) const;
  ServiceCheckResult checkPing(const core::Context& ctx, const ServiceCheck& c) const;
  DeviceCheckOutcome checkPingDevice(const core::Context& ctx, const ServiceCheck& c) const;
  ServiceCheckResult checkDisk(const core::Context& ctx, const ServiceCheck& c) const;
  DeviceCheckOutcome checkSNMP(const core::Context& ctx, const ServiceCheck& c) const;

 private:
  ServiceCheckResult result(const ServiceCheck& c, std::string type, std::string status, std::string message,
                            double ms) const;

  std::vector<ServiceCheck> checks_;
  CheckEnv env_;
};

std::string hostPort(std::string_view host, int port);
bool pingOutputIndicatesReply(std::string_view output);
double parsePingRTT(std::string_view output);

// Connects with a deadline; the context ends the wait too.
core::Status dialTCP(const core::Context& ctx, const std::string& host, int port, std::chrono::seconds limit);

// Per system (checks_linux.cpp, checks_windows.cpp):

// dialTCP after its checks of the fields; the error is the reason alone.
core::Status connectTCP(const core::Context& ctx, const std::string& host, int port,
                        std::chrono::steady_clock::time_point deadline);

// The command line of one echo request with a reply limit of secs; nullopt for a host that the
// command would take for an option.
std::optional<core::ProcessSpec> pingSpec(const std::vector<std::string>& ping_command, const std::string& host,
                                          int secs);
// A console tool's output as UTF-8 (Windows tools print in the OEM code page).
std::string consoleText(std::string raw);

// The file system path behind a volume name: on Linux "C:" (and an empty name) stand for "/";
// on Windows a drive letter stands for its root ("D:" is "D:\"), an empty name for "C:\".
std::string volumePath(std::string_view mountpoint);

// Linux: whether a running process carries this name: its kernel name, or the file name of its
// executable or of its argv[0]. A Windows image name ("nginx.exe") also matches without ".exe".
bool processRunning(const std::string& proc_root, const std::string& name);

// Whether `tasklist /FI "IMAGENAME eq <name>" /NH` output lists a task that carries name
// (a case-sensitive substring of a task row, or for a name longer than the table's image column, a
// row that starts with its first 25 characters; the tool's "no tasks" notice is no row).
bool tasklistShows(std::string_view output, std::string_view name);

// "critical" from the threshold on, "warning" from 90 % of it.
std::string diskStatus(double used_percent, double threshold);

// The URL with the password of its user part masked, for texts that leave the agent.
std::string redactURLPassword(std::string_view url);
// text with every occurrence of url replaced by its masked form.
std::string hideURLPassword(std::string text, const std::string& url);

// A URL that the HTTP checks may request: http or https, a host, no blanks or control bytes.
core::Status validateHttpURL(std::string_view url);

// Frees OpenSSL's state of the calling thread when it goes out of scope. Checks run on detached
// pool workers, whose thread exit may race the process's own end; their TLS state goes with
// the check instead.
struct OpenSSLThreadState {
  ~OpenSSLThreadState();
};

std::string formatf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tlx::modules::monitoring
