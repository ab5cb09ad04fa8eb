#include "modules/monitoring/types.h"

#include <cmath>
#include <limits>

#include "core/timefmt.h"

namespace tlx::modules::monitoring {

namespace {

core::Status wrong(const char* key, const char* want, const core::ojson& v) {
  return core::fail(std::string("field \"") + key + "\": expected " + want + ", got " + v.type_name());
}

// Reads key into out when present and not null; another type, or a number out of range, is an error.
template <class T>
core::Status field(const core::ojson& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  const core::ojson& v = *it;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return wrong(key, "a string", v);
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
    if (!v.is_boolean()) return wrong(key, "a boolean", v);
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return wrong(key, "a number", v);
    out = v.get<double>();
  } else {
    static_assert(std::is_integral_v<T>);
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return wrong(key, "a smaller integer", v);
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return wrong(key, "a smaller integer", v);
      out = static_cast<T>(i);
    } else {
      return wrong(key, "an integer", v);
    }
  }
  return {};
}

core::Status expect_object(const core::ojson& j) {
  if (j.is_object() || j.is_null()) return {};
  return core::fail(std::string("expected a JSON object, got ") + j.type_name());
}

#define TLX_FIELD(key, member) \
  if (auto st = field(j, key, member); !st) return st

}  // namespace

std::string wire_time(core::SysTime t) {
  return t == core::SysTime{} ? core::kZeroTimeText : core::rfc3339_nano_utc(t);
}

core::Status from_json(const core::ojson& j, ServiceCheck& out) {
  if (auto st = expect_object(j); !st) return st;
  TLX_FIELD("type", out.Type);
  TLX_FIELD("name", out.Name);
  TLX_FIELD("url", out.URL);
  TLX_FIELD("expectedStatus", out.ExpectedStatus);
  TLX_FIELD("host", out.Host);
  TLX_FIELD("port", out.Port);
  TLX_FIELD("processName", out.ProcessName);
  TLX_FIELD("mountpoint", out.Mountpoint);
  TLX_FIELD("threshold", out.Threshold);
  TLX_FIELD("timeout", out.Timeout);
  TLX_FIELD("interval", out.Interval);
  TLX_FIELD("snmpVersion", out.SnmpVersion);
  TLX_FIELD("community", out.Community);
  TLX_FIELD("snmpV3User", out.SnmpV3User);
  TLX_FIELD("snmpV3AuthPass", out.SnmpV3AuthPass);
  TLX_FIELD("snmpV3PrivPass", out.SnmpV3PrivPass);
  TLX_FIELD("dsmUsername", out.DsmUsername);
  TLX_FIELD("dsmPassword", out.DsmPassword);
  TLX_FIELD("dsmUseHttps", out.DsmUseHttps);
  TLX_FIELD("dsmVerifyCert", out.DsmVerifyCert);
  TLX_FIELD("deviceId", out.DeviceId);
  return {};
}

core::Status from_json(const core::ojson& j, DevicePollJob& out) {
  if (auto st = expect_object(j); !st) return st;
  TLX_FIELD("deviceId", out.DeviceId);
  TLX_FIELD("tenantId", out.TenantId);
  TLX_FIELD("name", out.Name);
  TLX_FIELD("deviceType", out.DeviceType);
  TLX_FIELD("ipAddress", out.IpAddress);
  TLX_FIELD("port", out.Port);
  TLX_FIELD("pollingMethod", out.PollingMethod);
  TLX_FIELD("snmpVersion", out.SnmpVersion);
  TLX_FIELD("snmpCommunity", out.SnmpCommunity);
  TLX_FIELD("snmpV3User", out.SnmpV3User);
  TLX_FIELD("snmpV3AuthPass", out.SnmpV3AuthPass);
  TLX_FIELD("snmpV3PrivPass", out.SnmpV3PrivPass);
  TLX_FIELD("dsmUsername", out.DsmUsername);
  TLX_FIELD("dsmPassword", out.DsmPassword);
  TLX_FIELD("dsmUseHttps", out.DsmUseHttps);
  TLX_FIELD("dsmVerifyCert", out.DsmVerifyCert);
  TLX_FIELD("intervalSec", out.IntervalSec);
  return {};
}

core::Status from_json(const core::ojson& j, WebsiteCheckJob& out) {
  if (auto st = expect_object(j); !st) return st;
  TLX_FIELD("websiteId", out.WebsiteId);
  TLX_FIELD("tenantId", out.TenantId);
  TLX_FIELD("name", out.Name);
  TLX_FIELD("url", out.Url);
  TLX_FIELD("method", out.Method);
  TLX_FIELD("expectedStatus", out.ExpectedStatus);
  TLX_FIELD("keywordMatch", out.KeywordMatch);
  TLX_FIELD("timeoutSec", out.TimeoutSec);
  TLX_FIELD("followRedirects", out.FollowRedirects);
  TLX_FIELD("intervalSec", out.IntervalSec);
  TLX_FIELD("verifyCert", out.VerifyCert);
  return {};
}

template <class T>
core::Status list_from_json(const core::ojson& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return core::fail(std::string("expected a JSON array, got ") + j.type_name());
  std::vector<T> list;
  list.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T item;
    if (auto st = from_json(j[i], item); !st) return core::fail(core::wrap(st.error(), "entry " + std::to_string(i)));
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return {};
}
template core::Status list_from_json(const core::ojson&, std::vector<ServiceCheck>&);
template core::Status list_from_json(const core::ojson&, std::vector<DevicePollJob>&);
template core::Status list_from_json(const core::ojson&, std::vector<WebsiteCheckJob>&);

