#pragma once
// One website check: status, keyword, response time and the server's certificate.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "modules/monitoring/types.h"

namespace tlx::modules::monitoring {

struct WebsiteEnv {
  bool verify_default = true;  // for jobs that leave "verifyCert" unset
  std::string ca_file{};       // empty: the system's trust store
  const core::Clock* clock = &core::system_clock();
};

// AGENT_WEBSITE_VERIFY_CERT: "0", "off", "nein" and "false" (any case, blanks trimmed) switch
// verification off; anything else, and no value, leave it on.
bool websiteVerifyCertFromValue(const char* value);
// The process-wide setting, read once; switching it off is logged once as a warning.
bool websiteVerifyCertAktiv();

WebsiteCheckResultPayload runWebsiteCheck(const core::Context& ctx, const WebsiteCheckJob& job, const WebsiteEnv& env);

// The deadline of one job: TimeoutSec + 5 s, 20 s without a timeout, at most 120 s.
std::chrono::seconds websiteJobTimeout(const WebsiteCheckJob& job);

// A German description of a certificate problem, empty when err is none. host is the one
// requested; cert what the handshake presented, if it got that far.
std::string zertifikatsFehler(const core::Error& err, const std::string& host,
                              const std::optional<core::PeerCertificate>& cert);
std::string kuerzeNamensliste(const std::vector<std::string>& names);
// At most 480 bytes: a longer text keeps 477 and gets "...".
std::string kuerzeMeldung(std::string msg);

// The host part of an http(s) URL, without brackets and port.
std::string urlHost(std::string_view url);

}  // namespace tlx::modules::monitoring
