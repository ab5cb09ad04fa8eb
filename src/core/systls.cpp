#include "core/systls.h"

namespace tlx::core {

void system_roots_laden(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

long system_curl_ssl_options() { return 0; }

}  // namespace tlx::core
