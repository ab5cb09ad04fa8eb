#include "updater/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/file.h"
#include "core/strings.h"
#include "support/http_test_server.h"
#include "updater/signing_key_test.h"

namespace tlx::updater {
namespace {

using ::testing::HasSubstr;
using testsupport::Reply;
using testsupport::TestServer;
using namespace testkeys;

Reply body(std::string text) {
  Reply r;
  r.body = std::move(text);
  return r;
}
Reply status(int code) {
  Reply r;
  r.status = code;
  return r;
}
Reply redirect(const std::string& to) {
  Reply r;
  r.status = 302;
  r.headers = {{"Location", to}};
  return r;
}

const std::string kAgentKey = plattformSchluessel(false);
const std::string kDigest(64, 'a');

std::string manifestText(const std::string& produkt = "telvarinox-agent", const std::string& built = "2026-11-01T00:00:00Z",
                         const std::string& checksums = "") {
  std::string sums = checksums.empty() ? "{\"" + kAgentKey + "\":\"" + kDigest + "\"}" : checksums;
  return "{\"produkt\":\"" + produkt + "\",\"version\":\"1.0.0.400\",\"commit\":\"abc\",\"builtAt\":\"" + built +
         "\",\"checksums\":" + sums + "}";
}

TEST(Freigabe, TamperedManifestsAndSignaturesAreRefused) {
  SigningKey release, second, stranger;
  std::vector<std::string> keys{"not a key", release.pub(), second.pub()};
  std::string good = manifestText();
  std::string good_sig = release.sign(good);
  std::string flipped_manifest = good;
  flipped_manifest[10] ^= 0x01;
  std::string flipped_sig_raw = release.sign_raw(good);
  flipped_sig_raw[5] ^= 0x01;
  std::string unpadded = base64(release.sign_raw(good));
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.erase(unpadded.find('='));
  std::string spaced = base64(release.sign_raw(good));
  spaced.insert(20, " ");
  std::string reformatted = manifestText() + "\n";

  const char* kBadSig = "Signatur von version.json ungueltig";
  const char* kNoEd25519 = "version.json.sig ist keine ed25519-Signatur";
  struct Case {
    const char* name;
    std::string manifest, sig;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"good, trailing newline on the signature", good, good_sig, nullptr},
      {"signed by the second key", good, second.sign(good), nullptr},
      {"one flipped byte in the manifest", flipped_manifest, good_sig, kBadSig},
      {"one flipped byte in the signature", good, base64(flipped_sig_raw), kBadSig},
      {"manifest differs only in white space", reformatted, good_sig, kBadSig},
      {"signature by an unknown key", good, stranger.sign(good), kBadSig},
      {"base64 without padding", good, unpadded, kNoEd25519},
      {"base64 with white space inside", good, spaced, kNoEd25519},
      {"signature of 63 bytes", good, base64(release.sign_raw(good).substr(0, 63)), kNoEd25519},
      {"empty signature", good, "", kNoEd25519},
      {"another product", manifestText("telvarinox-agent-tray"), release.sign(manifestText("telvarinox-agent-tray")),
       "signiertes Manifest ist keine Agent-Freigabe (produkt \"telvarinox-agent-tray\" statt \"telvarinox-agent\")"},
      {"empty checksums", manifestText("telvarinox-agent", "2026-11-01T00:00:00Z", "{}"),
       release.sign(manifestText("telvarinox-agent", "2026-11-01T00:00:00Z", "{}")),
       "Freigabe ohne Version oder Pruefsummen"},
      {"checksums not an object", manifestText("telvarinox-agent", "2026-11-01T00:00:00Z", "[]"),
       release.sign(manifestText("telvarinox-agent", "2026-11-01T00:00:00Z", "[]")), "version.json unlesbar"},
      {"builtAt not RFC 3339", manifestText("telvarinox-agent", "01.11.2026"),
       release.sign(manifestText("telvarinox-agent", "01.11.2026")),
       "version.json: builtAt \"01.11.2026\" ist keine RFC-3339-Zeit"},
      {"signed text that is no JSON", "{\"produkt\":", release.sign("{\"produkt\":"), "version.json unlesbar: "},
  };
  for (const auto& c : cases) {
    auto f = freigabeLesen(c.manifest, c.sig, keys);
    if (c.want == nullptr) {
      ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().text();
      EXPECT_EQ(f->Version, "1.0.0.400") << c.name;
      EXPECT_EQ(f->Checksums.at(kAgentKey), kDigest) << c.name;
    } else {
      ASSERT_FALSE(f.has_value()) << c.name;
      EXPECT_THAT(f.error().text(), HasSubstr(c.want)) << c.name;
    }
  }
}

TEST(Freigabe, BuildWithoutReleaseKeysRefusesEveryManifest) {
  SigningKey release;
  std::string m = manifestText();
  auto f = freigabeLesen(m, release.sign(m), {});
  ASSERT_FALSE(f.has_value());
  EXPECT_THAT(f.error().text(), HasSubstr("keinen Release-Schluessel"));
}

TEST(Freigabe, FixtureKeyIsTheTestKeyOfThisBuild) {
  std::unique_ptr<FILE, decltype(&fclose)> pem(fopen(TLX_UPDATER_TESTDATA "/release-test-key.pem", "r"), fclose);
  ASSERT_TRUE(pem);
  SigningKey fixture;
  fixture.key.reset(PEM_read_PrivateKey(pem.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(fixture.key);
  EXPECT_EQ(fixture.pub(), TLX_TEST_RELEASE_KEY);
  if (releaseKeys().empty()) GTEST_SKIP() << "this build trusts no release key";
  std::string m = manifestText();
  EXPECT_TRUE(freigabeLesen(m, fixture.sign(m)).has_value());
}

TEST(Freigabe, NoDowngradeAgainstTheRunningBuild) {
  Freigabe f{.Version = "1.0.0.400", .BuiltAt = "2026-10-26T01:56:42Z"};
  const std::string running = "2026-10-26T01:56:43Z";
  auto st = nichtAelterAlsLaufend(f, running);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "signierte Freigabe (1.0.0.400, gebaut 2026-10-26T01:56:42Z) ist aelter als der laufende Agent (gebaut "
            "2026-10-26T01:56:43Z) -- kein Rueckschritt");
  EXPECT_TRUE(nichtAelterAlsLaufend(f, "unknown").has_value());
  EXPECT_TRUE(nichtAelterAlsLaufend(f, "").has_value());
  f.BuiltAt = "2026-10-26T02:56:43+01:00";  // the same instant
  EXPECT_TRUE(nichtAelterAlsLaufend(f, running).has_value());
  f.BuiltAt = "";
  EXPECT_TRUE(nichtAelterAlsLaufend(f, running).has_value());
}

TEST(Freigabe, DigestsAreMatchedAgainstWhatACommandNamed) {
  const std::string tray_key = plattformSchluessel(true);
  const std::string tray_digest(64, 'b');
  Freigabe f{.Produkt = "telvarinox-agent",
             .Version = "1.0.0.401",
             .BuiltAt = "2026-11-01T00:00:00Z",
             .Checksums = {{kAgentKey, std::string(64, 'A')}, {tray_key, tray_digest}}};
  const std::string running = "2026-10-26T01:56:43Z";

  auto d = freigabeAbgleichen(f, "", "", "", false, running);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->agent, kDigest);
  EXPECT_EQ(d->tray, "");

  d = freigabeAbgleichen(f, "1.0.0.401", std::string(64, 'A'), "", true, running);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->tray, tray_digest);

