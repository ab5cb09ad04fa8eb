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
#include "updater/pe_image_test.h"

namespace tlx::updater {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testpe;
constexpr size_t kImageSize = 1024;

const std::string kOrg = "Example Code Signing Org GmbH";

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
