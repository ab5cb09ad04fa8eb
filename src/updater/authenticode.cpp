#include "updater/authenticode.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/quote.h"
#include "updater/dateien.h"

namespace tlx::updater {

using core::Error;
using core::fail;

namespace {

constexpr uint16_t kPE32 = 0x10b;
constexpr uint16_t kPE32Plus = 0x20b;
constexpr uint16_t kPkcsSignedData = 2;
constexpr size_t kSecurityDirectory = 4;

uint16_t le16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t off) {
  return static_cast<uint32_t>(le16(b, off)) | static_cast<uint32_t>(le16(b, off + 2)) << 16;
}

struct SecurityDirectory {
  uint32_t offset = 0;
  uint32_t size = 0;
};

// Every field is checked against what was actually read: the file comes from outside.
core::Result<SecurityDirectory> readSecurityDirectory(std::FILE* f, uint64_t file_size) {
  auto dos = leseBereich(f, 0, 64);
  if (!dos) return fail(dos.error());
  if (dos->size() < 64 || (*dos)[0] != 'M' || (*dos)[1] != 'Z') return fail("keine MZ-Kennung");
  uint32_t pe_off = le32(*dos, 0x3c);
  if (uint64_t{pe_off} + 24 > file_size) return fail("PE-Kopf liegt hinter dem Dateiende");
  auto head = leseBereich(f, pe_off, 24);
  if (!head) return fail(head.error());
  if (head->size() < 24 || head->compare(0, 4, std::string_view("PE\0\0", 4)) != 0) return fail("keine PE-Kennung");
  uint16_t opt_size = le16(*head, 20);
  auto opt = leseBereich(f, uint64_t{pe_off} + 24, opt_size);
  if (!opt) return fail(opt.error());
  if (opt->size() < opt_size) return fail("optionaler Kopf abgeschnitten");

  SecurityDirectory dir;
  if (opt->size() < 2) return dir;
  size_t count_at = 0, dirs_at = 0;
  switch (le16(*opt, 0)) {
    case kPE32:
      count_at = 92, dirs_at = 96;
      break;
    case kPE32Plus:
      count_at = 108, dirs_at = 112;
      break;
    default:
      return dir;
  }
  size_t entry = dirs_at + kSecurityDirectory * 8;
  if (opt->size() < count_at + 4 || le32(*opt, count_at) <= kSecurityDirectory || opt->size() < entry + 8) return dir;
  dir.offset = le32(*opt, entry);
  dir.size = le32(*opt, entry + 4);
  return dir;
}

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "ungueltiges DER";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string rawName(const X509_NAME* name) {
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(name, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string oneLine(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(std::max(n, 0L)));
}

}  // namespace

core::Result<X509Ptr> pkcs7Signer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
  if (!p7) return fail(wrap(Error(opensslError()), "PKCS#7 unlesbar"));
  if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) {
    return fail(wrap(Error("kein SignedData"), "SignedData unlesbar"));
  }
  STACK_OF(PKCS7_SIGNER_INFO)* infos = p7->d.sign->signer_info;
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) == 0) {
    return fail(wrap(Error("keine SignerInfo"), "SignerInfo unlesbar"));
  }
  const PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  if (si->issuer_and_serial == nullptr || si->issuer_and_serial->issuer == nullptr ||
      si->issuer_and_serial->serial == nullptr) {
    return fail(wrap(Error("kein Aussteller mit Seriennummer"), "SignerInfo unlesbar"));
  }
  std::string issuer = rawName(si->issuer_and_serial->issuer);
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    X509* cert = sk_X509_value(certs, i);
    if (ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), si->issuer_and_serial->serial) == 0 &&
        rawName(X509_get_issuer_name(cert)) == issuer) {
      X509_up_ref(cert);
      return X509Ptr(cert, X509_free);
    }
  }
  return fail("Zertifikat des Unterzeichners fehlt in der Signatur");
}

core::Result<X509Ptr> authenticodeSigner(const std::string& path) {
  auto f = lesendOeffnen(path);
  if (!f) return fail(wrap(f.error(), "keine Windows-Programmdatei"));
  auto groesse = dateiGroesse(f->get());
  if (!groesse) return fail(wrap(groesse.error(), "keine Windows-Programmdatei"));
  uint64_t file_size = *groesse;
  auto dir = readSecurityDirectory(f->get(), file_size);
  if (!dir) return fail(wrap(dir.error(), "keine Windows-Programmdatei"));
  if (dir->size < 8) return fail("Programm ist nicht signiert");

  // The directory's size is the file's claim: read no more than the file holds, whatever it says.
  uint64_t available = dir->offset < file_size ? file_size - dir->offset : 0;
  auto area = leseBereich(f->get(), dir->offset, static_cast<size_t>(std::min<uint64_t>(dir->size, available)));
  if (!area) return fail(wrap(area.error(), "Signaturbereich unlesbar"));
  if (area->size() < 8) return fail("Signaturbereich hat kein PKCS#7");
  uint32_t length = le32(*area, 0);
  if (le16(*area, 6) != kPkcsSignedData || length < 8 || length > dir->size) {
    return fail("Signaturbereich hat kein PKCS#7");
  }
  std::string_view pkcs7 = std::string_view(*area).substr(8, length - 8);
  return pkcs7Signer(pkcs7);
}

core::Status checkSignerOrg(const std::string& path, std::string_view expected) {
  if (expected.empty()) {
    return fail("dieser Build kennt keine Signer-Organisation (TLX_SIGNER_ORG) — Windows-Programme werden abgelehnt");
  }
  auto cert = authenticodeSigner(path);
  if (!cert) return fail(cert.error());
  const X509_NAME* subject = X509_get_subject_name(cert->get());
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_organizationName, i)) >= 0;) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) continue;
    bool match = std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)) == expected;
    OPENSSL_free(utf8);
    if (match) return {};
  }
  return fail("signiert von " + core::quote(oneLine(subject)) + " statt " + core::quote(expected));
}

}  // namespace tlx::updater
