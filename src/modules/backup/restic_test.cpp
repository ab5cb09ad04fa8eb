#include "modules/backup/restic.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/file.h"

using namespace tlx;
using namespace tlx::modules::backup;

namespace {

RepoConfig repo(const std::string& type, core::json cfg) {
  RepoConfig r;
  r.BackendType = type;
  r.BackendConfig = std::move(cfg);
  r.Password = "pw";
  return r;
}

}  // namespace

// Backends that cannot run here are checked as text; local, sftp, hetzner-sb, rclone and s3's
// scheme run against real peers (backup_test.cpp).
TEST(ResticURL, TextsAndMissingParameters) {
  struct Case {
    std::string type;
    core::json cfg;
    std::string want;  // or the error text
    bool ok;
  } cases[] = {
      {"local", {{"path", ""}}, "local backend: 'path' fehlt", false},
      {"local", {{"path", 5}}, "local backend: 'path' fehlt", false},
      {"local", {{"path", "/srv/../etc"}}, "local backend: path \"/srv/../etc\": '..' is not allowed", false},
      {"smb", {{"server", "fs1"}}, "smb backend: server/share erforderlich", false},
#ifndef _WIN32
      {"smb", {{"server", "fs1"}, {"share", "backup"}, {"path", "/clients/a/"}},
       "smb backend: nur unter Windows verfuegbar; unter Linux die Freigabe einhaengen und als Backend \"local\" angeben",
       false},
#endif
      {"s3", {{"endpoint", "https://s3.example.com"}, {"bucket", "b"}}, "s3:s3.example.com/b", true},
      {"s3", {{"endpoint", "x"}}, "s3 backend: endpoint/bucket erforderlich", false},
      {"b2", {{"bucket", "bk"}, {"path", "p"}}, "b2:bk:p", true},
      {"b2", {{"bucket", "bk"}}, "b2:bk", true},
      {"b2", core::json::object(), "b2 backend: bucket erforderlich", false},
      {"rclone", {{"path", "x"}}, "rclone backend: remote erforderlich", false},
      // The default ports: no test may bind 22 or 23.
      {"sftp", {{"host", "h"}, {"user", "u"}, {"path", "/p"}}, "sftp://u@h:22//p", true},
      {"hetzner-sb", {{"host", "h"}, {"user", "u"}, {"path", "backups"}}, "sftp://u@h:23/backups", true},
      {"sftp", {{"host", "h"}, {"user", "u"}, {"path", "/p"}, {"port", "2222"}}, "sftp://u@h:22//p", true},
      {"sftp", {{"host", "::1"}, {"user", "u@x"}, {"path", "a b%/c"}, {"port", 2222}}, "sftp://u%40x@[::1]:2222/a%20b%25/c", true},
      {"sftp", {{"host", "-oProxyCommand=sh"}, {"user", "u"}, {"path", "/p"}},
       "sftp backend: host \"-oProxyCommand=sh\" ist kein Rechnername und keine IP-Adresse", false},
      {"sftp", {{"host", "h/x"}, {"user", "u"}, {"path", "/p"}},
       "sftp backend: host \"h/x\" ist kein Rechnername und keine IP-Adresse", false},
      {"sftp", {{"host", "h"}, {"user", "u"}}, "sftp backend: host/user/path erforderlich", false},
      {"hetzner-sb", {{"host", "h"}}, "hetzner-sb backend: host/user/path erforderlich", false},
      {"ftp", {{"host", "h"}}, "unbekannter backendType: ftp", false},
  };
  for (const auto& c : cases) {
    auto got = resticURL(repo(c.type, c.cfg));
    if (c.ok) {
      ASSERT_TRUE(got) << c.type << " " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.type << " " << c.cfg.dump();
    } else {
      ASSERT_FALSE(got) << c.type << " " << *got;
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  // The UNC folder that Windows gets for an smb share.
  EXPECT_EQ(smbUNC("fs1", "backup", "/clients/a/"), "\\\\fs1\\backup\\clients\\a\\");
  EXPECT_EQ(smbUNC("fs1", "backup", "\\x/y"), "\\\\fs1\\backup\\x\\y");
  EXPECT_EQ(smbUNC("fs1", "backup", ""), "\\\\fs1\\backup");
}

TEST(ResticURL, RedactedForLogs) {
  struct Case {
    const char* repo;
    const char* want;
  } cases[] = {
      {"rest:http://backupuser:RepoHttpPass99@10.0.0.5:8000/", "rest:http://backupuser:***@10.0.0.5:8000/"},
      {"rest:https://u:pa/ss?x#y@h/repo", "rest:https://u:***@h/repo"},
      {"rest:https://u:p@h/a@b", "rest:https://u:***@b"},  // masking too much is fine in a log
      {"rest:http://h:8000/", "rest:http://h:8000/"},
      {"s3:http://minio:9000/bucket", "s3:http://minio:9000/bucket"},
      {"sftp:u@h:/srv/repo", "sftp:u@h:/srv/repo"},
      {"sftp://u@h:23/backups", "sftp://u@h:23/backups"},
      {"/srv/restic", "/srv/restic"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactRepository(c.repo), c.want) << c.repo;
}

// Numbers from restic and the platform never overflow an integer (1e308 was cast unchecked).
TEST(ResticNumbers, ClampedNotOverflowing) {
  struct Case {
    const char* json;
    int64_t integer, count;
  } cases[] = {
      {"1e308", INT64_MAX, INT64_MAX},
      {"-1e308", INT64_MIN, 0},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", INT64_MAX, INT64_MAX},
      {"18446744073709551615", INT64_MAX, INT64_MAX},
      {"9.3e18", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, 0},
      {"-5", -5, 0},
      {"12.9", 12, 12},
      {"-0.5", 0, 0},
      {"\"12\"", 0, 0},
      {"null", 0, 0},
  };
  for (const auto& c : cases) {
    auto v = core::json::parse(c.json);
    EXPECT_EQ(clampedInt(v), c.integer) << c.json;
    EXPECT_EQ(clampedCount(v), c.count) << c.json;
  }

  auto s = summarizeResticBackup(
      R"({"message_type":"summary","files_new":1e308,"files_changed":-3,"data_added":1e308,"snapshot_id":"abcd1234"})");
  EXPECT_EQ(s.FilesNew, INT64_MAX);
  EXPECT_EQ(s.FilesChanged, 0);
  EXPECT_EQ(s.BytesAdded, INT64_MAX);
  EXPECT_TRUE(s.Text.starts_with("Snapshot abcd1234 erstellt: 9223372036854775807 neu, 0 ge\xC3\xA4ndert, 8.00 EB"))
      << s.Text;

  ProgressState p;
  ASSERT_TRUE(p.update(R"({"message_type":"status","percent_done":1e308,"files_done":-1,"bytes_done":1e300,"total_files":2.5})"));
  EXPECT_EQ(core::dump(p.message(1)),
            R"({"bytesDone":9223372036854775807,"filesDone":0,"pct":100.0,"runLogId":1,"totalFiles":2})");
  int64_t id = 0;
  EXPECT_TRUE(readInt(core::json{{"runLogId", 1e300}}, "runLogId", id));
  EXPECT_EQ(id, INT64_MAX);
}

TEST(ResticEnv, CredentialsPerBackend) {
  auto b2 = repo("b2", {{"bucket", "b"}, {"accountId", "acc"}, {"appKey", "key"}});
  EXPECT_EQ(resticEnv("b2:b", b2), (std::map<std::string, std::string>{{"B2_ACCOUNT_ID", "acc"},
                                                                        {"B2_ACCOUNT_KEY", "key"},
                                                                        {"RESTIC_PASSWORD", "pw"},
                                                                        {"RESTIC_REPOSITORY", "b2:b"}}));
  auto s3 = repo("s3", {{"endpoint", "e"}, {"bucket", "b"}, {"accessKey", "ak"}, {"secretKey", ""}, {"region", "eu"}});
  s3.NoEncryption = true;
  EXPECT_EQ(resticEnv("s3:e/b", s3), (std::map<std::string, std::string>{{"AWS_ACCESS_KEY_ID", "ak"},
                                                                          {"AWS_DEFAULT_REGION", "eu"},
                                                                          {"RESTIC_REPOSITORY", "s3:e/b"}}));
  // Other backends add nothing, whatever their parameters are called.
  auto sftp = repo("sftp", {{"accessKey", "ak"}});
  EXPECT_EQ(resticEnv("sftp:x", sftp).size(), 2u);
}

TEST(RepoConfigDecode, TypesAreChecked) {
  RepoConfig r;
  ASSERT_TRUE(from_json(core::json::parse(R"({"repoId":7,"backendType":"local","backendConfig":{"path":"/x"},
      "password":"a\"b\nc","noEncryption":false,"compression":"max","extra":1})"),
                        r));
  EXPECT_EQ(r.RepoId, 7);
  EXPECT_EQ(r.Password, "a\"b\nc");
  for (const char* bad : {R"({"repoId":"7"})", R"({"backendConfig":[1]})", R"({"noEncryption":"yes"})", "[1]"}) {
    RepoConfig x;
    EXPECT_FALSE(from_json(core::json::parse(bad), x)) << bad;
  }
}

TEST(SummarizeBackup, SummaryWarningsAndPlainLines) {
  std::string out =
      R"({"message_type":"status","percent_done":0.5})"
      "\n"
      R"({"message_type":"summary","files_new":3,"files_changed":1,"data_added":1536,"snapshot_id":"abcd1234"})"
      "\n";
  for (int i = 0; i < 25; ++i)
    out += R"({"message_type":"error","error":{"message":"permission denied"},"during":"archival","item":"/f)" +
           std::to_string(i) + "\"}\n";
  for (int i = 0; i < 45; ++i) out += "  plain line " + std::to_string(i) + "  \n";
  out += "{not json\n";
  auto s = summarizeResticBackup(out);
  EXPECT_EQ(s.SnapshotId, "abcd1234");
  EXPECT_EQ(s.FilesNew, 3);
  EXPECT_EQ(s.FilesChanged, 1);
  EXPECT_EQ(s.BytesAdded, 1536);
  EXPECT_TRUE(s.Text.starts_with("Snapshot abcd1234 erstellt: 3 neu, 1 ge\xC3\xA4ndert, 1.50 KB hinzugef\xC3\xBCgt\n\n"
                                 "Warnungen (Dateien \xC3\xBC"
                                 "bersprungen):\n\xE2\x80\xA2 /f0 \xE2\x80\x94 permission denied\n"))
      << s.Text;
  EXPECT_NE(s.Text.find("/f19 "), std::string::npos);
  EXPECT_EQ(s.Text.find("/f20 "), std::string::npos);
  EXPECT_NE(s.Text.find("\nAusgabe:\nplain line 0\n"), std::string::npos);
  EXPECT_NE(s.Text.find("plain line 29\n\xE2\x80\xA6[gek\xC3\xBCrzt]\n"), std::string::npos) << s.Text;
  EXPECT_EQ(s.Text.find("plain line 30"), std::string::npos);

  EXPECT_EQ(summarizeResticBackup("").Text, "Keine Ausgabe");
  auto garbage = summarizeResticBackup("\x01\x02 garbage {\n{\"message_type\":5}\n");
  EXPECT_EQ(garbage.SnapshotId, "");
  EXPECT_EQ(garbage.Text, "\nAusgabe:\n\x01\x02 garbage {\n");

  std::string huge(6000, 'x');
  auto cut = summarizeResticBackup(huge);
  EXPECT_TRUE(cut.Text.ends_with("...[truncated]"));
  EXPECT_EQ(cut.Text.size(), 5000u + 14);
}

TEST(ByteTexts, HumanAndParsed) {
  struct H {
    int64_t n;
    std::string want;
  } human[] = {{0, "0 B"},          {512, "512 B"},         {1023, "1023 B"},        {1024, "1.00 KB"},
               {1536, "1.50 KB"},   {1048576, "1.00 MB"},   {1073741824, "1.00 GB"}, {1LL << 60, "1.00 EB"}};
  for (const auto& h : human) EXPECT_EQ(humanBytes(h.n), h.want) << h.n;

  struct P {
    std::string text;
    int64_t want;
  } parsed[] = {{"3.456 MiB", 3623878}, {"1,5 kb", 1536}, {" 12 ", 12},  {"2 GiB", 2147483648},
                {"1 TB", 1099511627776}, {"x MiB", 0},    {"5 bananas", 5}, {"", 0}, {"1e300 TiB", 0}, {"-4.50 TiB", 0}};
  for (const auto& p : parsed) EXPECT_EQ(parseHumanBytes(p.text), p.want) << p.text;

  auto r = parseResticRestoreSummary("Summary: Restored 12 files/dirs (3.456 MiB) in 0:01");
  EXPECT_EQ(r.Restored, 12);
  EXPECT_EQ(r.Bytes, 3623878);
  EXPECT_EQ(r.Skipped, 0);
  auto s = parseResticRestoreSummary("restored 3 files, Skipped 4 files");
  EXPECT_EQ(s.Restored, 3);
  EXPECT_EQ(s.Skipped, 4);
  EXPECT_EQ(parseResticRestoreSummary("Restored 1 files (-4.50 TiB)").Bytes, 0) << "a size is never negative";
  auto none = parseResticRestoreSummary("restoring <Snapshot> to /x");
  EXPECT_EQ(none.Restored + none.Bytes + none.Skipped, 0);

  EXPECT_EQ(truncateOutput("abc", 3), "abc");
  EXPECT_EQ(truncateOutput("abcd", 3), "abc...[truncated]");
}

TEST(LineReader, ChunksOverlongLinesAndTail) {
  LineReader reader(16);
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };
  reader.feed("one\ntw", sink);
  reader.feed("o\n\nthree", sink);
  reader.feed(std::string(40, 'x'), sink);  // "three" + 40 bytes: over the bound
  reader.feed(std::string(40, 'y') + "\nfour\n", sink);
  reader.feed(std::string(17, 'z') + "\nfive", sink);
  reader.finish(sink);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", LineReader::kOverlongMarker, "four",
                                              LineReader::kOverlongMarker, "five"}));
}

TEST(ResticExitCode, FromProcessResults) {
  core::ProcessResult exit3;
  exit3.exit_code = 3;
  auto st = resticStatus(exit3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 3");
  EXPECT_EQ(resticExitCode(&st.error()), 3);
  core::ProcessResult killed;
  killed.term_signal = 9;
  auto k = resticStatus(killed);
  EXPECT_EQ(k.error().text(), "signal: Killed");
  EXPECT_EQ(resticExitCode(&k.error()), -1);
  core::Error other("start restic: No such file or directory");
  EXPECT_EQ(resticExitCode(&other), -1);
  EXPECT_EQ(resticExitCode(nullptr), 0);
  core::ProcessResult ok;
  ok.exit_code = 0;
  EXPECT_TRUE(resticStatus(ok));
}
