/*
 * Exercises the code that finds, downloads, checks and unpacks the restic binary, with a local
 * HTTP server in place of the release site. The plain tests check the pinned release data and feed
 * the extractors with archives built in memory. The fixture tests pack the sandbox's own restic
 * binary, serve it under the release path and pass the archive's digest as an override, so the way
 * from request to installed file is covered. The server's request count shows whether a call
 * downloaded anything. Where ensureRestic is meant to download, PATH is redirected first, as a
 * restic found there would be returned without a request.
 */
#include "modules/backup/provision.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/file.h"
#include "core/strings.h"
#include "support/http_test_server.h"
#include "support/restic_peer.h"

using namespace tlx;
using namespace tlx::modules::backup;
using namespace std::chrono_literals;
using testsupport::Reply;
using testsupport::ResticSandbox;
using testsupport::ScopedEnv;
using testsupport::TestServer;

namespace {

namespace fs = std::filesystem;

// EVP_Digest hashes in one call and sets len to the bytes it filled, 32 for SHA-256. The result is
// 64 lower-case hex digits, the form in which the pinned digests are written.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return core::hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// An archive written with libarchive: a ZIP of the given entries, or bzip2 of the first one's bytes.
std::string make_archive(const std::vector<std::pair<std::string, std::string>>& entries, bool zip) {
  std::string out;
  // The memory writer cannot grow its buffer, so 256 MiB is the upper limit for a finished
  // archive, including one that holds the whole restic binary.
  std::vector<char> buf(256 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    // The raw format stores bare bytes without a name and takes a single entry, so a bzip2 archive
    // must be requested with a one-element list.
    archive_write_add_filter_bzip2(a);
    archive_write_set_format_raw(a);
  }
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor and writes the ZIP's central directory. Until then used is not
  // the final length, so the result may be cut from buf only afterwards.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Both paths must equal what resticArchiveURL builds for the pinned release, as the server's
// replies are registered under them.
const std::string kBz2Path = "/restic/restic/releases/download/v0.18.1/restic_0.18.1_linux_amd64.bz2";
const std::string kZipPath = "/restic/restic/releases/download/v0.18.1/restic_0.18.1_windows_amd64.zip";

// Prepares options for a Linux download from the local server into the sandbox. A test that serves
// other bytes must replace sha256_override as well, or the digest check stops it first.
class Provision : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the bodies can rely on exe and
    // bz2 being filled.
    if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
    exe = core::read_file(ResticSandbox::binary()).value();
    bz2 = make_archive({{"restic", exe}}, false);
    opts.base_url = server.url("");
    opts.cache_dir = sb.path("bin");
    opts.os = "linux";
    opts.arch = "amd64";
    // The digest covers the archive, not the executable in it. This archive was compressed here,
    // so the digest pinned for the published one could not be used.
    opts.sha256_override = sha256(bz2);
    fs::create_directories(opts.cache_dir);
  }
  // Counts what reached the server, which is how the tests tell a reused binary from a new
  // download.
  size_t requests() const { return server.received().size(); }

  ResticSandbox sb;
  TestServer server;
  ProvisionOptions opts;
  std::string exe, bz2;
};

}  // namespace

TEST(ResticRelease, PinnedArchives) {
  auto linux = resticArchive("linux", "amd64");
  ASSERT_TRUE(linux);
  EXPECT_EQ(linux->sha256, "680838f19d67151adba227e1570cdd8af12c19cf1735783ed1ba928bc41f363d");
  // The base URL ends in a slash here, and the expected address still has only one slash after the
  // host.
  EXPECT_EQ(resticArchiveURL("https://github.com/", *linux),
            "https://github.com/restic/restic/releases/download/v0.18.1/restic_0.18.1_linux_amd64.bz2");
  auto win = resticArchive("windows", "amd64");
  ASSERT_TRUE(win);
  EXPECT_TRUE(win->zip);
  EXPECT_EQ(win->sha256, "0c1a713440578cb400d2e76208feb24f1b339426b075a21f73b6b2132692515d");
  EXPECT_FALSE(resticArchive("linux", "arm64")) << "no digest confirmed for it";
}

