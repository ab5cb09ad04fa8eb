#pragma once
// The system's trusted roots for TLS clients, per system (systls.cpp, windows/systls_windows.cpp).
#include <openssl/ssl.h>

namespace tlx::core {

// Into ctx: OpenSSL's default verify paths (SSL_CERT_FILE and SSL_CERT_DIR name an extra CA, as
// for tests) and, on Windows, the certificates of the system's root store.
void system_roots_laden(SSL_CTX* ctx);
// libcurl's CURLOPT_SSL_OPTIONS that make it trust the same roots; 0 where its defaults do.
long system_curl_ssl_options();

}  // namespace tlx::core
