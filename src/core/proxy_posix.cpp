#include "core/proxy.h"

namespace tlx::core {

// Linux has no system proxy setting beside the environment's.
std::optional<SystemProxySetting> system_proxy_setting() { return std::nullopt; }

}  // namespace tlx::core