  struct Case {
    const char* name;
    std::string version, checksum, tray_checksum;
    const char* want;
  } cases[] = {
      {"another version", "1.0.0.400", "", "", "Update nennt Version \"1.0.0.400\", die signierte Freigabe \"1.0.0.401\""},
      {"another checksum", "", std::string(64, 'c'), "", "Pruefsumme aus Befehl/API weicht von der signierten Freigabe ab"},
      {"another tray checksum", "", "", std::string(64, 'c'),
       "Pruefsumme der Tray-Datei aus Befehl/API weicht von der signierten Freigabe ab"},
  };
  for (const auto& c : cases) {
    auto r = freigabeAbgleichen(f, c.version, c.checksum, c.tray_checksum, true, running);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }

  f.Checksums.erase(tray_key);
  EXPECT_TRUE(freigabeAbgleichen(f, "", "", std::string(64, 'c'), true, running).has_value())
      << "a tray checksum is ignored when the manifest names no tray file";
  f.Checksums = {{"windows-amd64-other", kDigest}};
  auto missing = freigabeAbgleichen(f, "", "", "", false, running);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "signierte Freigabe nennt kein Programm fuer " + kAgentKey);
  f.Checksums = {{kAgentKey, "sha256:" + kDigest.substr(1)}};
  missing = freigabeAbgleichen(f, "", "", "", false, running);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().text(), HasSubstr("ist kein SHA-256-Wert"));
  f.BuiltAt = "2026-10-26T01:56:42Z";
  f.Checksums = {{kAgentKey, kDigest}};
  EXPECT_THAT(freigabeAbgleichen(f, "", "", "", false, running).error().text(), HasSubstr("kein Rueckschritt"));
}

