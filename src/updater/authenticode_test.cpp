#include "updater/authenticode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/file.h"
#include "core/process.h"

namespace tlx::updater {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kOrg = "Example Code Signing Org GmbH";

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
};

constexpr size_t kImageSize = 1024;

// A PE image with one section of code, as much as a signing tool needs.
std::string makePE(const PeSpec& spec) {
  const size_t pe_off = 0x80;
  const uint16_t opt_size = spec.pe32plus ? 240 : 224;
  std::string b(kImageSize, '\0');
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

class Authenticode : public ::testing::Test {
 protected:
  std::string dir = std::filesystem::temp_directory_path() / ("tlx-pe-" + std::to_string(::getpid()));
  Signer right{"Agent Release", kOrg, 7};
  std::string content = "authenticode content";

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string write(const std::string& name, const std::string& data) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(core::write_file(path, data, 0644));
    return path;
  }
};

TEST_F(Authenticode, SignerOrganisationOfPE32AndPE32Plus) {
  Signer wrong{"Agent Release", "Someone Else Ltd", 8};
  Signer no_org{"Agent Release", "", 9};
  struct Case {
    const char* name;
    bool pe32plus;
    const Signer& signer;
    const char* want;  // nullptr: the organisation matches
  } cases[] = {
      {"PE32+, right O", true, right, nullptr},
      {"PE32, right O", false, right, nullptr},
      {"wrong O", true, wrong, "signiert von \"O=Someone Else Ltd,CN=Agent Release\" statt \"" },
      {"no O", false, no_org, "signiert von \"CN=Agent Release\" statt"},
  };
  for (const auto& c : cases) {
    std::string path = write("a.exe", makePE({.pe32plus = c.pe32plus, .pkcs7 = c.signer.sign(content)}));
    auto signer = authenticodeSigner(path);
    ASSERT_TRUE(signer.has_value()) << c.name << ": " << signer.error().text();
    EXPECT_EQ(X509_cmp(signer->get(), c.signer.cert.get()), 0) << c.name;
    auto st = checkSignerOrg(path, kOrg);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_THAT(st.error().text(), StartsWith(c.want)) << c.name;
      EXPECT_THAT(st.error().text(), HasSubstr("statt \"" + kOrg + "\"")) << c.name;
    }
  }
  std::string path = write("a.exe", makePE({.pkcs7 = right.sign(content)}));
  EXPECT_FALSE(checkSignerOrg(path, kOrg.substr(1)).has_value()) << "compared as a whole, not as a part";
  EXPECT_THAT(checkSignerOrg(path, "").error().text(), HasSubstr("keine Signer-Organisation"));
}

