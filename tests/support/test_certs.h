#pragma once
// Certificates made by the test itself: a CA and server certificates with chosen names and
// validity, for TLS peers on loopback. No key material in the tree.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace tlx::testsupport {

struct TestCert {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  // A TLS identity for TestServer.
  std::unique_ptr<TlsIdentity> identity() const { return std::make_unique<TlsIdentity>(cert.get(), key.get()); }
};

struct CertSpec {
  std::string cn;
  std::vector<std::string> alt_names{};  // "DNS:name" or "IP:addr"
  long valid_from = -3600;               // seconds from now
  long valid_until = 30L * 86400;
  bool is_ca = false;
};

// Signed by issuer, or by itself when issuer is null.
inline TestCert make_cert(const CertSpec& spec, const TestCert* issuer = nullptr) {
  static int serial = 1;
  TestCert c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), spec.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.valid_until);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  auto add_ext = [&](int nid, const std::string& value) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (spec.is_ca) {
    add_ext(NID_basic_constraints, "critical,CA:TRUE");
    add_ext(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  if (!spec.alt_names.empty()) {
    std::string sans;
    for (const auto& n : spec.alt_names) sans += (sans.empty() ? "" : ",") + n;
    add_ext(NID_subject_alt_name, sans);
  }
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

}  // namespace tlx::testsupport