TEST(Freigabe, FileDigestCheck) {
  std::string path = std::filesystem::temp_directory_path() / ("tlx-sha-" + std::to_string(::getpid()));
  ASSERT_TRUE(core::write_file(path, "abc", 0600));
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(verifySHA256(path, abc).has_value());
  EXPECT_TRUE(verifySHA256(path, "sha256:" + core::to_upper(abc)).has_value());
  auto wrong = verifySHA256(path, kDigest);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "checksum mismatch: expected=" + kDigest + " got=" + abc);
  EXPECT_EQ(verifySHA256(path, "").error().text(), "kein expected checksum");
  ::unlink(path.c_str());
  EXPECT_TRUE(core::is(verifySHA256(path, abc).error(), core::ErrorKind::not_found));
}

TEST(DownloadArea, BaseOfTheConfiguredServer) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"wss://h/", "https://h/downloads/agent/"},
      {"ws://h:8080", "http://h:8080/downloads/agent/"},
      {" https://h/base/// ", "https://h/base/downloads/agent/"},
      {"wss://h/base#frag", "https://h/base/downloads/agent/"},
  };
  for (const auto& c : cases) {
    auto b = downloadBasis(c.server);
    ASSERT_TRUE(b.has_value()) << c.server;
    EXPECT_EQ(*b, c.want) << c.server;
  }
  EXPECT_EQ(downloadBasis("nonsense").error().text(), "konfigurierte server-url \"nonsense\" ist unbrauchbar");
}

TEST(DownloadArea, OnlyUrlsInsideTheAreaOfTheConfiguredServer) {
  struct Case {
    const char* server;
    const char* url;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"wss://h/", "https://h:443/downloads/agent/a.exe", nullptr},
      {"wss://h/", "https://H/downloads/agent/a.exe", nullptr},
      {"wss://h/", " https://h/downloads/agent/a.exe ", nullptr},
      {"wss://h/base", "https://h/base/downloads/agent/sub/a.exe", nullptr},
      {"ws://h", "http://h/downloads/agent/a.exe", nullptr},
      {"https://[::1]:8443", "https://[::1]:8443/downloads/agent/a.exe", nullptr},
      {"wss://h/", "", "leere download-url"},
      {"wss://h/", "::not a url", "download-url nicht parsebar: "},
      {"", "https://h/downloads/agent/a.exe", "konfigurierte server-url \"\" ist unbrauchbar — update abgelehnt"},
      {"wss://h/", "https://user:pass@h/downloads/agent/a.exe", "download-url mit userinfo (user:pass@host) nicht erlaubt"},
      {"wss://h/", "https://user@h/downloads/agent/a.exe", "download-url mit userinfo"},
      {"https://h", "http://h/downloads/agent/a.exe",
       "download-url-schema \"http\" nicht erlaubt (https erforderlich; konfigurierter server nutzt \"https\")"},
      {"wss://h/", "ftp://h/downloads/agent/a.exe", "download-url-schema \"ftp\" nicht erlaubt"},
      {"wss://h/", "file:///downloads/agent/a.exe", "download-url-schema \"file\""},
      {"wss://h/", "https://h:8443/downloads/agent/a.exe",
       "download-host \"h:8443\" entspricht nicht dem konfigurierten server-host \"h\" — update abgelehnt"},
      {"wss://h/", "https://evil/downloads/agent/a.exe", "download-host \"evil\""},
      {"wss://h/", "https://h/downloads/agent/", "download-pfad \"/downloads/agent/\" liegt nicht im Download-Bereich "
                                                 "/downloads/agent/ des Servers — update abgelehnt"},
      {"wss://h/", "https://h/downloads/agent/../x", "liegt nicht im Download-Bereich"},
      {"wss://h/", "https://h/downloads/agent/a/../../x", "liegt nicht im Download-Bereich"},
      {"wss://h/", "https://h/x/downloads/a.exe", "liegt nicht im Download-Bereich"},
      {"wss://h/", "https://h/downloads/agentx/a.exe", "liegt nicht im Download-Bereich"},
      {"wss://h/", "https://h/downloads%2Fagent%2Fa.exe", "liegt nicht im Download-Bereich"},
      {"wss://h/", "https://h/x%2F..%2Fdownloads/agent/a.exe", "liegt nicht im Download-Bereich"},
      {"wss://h/", "https://h/downloads/agent/a%5C..%5C..%5Cx.exe", "liegt nicht im Download-Bereich"},
      {"wss://h/", "https://h/downloads/agent/a%zz.exe", "download-url nicht parsebar"},
  };
  for (const auto& c : cases) {
    auto st = validateDownloadURL(c.server, c.url);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.server << " " << c.url << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.server << " " << c.url;
      EXPECT_THAT(st.error().text(), HasSubstr(c.want)) << c.server << " " << c.url;
    }
  }
}

