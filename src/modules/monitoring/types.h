#pragma once
// The monitoring module's records as they cross the wire, with their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace tlx::modules::monitoring {

// One configured check: an entry of "checks" or "devices".
struct ServiceCheck {
  std::string Type{};
  std::string Name{};
  std::string URL{};
  int ExpectedStatus = 0;
  std::string Host{};
  int Port = 0;
  std::string ProcessName{};
  std::string Mountpoint{};
  double Threshold = 0;
  int Timeout = 0;
  int Interval = 0;
  std::string SnmpVersion{};
  std::string Community{};
  std::string SnmpV3User{};
  std::string SnmpV3AuthPass{};
  std::string SnmpV3PrivPass{};
  std::string DsmUsername{};
  std::string DsmPassword{};
  bool DsmUseHttps = false;
  std::optional<bool> DsmVerifyCert{};
  int64_t DeviceId = 0;
};

struct ServiceCheckResult {
  std::string Name{};
  std::string Type{};
  std::string Status{};  // "ok", "warning", "critical", "unknown"
  std::string Message{};
  double ResponseTime = 0;  // ms
  core::SysTime Timestamp{};
};

struct DeviceMetricPoint {
  int64_t DeviceId = 0;
  std::string MetricType{};
  std::string MetricName{};
  double Value = 0;
  std::string Unit{};
};

struct DeviceCheckOutcome {
  ServiceCheckResult Result;
  std::vector<DeviceMetricPoint> Metrics{};
};

// A device as the platform sends it with "configure_devices".
struct DevicePollJob {
  int64_t DeviceId = 0;
  int TenantId = 0;
  std::string Name{};
  std::string DeviceType{};
  std::string IpAddress{};
  int Port = 0;
  std::string PollingMethod{};
  std::string SnmpVersion{};
  std::string SnmpCommunity{};
  std::string SnmpV3User{};
  std::string SnmpV3AuthPass{};
  std::string SnmpV3PrivPass{};
  std::string DsmUsername{};
  std::string DsmPassword{};
  bool DsmUseHttps = false;
  std::optional<bool> DsmVerifyCert{};
  int IntervalSec = 0;
};

struct WebsiteCheckJob {
  int64_t WebsiteId = 0;
  int TenantId = 0;
  std::string Name{};
  std::string Url{};
  std::string Method{};
  int ExpectedStatus = 0;
  std::string KeywordMatch{};
  int TimeoutSec = 0;
  bool FollowRedirects = false;
  int IntervalSec = 0;
  std::optional<bool> VerifyCert{};
};

// What the server's certificate said, read during the handshake (also when it failed to verify).
struct CertificateInfo {
  std::string Subject{};
  std::string Issuer{};
  std::vector<std::string> DnsNames{};
  core::SysTime NotBefore{};
  core::SysTime NotAfter{};
  int64_t DaysLeft = 0;  // whole days until NotAfter; negative once expired
};

struct WebsiteCheckResultPayload {
  int64_t WebsiteId = 0;
  std::string Status{};  // "ok", "warning", "critical", "timeout"
  std::optional<int> StatusCode{};
  std::optional<double> ResponseTime{};
  std::string ErrorMessage{};
  std::string CheckedFrom = "agent";
  std::optional<CertificateInfo> Certificate{};  // https only, when a handshake got that far
};

struct MonitoringConfig {
  int Interval = 60;
  std::vector<ServiceCheck> Checks{};
  std::vector<ServiceCheck> Devices{};
  std::vector<WebsiteCheckJob> Websites{};
};

struct DiskMount {
  std::string Mountpoint{}, Device{}, Fstype{};
  uint64_t Total = 0, Used = 0, Free = 0;
  double UsedPercent = 0;
};

struct SystemMetrics {
  double CPUPercent = 0;
  std::optional<std::vector<double>> CPUPerCore{};
  uint64_t RAMUsed = 0, RAMTotal = 0;
  double RAMPercent = 0;
  uint64_t DiskUsed = 0, DiskTotal = 0;
  double DiskPercent = 0;
  std::vector<DiskMount> DiskMounts{};
  uint64_t NetBytesSent = 0, NetBytesRecv = 0, NetErrors = 0;
  uint64_t Uptime = 0;
  int ProcessCount = 0;
  core::SysTime Timestamp{};
};

struct DevicePollResultPayload {
  int64_t DeviceId = 0;
  std::string Status{};
  std::string Message{};
  std::vector<DeviceMetricPoint> Metrics{};
};

void to_json(core::ojson& j, const ServiceCheckResult& r);
void to_json(core::ojson& j, const DeviceMetricPoint& p);
void to_json(core::ojson& j, const DeviceCheckOutcome& o);
void to_json(core::ojson& j, const CertificateInfo& c);
void to_json(core::ojson& j, const WebsiteCheckResultPayload& r);
void to_json(core::ojson& j, const DiskMount& d);
void to_json(core::ojson& j, const SystemMetrics& m);
void to_json(core::ojson& j, const DevicePollResultPayload& p);

// Decoders work on the record given: absent keys and null keep what it holds; a value of the
// wrong type is an error naming the key.
core::Status from_json(const core::ojson& j, ServiceCheck& out);
core::Status from_json(const core::ojson& j, DevicePollJob& out);
core::Status from_json(const core::ojson& j, WebsiteCheckJob& out);
core::Status from_json(const core::ojson& j, MonitoringConfig& out);
// A JSON list of records; null gives an empty list.
template <class T>
core::Status list_from_json(const core::ojson& j, std::vector<T>& out);

ServiceCheck DevicePollJobToServiceCheck(const DevicePollJob& job);

// Time stamps on the wire.
std::string wire_time(core::SysTime t);

}  // namespace tlx::modules::monitoring
