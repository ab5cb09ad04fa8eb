#pragma once
// Synology DSM devices through the DSM Web API: the device check, the full information read,
// the update trigger, and the reply parsing they share.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "core/json.h"
#include "modules/monitoring/types.h"

namespace tlx::modules::monitoring {

struct DSMPackageInfo {
  std::string ID{}, Name{}, Version{}, Status{};
};

struct DSMFullInfo {
  std::string Version{};
  std::string Uptime{};
  bool UpdateAvailable = false;
  std::string UpdateVersion{};
  int PackageUpdates = 0;
  std::optional<std::vector<DSMPackageInfo>> Packages{};  // unset: none read
};
void to_json(core::ojson& j, const DSMPackageInfo& p);
void to_json(core::ojson& j, const DSMFullInfo& i);

// Trust on first use for devices reached over HTTPS without certificate verification (the
// default: NAS certificates are self-signed as a rule). Each device, by host:port, is held to
// the SHA-256 of the leaf certificate it first presented; another certificate is refused at
// the handshake, before the login leaves. The pins are kept in a JSON file, written
// atomically; an empty path keeps them in memory only. A file that cannot be read trusts
// nothing, so that a damaged file never lets a new certificate in.
class DsmPins {
 public:
  explicit DsmPins(std::string path = {});
  // Pins der_sha256 for a device seen for the first time. A certificate other than the pinned
  // one gives an error with DsmCertificateRefused, whose text is meant for the platform.
  core::Status accept(const std::string& device, const std::string& der_sha256);
  std::optional<std::string> pinned(const std::string& device) const;

 private:
  core::Status loadLocked() const;

  const std::string path_;
  mutable std::mutex mu_;
  mutable bool loaded_ = false;
  mutable std::optional<core::Error> broken_;
  mutable std::map<std::string, std::string> pins_;
};
struct DsmCertificateRefused : core::ErrorDetail {};
// The key of a device in the pins: host (lower case) and port, as dialled.
std::string dsmPinKey(const ServiceCheck& c);

// What the DSM operations need beyond the check.
struct DsmEnv {
  std::string ca_file{};  // empty: the system's trust store
  std::optional<bool> verify_default{};  // unset: AGENT_DSM_VERIFY_CERT
  std::shared_ptr<DsmPins> pins{};       // unset: certificates are not pinned
};

std::string dsmBaseURL(const ServiceCheck& c);
// "1", "yes", "true" on; "0", "no", "false" off (trimmed, any case); anything else unset.
std::optional<bool> dsmVerifyCertFromValue(const char* value);
bool dsmVerifyCert(const ServiceCheck& c, const DsmEnv& env);
core::HttpClient dsmHTTPClient(std::chrono::seconds limit, const ServiceCheck& c, const DsmEnv& env);

// The session id of a successful login. An error of a device that could not be reached
// carries DsmUnreachable.
struct DsmUnreachable : core::ErrorDetail {};
core::Result<std::string> dsmLogin(const core::Context& ctx, const core::HttpClient& client, const std::string& base,
                                   const std::string& account, const std::string& password,
                                   const std::string& session);
// True only for an error body whose code says the API or method is unknown (101 to 104).
bool dsmSaysMethodUnsupported(std::string_view body);
void dsmLogout(const core::HttpClient& client, const std::string& base, const std::string& session);

// The "data" object of a usable reply: JSON, "success" true. Null when it is not usable.
core::ojson dsmData(std::string_view body);
// A number, or a text holding a decimal number.
std::optional<double> parseIfaceFloat(const core::ojson& v);
// The metric points of one round of replies (each may be null: not usable).
struct DsmReplies {
  core::ojson info, util, volumes, disks, update, packages;
};
std::vector<DeviceMetricPoint> dsmMetricPoints(int64_t device, double response_ms, const DsmReplies& r);

DeviceCheckOutcome checkSynologyDSM(const core::Context& ctx, const ServiceCheck& c, const DsmEnv& env,
                                    const core::Clock& clock);
core::Result<DSMFullInfo> GetDsmInfo(const core::Context& ctx, const ServiceCheck& c, const DsmEnv& env);
core::Result<std::string> TriggerDSMUpdate(const core::Context& ctx, const ServiceCheck& c, const DsmEnv& env);

// err with the request address in it shown without session ids and passwords.
core::Error redactHTTPError(const core::Error& err);

}  // namespace tlx::modules::monitoring