// The trust layer against a real HTTP server on loopback; the configured server is http, so
// plain-HTTP downloads from it are allowed.
class Quelle : public ::testing::Test {
 protected:
  TestServer server;
  SigningKey release;
  std::string manifest = manifestText();
  Freigabequelle quelle{server.url(""), "2026-10-26T01:56:43Z", {release.pub()}};
  core::Context ctx;

  void SetUp() override {
    server.on("/downloads/agent/version.json", body(manifest));
    server.on("/downloads/agent/version.json.sig", body(release.sign(manifest)));
  }
};

TEST_F(Quelle, SignedManifestFromTheDownloadArea) {
  auto d = quelle.freigabeFuer(ctx, "1.0.0.400", core::to_upper(kDigest), "", false);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->agent, kDigest);
}

TEST_F(Quelle, MissingSignatureOrAnotherVersionIsRefused) {
  server.on("/downloads/agent/version.json.sig", status(404));
  auto d = quelle.freigabeFuer(ctx, "", "", "", false);
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().text(), HasSubstr("signierte Freigabe: keine Signatur zur Freigabe (Release unsigniert?): "));
  EXPECT_THAT(d.error().text(), HasSubstr("version.json.sig: http 404"));

  server.on("/downloads/agent/version.json.sig", body(release.sign(manifest)));
  d = quelle.freigabeFuer(ctx, "1.0.0.399", "", "", false);
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().text(), HasSubstr("Update nennt Version"));
}

TEST_F(Quelle, SmallFetchesAreBounded) {
  std::string exact(kManifestLimit, 'x');
  server.on("/downloads/agent/exact", body(exact));
  server.on("/downloads/agent/over", body(exact + "x"));
  auto got = quelle.kleinHolen(ctx, server.url("/downloads/agent/exact"), kManifestLimit);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->size(), kManifestLimit);
  auto over = quelle.kleinHolen(ctx, server.url("/downloads/agent/over"), kManifestLimit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), server.url("/downloads/agent/over") + ": groesser als 1048576 Byte");
  auto outside = quelle.kleinHolen(ctx, server.url("/other/version.json"), kManifestLimit);
  ASSERT_FALSE(outside.has_value());
  EXPECT_THAT(outside.error().text(), HasSubstr("liegt nicht im Download-Bereich"));
  EXPECT_TRUE(server.targets().size() == 2) << "nothing is requested outside the area";
}

TEST_F(Quelle, RedirectsStayInTheAreaAndAreFewerThanFive) {
  server.on("/downloads/agent/leave", redirect(server.url("/elsewhere/a.exe")));
  server.on("/downloads/agent/r1", redirect(server.url("/downloads/agent/r2")));
  server.on("/downloads/agent/r2", redirect(server.url("/downloads/agent/r3")));
  server.on("/downloads/agent/r3", redirect(server.url("/downloads/agent/r4")));
  server.on("/downloads/agent/r4", redirect(server.url("/downloads/agent/r5")));
  server.on("/downloads/agent/r5", redirect(server.url("/downloads/agent/end")));
  server.on("/downloads/agent/end", body("ok"));

  auto left = quelle.kleinHolen(ctx, server.url("/downloads/agent/leave"), 100);
  ASSERT_FALSE(left.has_value());
  EXPECT_THAT(left.error().text(), HasSubstr("redirect-ziel abgelehnt: download-pfad \"/elsewhere/a.exe\""));

  auto four = quelle.kleinHolen(ctx, server.url("/downloads/agent/r2"), 100);
  ASSERT_TRUE(four.has_value()) << four.error().text();
  EXPECT_EQ(*four, "ok");
  auto five = quelle.kleinHolen(ctx, server.url("/downloads/agent/r1"), 100);
  ASSERT_FALSE(five.has_value());
  EXPECT_THAT(five.error().text(), HasSubstr("zu viele redirects (5)"));

  // The API client checks only the origin, but another host is refused by both.
  auto policy = quelle.httpClient().options().redirect_policy;
  core::RedirectHop hop;
  hop.to_url = "http://127.0.0.2:1/api";
  hop.hop = 1;
  auto st = policy(hop);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), HasSubstr("redirect-ziel abgelehnt: download-host"));
  hop.to_url = server.url("/api/v1/agents/latest-version");
  EXPECT_TRUE(policy(hop).has_value());
}

}  // namespace
}  // namespace tlx::updater