core::Status from_json(const core::ojson& j, MonitoringConfig& out) {
  if (auto st = expect_object(j); !st) return st;
  TLX_FIELD("interval", out.Interval);
  for (auto [key, list] : {std::pair{"checks", &out.Checks}, std::pair{"devices", &out.Devices}}) {
    if (auto it = j.find(key); it != j.end()) {
      if (auto st = list_from_json(*it, *list); !st) return core::fail(core::wrap(st.error(), key));
    }
  }
  if (auto it = j.find("websites"); it != j.end()) {
    if (auto st = list_from_json(*it, out.Websites); !st) return core::fail(core::wrap(st.error(), "websites"));
  }
  return {};
}

ServiceCheck DevicePollJobToServiceCheck(const DevicePollJob& job) {
  ServiceCheck c;
  c.DeviceId = job.DeviceId;
  c.Name = job.Name;
  c.Host = job.IpAddress;
  c.Port = job.Port;
  if (job.PollingMethod == "ping") {
    c.Type = "ping";
  } else if (job.PollingMethod == "dsm_api") {
    c.Type = "synology_dsm";
  } else if (job.PollingMethod == "both") {
    c.Type = job.DsmUsername.empty() ? "snmp" : "synology_dsm";
  } else {
    c.Type = "snmp";
  }
  c.SnmpVersion = job.SnmpVersion;
  c.Community = job.SnmpCommunity;
  c.SnmpV3User = job.SnmpV3User;
  c.SnmpV3AuthPass = job.SnmpV3AuthPass;
  c.SnmpV3PrivPass = job.SnmpV3PrivPass;
  c.DsmUsername = job.DsmUsername;
  c.DsmPassword = job.DsmPassword;
  c.DsmUseHttps = job.DsmUseHttps;
  c.DsmVerifyCert = job.DsmVerifyCert;
  c.Interval = job.IntervalSec;
  return c;
}

void to_json(core::ojson& j, const ServiceCheckResult& r) {
  j = core::ojson::object();
  j["name"] = r.Name;
  j["type"] = r.Type;
  j["status"] = r.Status;
  j["message"] = r.Message;
  j["responseTime"] = r.ResponseTime;
  j["timestamp"] = wire_time(r.Timestamp);
}

void to_json(core::ojson& j, const DeviceMetricPoint& p) {
  j = core::ojson::object();
  j["deviceId"] = p.DeviceId;
  j["metricType"] = p.MetricType;
  j["metricName"] = p.MetricName;
  j["value"] = p.Value;
  if (!p.Unit.empty()) j["unit"] = p.Unit;
}

void to_json(core::ojson& j, const DeviceCheckOutcome& o) {
  j = core::ojson::object();
  j["result"] = o.Result;
  j["metrics"] = o.Metrics.empty() ? core::ojson(nullptr) : core::ojson(o.Metrics);
}

void to_json(core::ojson& j, const CertificateInfo& c) {
  j = core::ojson::object();
  j["subject"] = c.Subject;
  j["issuer"] = c.Issuer;
  j["dnsNames"] = c.DnsNames;
  j["notBefore"] = wire_time(c.NotBefore);
  j["notAfter"] = wire_time(c.NotAfter);
  j["daysLeft"] = c.DaysLeft;
}

void to_json(core::ojson& j, const WebsiteCheckResultPayload& r) {
  j = core::ojson::object();
  j["websiteId"] = r.WebsiteId;
  j["status"] = r.Status;
  if (r.StatusCode) j["statusCode"] = *r.StatusCode;
  if (r.ResponseTime) j["responseTime"] = *r.ResponseTime;
  if (!r.ErrorMessage.empty()) j["errorMessage"] = r.ErrorMessage;
  j["checkedFrom"] = r.CheckedFrom;
  if (r.Certificate) j["certificate"] = *r.Certificate;
}

void to_json(core::ojson& j, const DiskMount& d) {
  j = core::ojson::object();
  j["mountpoint"] = d.Mountpoint;
  j["device"] = d.Device;
  j["fstype"] = d.Fstype;
  j["total"] = d.Total;
  j["used"] = d.Used;
  j["free"] = d.Free;
  j["usedPercent"] = d.UsedPercent;
}

void to_json(core::ojson& j, const SystemMetrics& m) {
  j = core::ojson::object();
  j["cpuPercent"] = m.CPUPercent;
  j["cpuPerCore"] = m.CPUPerCore ? core::ojson(*m.CPUPerCore) : core::ojson(nullptr);
  j["ramUsed"] = m.RAMUsed;
  j["ramTotal"] = m.RAMTotal;
  j["ramPercent"] = m.RAMPercent;
  j["diskUsed"] = m.DiskUsed;
  j["diskTotal"] = m.DiskTotal;
  j["diskPercent"] = m.DiskPercent;
  if (!m.DiskMounts.empty()) j["diskMounts"] = m.DiskMounts;
  j["netBytesSent"] = m.NetBytesSent;
  j["netBytesRecv"] = m.NetBytesRecv;
  j["netErrors"] = m.NetErrors;
  j["uptime"] = m.Uptime;
  j["processCount"] = m.ProcessCount;
  j["timestamp"] = wire_time(m.Timestamp);
}

void to_json(core::ojson& j, const DevicePollResultPayload& p) {
  j = core::ojson::object();
  j["deviceId"] = p.DeviceId;
  j["status"] = p.Status;
  if (!p.Message.empty()) j["message"] = p.Message;
  if (!p.Metrics.empty()) j["metrics"] = p.Metrics;
}

}  // namespace tlx::modules::monitoring
