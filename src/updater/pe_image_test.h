#pragma once
// Windows executables made in memory for tests and benchmarks: a minimal PE image and a
// self-signed code-signing identity that writes PKCS#7 SignedData.
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "updater/authenticode.h"

namespace tlx::updater::testpe {

struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  X509Ptr cert{X509_new(), X509_free};

  // Self-signed; org empty: the subject has no O attribute.
  Signer(const std::string& cn, const std::string& org, long serial) {
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    auto add = [&](const char* field, const std::string& v) {
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1,
                                 -1, 0);
    };
    add("CN", cn);
    if (!org.empty()) add("O", org);
    X509_set_issuer_name(x, name);
    X509_sign(x, key.get(), EVP_sha256());
  }

  // DER SignedData over content; without_own_cert: only `others` travel with it.
  std::string sign(const std::string& content, X509* other = nullptr) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                 BIO_free);
    STACK_OF(X509)* extra = sk_X509_new_null();
    if (other != nullptr) sk_X509_push(extra, other);
    int flags = PKCS7_BINARY | (other != nullptr ? PKCS7_NOCERTS : 0);
    PKCS7* p7 = PKCS7_sign(cert.get(), key.get(), extra, in.get(), flags);
    sk_X509_free(extra);
    unsigned char* der = nullptr;
    int n = i2d_PKCS7(p7, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    PKCS7_free(p7);
    return out;
  }
};

void put16(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v & 0xFF);
  b[off + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, size_t off, uint32_t v) {
  put16(b, off, static_cast<uint16_t>(v & 0xFFFF));
  put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}

struct PeSpec {
  bool pe32plus = true;
  std::string pkcs7{};            // appended as a WIN_CERTIFICATE when not empty
  uint16_t cert_type = 2;
  std::optional<uint32_t> offset{};  // security directory, as written; default: the real one
  std::optional<uint32_t> size{};
  size_t cut_at = 0;  // file cut to this length when set
  size_t image_size = 1024;  // the image before the certificate table
};

// A PE image with one section of code, as much as a signing tool needs.
std::string makePE(const PeSpec& spec) {
  const size_t pe_off = 0x80;
  const uint16_t opt_size = spec.pe32plus ? 240 : 224;
  std::string b(std::max<size_t>(spec.image_size, 0x400), '\0');
  b[0] = 'M', b[1] = 'Z';
  put32(b, 0x3c, pe_off);
  b.replace(pe_off, 4, std::string("PE\0\0", 4));
  put16(b, pe_off + 4, spec.pe32plus ? 0x8664 : 0x14c);
  put16(b, pe_off + 6, 1);
  put16(b, pe_off + 20, opt_size);
  put16(b, pe_off + 22, spec.pe32plus ? 0x0022 : 0x0102);
  size_t opt = pe_off + 24;
  put16(b, opt, spec.pe32plus ? 0x20b : 0x10b);
  put32(b, opt + 32, 0x1000);  // section alignment
  put32(b, opt + 36, 0x200);   // file alignment
  put32(b, opt + 56, 0x2000);  // size of image
  put32(b, opt + 60, 0x200);   // size of headers
  put16(b, opt + 68, 3);       // console subsystem
  size_t section = opt + opt_size;
  b.replace(section, 5, ".text");
  put32(b, section + 8, 0x200);
  put32(b, section + 12, 0x1000);
  put32(b, section + 16, 0x200);
  put32(b, section + 20, 0x200);
  put32(b, section + 36, 0x60000020);
  std::fill(b.begin() + 0x200, b.begin() + 0x400, '\xc3');
  size_t count_at = opt + (spec.pe32plus ? 108 : 92);
  put32(b, count_at, 16);
  size_t security = count_at + 4 + 4 * 8;
  uint32_t offset = 0, size = 0;
  if (!spec.pkcs7.empty()) {
    std::string entry(8, '\0');
    entry += spec.pkcs7;
    entry.resize((entry.size() + 7) / 8 * 8, '\0');
    put32(entry, 0, static_cast<uint32_t>(8 + spec.pkcs7.size()));
    put16(entry, 4, 0x0200);
    put16(entry, 6, spec.cert_type);
    offset = static_cast<uint32_t>(b.size());
    size = static_cast<uint32_t>(entry.size());
    b += entry;
  }
  put32(b, security, spec.offset.value_or(offset));
  put32(b, security + 4, spec.size.value_or(size));
  if (spec.cut_at != 0) b.resize(spec.cut_at);
  return b;
}

}  // namespace tlx::updater::testpe
