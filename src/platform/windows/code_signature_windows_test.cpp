// WinVerifyTrust under Wine: what Wine checks faithfully is whether a signature is there and
// whether its digest matches the file. Wine accepts a signature from an untrusted root, so the
// self-signed fixture passes here where Windows would refuse it.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/code_signature.h"

namespace tlx::platform {
namespace {

// testdata/signed.exe: a minimal PE signed by osslsigncode (sha256) with a self-signed RSA certificate
// whose subject is "CN=telvarinox test signer, O=Telvarinox Test Code Signing Org";
// testdata/unsigned.exe is the same image before signing.
const std::string kTestdata = TLX_PLATFORM_TESTDATA;

std::string lesen(const std::string& pfad) {
  std::ifstream in(pfad, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string kopie(const std::string& inhalt, const char* name) {
  char tmp[MAX_PATH];
  std::string pfad = std::string(tmp, ::GetTempPathA(MAX_PATH, tmp)) + name;
  std::ofstream(pfad, std::ios::binary | std::ios::trunc) << inhalt;
  return pfad;
}

TEST(WindowsCodeSignature, NoSignatureAndBadDigestAreRefused) {
  EXPECT_TRUE(CodeSignaturGeprueft());
  std::string signiert = lesen(kTestdata + "/signed.exe");
  ASSERT_GT(signiert.size(), 0x400u);

  auto gut = PruefeCodeSignatur(kTestdata + "/signed.exe");
  EXPECT_TRUE(gut) << gut.error().text();

  auto ohne = PruefeCodeSignatur(kTestdata + "/unsigned.exe");
  ASSERT_FALSE(ohne);
  EXPECT_NE(ohne.error().text().find("unsigned.exe: WinVerifyTrust 0x800B0100"), std::string::npos)
      << ohne.error().text();  // TRUST_E_NOSIGNATURE

  // One byte of code changed after signing.
  std::string veraendert = signiert;
  veraendert[0x400] = static_cast<char>(veraendert[0x400] ^ 0x01);
  std::string pfad = kopie(veraendert, "tlx-bad-digest.exe");
  auto falsch = PruefeCodeSignatur(pfad);
  ::DeleteFileA(pfad.c_str());
  ASSERT_FALSE(falsch);
  EXPECT_NE(falsch.error().text().find("WinVerifyTrust 0x80096010"), std::string::npos)
      << falsch.error().text();  // TRUST_E_BAD_DIGEST

  auto fehlt = PruefeCodeSignatur(kTestdata + "/does-not-exist.exe");
  EXPECT_FALSE(fehlt);
}

TEST(WindowsCodeSignature, ReleaseCheckAsksForTheSignerOnlyAfterWindows) {
  int gefragt = 0;
  auto org = [&](const std::string&) -> core::Status {
    ++gefragt;
    return core::fail("signiert von \"CN=x\" statt \"y\"");
  };
  auto ohne = PruefeReleaseSignatur(kTestdata + "/unsigned.exe", org);
  ASSERT_FALSE(ohne);
  EXPECT_TRUE(ohne.error().text().starts_with("Windows-Signatur der neuen Datei ungueltig: ")) << ohne.error().text();
  EXPECT_EQ(gefragt, 0);

  auto fremd = PruefeReleaseSignatur(kTestdata + "/signed.exe", org);
  ASSERT_FALSE(fremd);
  EXPECT_EQ(fremd.error().text(), "Windows-Signatur der neuen Datei: signiert von \"CN=x\" statt \"y\"");
  EXPECT_EQ(gefragt, 1);

  EXPECT_TRUE(PruefeReleaseSignatur(kTestdata + "/signed.exe", [](const std::string&) { return core::Status(); }));
}

}  // namespace
}  // namespace tlx::platform
