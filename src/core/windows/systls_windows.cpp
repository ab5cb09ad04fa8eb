// wincrypt.h before OpenSSL's headers, which undo its clashing names (X509_NAME, ...).
#include <windows.h>
#include <wincrypt.h>

#include <curl/curl.h>
#include <openssl/x509.h>

#include "core/systls.h"

namespace tlx::core {

void system_roots_laden(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE root = ::CertOpenSystemStoreW(0, L"ROOT");
  if (root == nullptr) return;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(root, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;  // a certificate OpenSSL cannot read is no root for it
    X509_STORE_add_cert(store, x);  // a duplicate of a default-path CA is refused harmlessly
    X509_free(x);
  }
  ::CertCloseStore(root, 0);
}

long system_curl_ssl_options() { return CURLSSLOPT_NATIVE_CA; }

}  // namespace tlx::core