// An entry is chosen by its base name, after either kind of slash, and the first match wins: in
// the first case README.md is passed over, restic.exe yields EXE1 and other.exe is not used. The
// suffix is case-sensitive and must end the name, so RESTIC.EXE and restic.exe.txt are both
// refused.
TEST(ResticRelease, ZipEntries) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;  // content, or the error text
    bool ok;
  } cases[] = {
      {{{"README.md", "r"}, {"restic_0.18.1/restic.exe", "EXE1"}, {"other.exe", "EXE2"}}, "EXE1", true},
      {{{"dir\\sub\\restic.exe", "EXE3"}}, "EXE3", true},
      {{{"RESTIC.EXE", "x"}, {"restic.exe.txt", "y"}}, "zip enthielt keine .exe-Datei", false},
      {{}, "zip enthielt keine .exe-Datei", false},
  };
  for (const auto& c : cases) {
    auto got = extractResticFromZip(make_archive(c.entries, true));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  // Only the prefix is compared, since the rest of the text comes from the platform's own
  // extractor.
  EXPECT_TRUE(extractResticFromZip("<html>not found</html>").error().text().starts_with("read zip: "));
  EXPECT_TRUE(extractResticFromBz2("<html>not found</html>").error().text().starts_with("read bz2: "));
}

TEST_F(Provision, DownloadsVerifiesAndRunsOnce) {
  server.on(kBz2Path, Reply{200, {}, bz2});
  // Hides a restic installed on the machine, which ensureRestic would otherwise return instead of
  // downloading.
  ScopedEnv env{{"PATH", sb.path("empty-path")}};
  auto path = ensureRestic(core::Context::background(), "restic", opts);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, opts.cache_dir + "/restic");
  EXPECT_EQ(core::file_mode(*path).value_or(0), 0755u);
  EXPECT_EQ(core::read_file(*path).value_or(""), exe);
  // Running the file proves more than equal bytes: the installed copy must also be executable at
  // its final place.
  core::ProcessSpec spec;
  spec.argv = {*path, "version"};
  auto r = core::run_process(core::Context::background(), spec);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->out.starts_with("restic ")) << r->out;

  EXPECT_EQ(ensureRestic(core::Context::background(), "restic", opts).value_or(""), *path);
  EXPECT_EQ(requests(), 1u) << "the installed copy is used afterwards";
  // A leftover temporary file from the download would show up here as a second name.
  for (const auto& e : fs::directory_iterator(opts.cache_dir)) EXPECT_EQ(e.path().filename(), "restic");
}

// The os option selects the ZIP path and the ZIP extractor on whatever system the test runs. The
// payload is the sandbox's own binary under an .exe name, so its bytes are compared and it is not
// started.
TEST_F(Provision, ZipForWindows) {
  std::string zip = make_archive({{"LICENSE", "l"}, {"restic_0.18.1_windows_amd64.exe", exe}}, true);
  server.on(kZipPath, Reply{200, {}, zip});
  opts.os = "windows";
  opts.sha256_override = sha256(zip);
  std::string dest = opts.cache_dir + "/restic.exe";
  ASSERT_TRUE(downloadRestic(core::Context::background(), dest, opts));
  EXPECT_EQ(core::read_file(dest).value_or(""), exe);
}