TEST_F(Authenticode, DamagedOrForeignFilesAreRefusedWithoutReadingBeyondThem) {
  std::string sig = right.sign(content);
  std::string full = makePE({.pkcs7 = sig});
  Signer other{"Someone", kOrg, 99};
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"not a PE file", "#!/bin/sh\necho telvarinox-agent 1.0\n", "keine Windows-Programmdatei: keine MZ-Kennung"},
      {"empty file", "", "keine Windows-Programmdatei"},
      {"PE header past the end", full.substr(0, 0x90), "keine Windows-Programmdatei: PE-Kopf liegt hinter dem Dateiende"},
      {"optional header cut", full.substr(0, 0x80 + 24 + 50), "keine Windows-Programmdatei: optionaler Kopf abgeschnitten"},
      {"no security directory", makePE({}), "Programm ist nicht signiert"},
      {"security directory under 8 bytes", makePE({.pkcs7 = sig, .size = 7}), "Programm ist nicht signiert"},
      {"offset past the end", makePE({.pkcs7 = sig, .offset = 0xFFFFFF00u}), "Signaturbereich hat kein PKCS#7"},
      {"size that overflows the offset", makePE({.pkcs7 = sig, .offset = 0xFFFFFFF8u, .size = 0x10}),
       "Signaturbereich hat kein PKCS#7"},
      {"entry longer than the directory", makePE({.pkcs7 = sig, .size = 16}), "Signaturbereich hat kein PKCS#7"},
      {"not PKCS#7", makePE({.pkcs7 = sig, .cert_type = 1}), "Signaturbereich hat kein PKCS#7"},
      {"truncated security directory", makePE({.pkcs7 = sig, .cut_at = kImageSize + 8 + sig.size() / 2}), "PKCS#7 unlesbar: "},
      {"garbage instead of DER", makePE({.pkcs7 = std::string(40, '\x30')}), "PKCS#7 unlesbar: "},
      {"signer's certificate missing", makePE({.pkcs7 = right.sign(content, other.cert.get())}),
       "Zertifikat des Unterzeichners fehlt in der Signatur"},
  };
  for (const auto& c : cases) {
    std::string path = write("b.exe", c.data);
    auto signer = authenticodeSigner(path);
    ASSERT_FALSE(signer.has_value()) << c.name;
    EXPECT_THAT(signer.error().text(), HasSubstr(c.want)) << c.name;
    auto st = checkSignerOrg(path, kOrg);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().text(), signer.error().text()) << c.name;
  }
  EXPECT_TRUE(core::is(authenticodeSigner(dir + "/missing.exe").error(), core::ErrorKind::not_found));
}

TEST_F(Authenticode, ADirectoryThatClaimsFourGigabytesIsReadOnlyAsFarAsTheFileGoes) {
  std::string path = write("c.exe", makePE({.pkcs7 = right.sign(content), .size = 0xFFFFFFFFu}));
  auto signer = authenticodeSigner(path);
  ASSERT_TRUE(signer.has_value()) << signer.error().text();
  EXPECT_TRUE(checkSignerOrg(path, kOrg).has_value());
}

// A signature as a real signing tool writes it (SpcIndirectDataContent, authenticated
// attributes, a page-hash-free Authenticode digest), not only what OpenSSL's PKCS#7 API makes.
TEST_F(Authenticode, SignedByOsslsigncode) {
  if (core::find_in_path("osslsigncode").empty()) GTEST_SKIP() << "osslsigncode is not installed (scripts/install-deps.sh)";
  Signer wrong{"Agent Release", "Someone Else Ltd", 8};
  for (bool pe32plus : {true, false}) {
    for (const Signer* signer : {&right, &wrong}) {
      std::string key_pem = dir + "/key.pem", cert_pem = dir + "/cert.pem";
      {
        std::unique_ptr<BIO, decltype(&BIO_free)> k(BIO_new_file(key_pem.c_str(), "w"), BIO_free);
        PEM_write_bio_PrivateKey(k.get(), signer->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::unique_ptr<BIO, decltype(&BIO_free)> c(BIO_new_file(cert_pem.c_str(), "w"), BIO_free);
        PEM_write_bio_X509(c.get(), signer->cert.get());
      }
      std::string in = write("in.exe", makePE({.pe32plus = pe32plus})), out = dir + "/out.exe";
      ::unlink(out.c_str());
      core::ProcessSpec spec;
      spec.argv = {"osslsigncode", "sign", "-certs", cert_pem, "-key", key_pem, "-in", in, "-out", out};
      auto res = core::run_process(core::Context(), spec);
      ASSERT_TRUE(res.has_value()) << res.error().text();
      ASSERT_EQ(res->exit_code, 0) << res->out << res->err;

      auto found = authenticodeSigner(out);
      ASSERT_TRUE(found.has_value()) << found.error().text();
      EXPECT_EQ(X509_cmp(found->get(), signer->cert.get()), 0);
      EXPECT_EQ(checkSignerOrg(out, kOrg).has_value(), signer == &right) << "PE32+ " << pe32plus;
    }
  }
}

}  // namespace
}  // namespace tlx::updater