// Each case must fail with its own error and leave the cache folder empty. The last case carries a
// digest that matches its useless bytes, so it passes the digest check and fails in the extractor;
// the tampered one, a good archive plus one byte, already stops at the digest.
TEST_F(Provision, BadDownloadsWriteNothing) {
  std::string dest = opts.cache_dir + "/restic";
  std::string url = server.url(kBz2Path);
  std::string not_bz2 = "MZ this is no bzip2";
  struct Case {
    const char* name;
    Reply reply;
    std::string digest;  // empty: the good archive's
    std::string want_prefix;
  } cases[] = {
      {"tampered", Reply{200, {}, bz2 + "x"}, "", "download: SHA-256 "},
      {"html page", Reply{200, {{"Content-Type", "text/html"}}, "<html>rate limited</html>"}, "", "download: SHA-256 "},
      {"truncated", Reply{200, {}, bz2, 0ms, bz2.size() / 2}, "", "download: GET " + url + ": "},
      {"not found", Reply{404, {}, "nope"}, "", "download: HTTP 404 von " + url},
      {"digest matches, not bzip2", Reply{200, {}, not_bz2}, sha256(not_bz2), "read bz2: "},
  };
  // Kept aside because the loop overwrites the option, and its last case leaves the digest of the
  // non-bzip2 bytes there.
  std::string good = opts.sha256_override;
  for (const auto& c : cases) {
    server.on(kBz2Path, c.reply);
    opts.sha256_override = c.digest.empty() ? good : c.digest;
    auto st = downloadRestic(core::Context::background(), dest, opts);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix)) << c.name << ": " << st.error().text();
    EXPECT_TRUE(fs::is_empty(opts.cache_dir)) << c.name;
  }
  // The digest error names both digests, so that a mirror's mistake can be found.
  server.on(kBz2Path, Reply{200, {}, "<html/>"});
  opts.sha256_override = good;
  auto st = downloadRestic(core::Context::background(), dest, opts);
  EXPECT_NE(st.error().text().find(good), std::string::npos);
  EXPECT_NE(st.error().text().find(sha256("<html/>")), std::string::npos);

  // With PATH hidden, ensureRestic has to download too, and it must put its own prefix before the
  // unchanged download error.
  ScopedEnv env{{"PATH", sb.path("empty-path")}};
  auto ensured = ensureRestic(core::Context::background(), "restic", opts);
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().text().starts_with("restic auto-install fehlgeschlagen: download: SHA-256 "));

  // A server that never answers: the time limit ends the download (a server of its own, as
  // the stalled answer holds its only thread).
  TestServer stalling;
  stalling.on(kBz2Path, Reply{200, {}, bz2, 60s});
  opts.base_url = stalling.url("");
  // One second against a reply delayed by 60, so the call can only end through the time limit.
  opts.timeout = 1s;
  auto stalled = downloadRestic(core::Context::background(), dest, opts);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().text().starts_with("download: GET " + stalling.url(kBz2Path) + ": "))
      << stalled.error().text();
  // The kind must survive the added text, so that callers can tell a timeout from other failures
  // without reading the message.
  EXPECT_TRUE(core::is(stalled.error(), core::ErrorKind::timeout));
  EXPECT_TRUE(fs::is_empty(opts.cache_dir));
}

// Covers the order of lookup: an existing configured file first, then PATH, and a download last.
// PATH stays as it is here, so both the bare name and a configured path that does not exist end at
// the sandbox's binary.
TEST_F(Provision, ConfiguredAndPathWinWithoutDownload) {
  server.on(kBz2Path, Reply{200, {}, bz2});
  std::string own = sb.path("own-restic");
  ASSERT_TRUE(core::write_file(own, "#!/bin/sh\n", 0755));
  EXPECT_EQ(ensureRestic(core::Context::background(), own, opts).value_or(""), own);
  EXPECT_EQ(ensureRestic(core::Context::background(), "restic", opts).value_or(""), ResticSandbox::binary());
  EXPECT_EQ(ensureRestic(core::Context::background(), sb.path("missing"), opts).value_or(""), ResticSandbox::binary());
  EXPECT_EQ(requests(), 0u);
}

TEST_F(Provision, ConcurrentCallersDownloadOnce) {
  // The 300 ms delay keeps the first download open while the other threads arrive. With an instant
  // reply they might simply find the finished file.
  server.on(kBz2Path, Reply{200, {}, bz2, 300ms});
  ScopedEnv env{{"PATH", sb.path("empty-path")}};
  // Sized before the threads start, so that each thread writes its own element and no lock is
  // needed. The elements are read only after the joins.
  std::vector<std::string> got(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = ensureRestic(core::Context::background(), "restic", opts).value_or(""); });
  for (auto& t : threads) t.join();
  // A failed call was stored as an empty string and therefore fails this comparison.
  for (const auto& g : got) EXPECT_EQ(g, opts.cache_dir + "/restic");
  EXPECT_EQ(requests(), 1u);
}
