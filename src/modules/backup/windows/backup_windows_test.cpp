// The backup module's Windows half under Wine: repository strings, drives and parents of the
// browser, the ZIP reader of the restic download, and the move of a restore to its drives.
#include <windows.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/env.h"
#include "core/file.h"
#include "core/windows/win32.h"
#include "modules/backup/backup.h"
#include "modules/backup/provision.h"
#include "modules/backup/restore.h"

namespace tlx::modules::backup {
namespace {

namespace fs = std::filesystem;

core::Context bg() { return core::Context::background(); }

class TempDir {
 public:
  TempDir() {
    static int seq = 0;
    path_ = (fs::temp_directory_path() /
             ("tlx-backup-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(seq++)))
                .string();
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return core::join_path(path_, rel); }
  std::string put(const std::string& rel, const std::string& data) const {
    std::string p = at(rel);
    fs::create_directories(u8path(p).parent_path());
    EXPECT_TRUE(core::write_file(p, data, 0644));
    return p;
  }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) { return core::read_file(path).value_or("<missing>"); }

// A ZIP archive as the release host publishes it: deflated (or stored) entries, a central
// directory; corrupt_crc damages the checksum of every entry.
struct ZipEntry {
  std::string name, data;
  bool deflate = true;
};
std::string make_zip(const std::vector<ZipEntry>& entries, bool corrupt_crc = false) {
  auto u16 = [](std::string& s, uint16_t v) { s.push_back(char(v & 0xff)), s.push_back(char(v >> 8)); };
  auto u32 = [&](std::string& s, uint32_t v) { u16(s, uint16_t(v & 0xffff)), u16(s, uint16_t(v >> 16)); };
  std::string out, central;
  for (const auto& e : entries) {
    std::string body = e.data;
    if (e.deflate) {
      z_stream z{};
      deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      body.resize(deflateBound(&z, e.data.size()));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
      z.avail_in = uInt(e.data.size());
      z.next_out = reinterpret_cast<Bytef*>(body.data());
      z.avail_out = uInt(body.size());
      deflate(&z, Z_FINISH);
      body.resize(z.total_out);
      deflateEnd(&z);
    }
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())));
    if (corrupt_crc) crc ^= 0x5a5a5a5a;
    uint32_t offset = uint32_t(out.size());
    auto fields = [&](std::string& s) {
      u16(s, 20), u16(s, 0), u16(s, e.deflate ? 8 : 0), u16(s, 0), u16(s, 0);
      u32(s, crc), u32(s, uint32_t(body.size())), u32(s, uint32_t(e.data.size()));
      u16(s, uint16_t(e.name.size())), u16(s, 0);
    };
    u32(out, 0x04034b50);
    fields(out);
    out += e.name + body;
    u32(central, 0x02014b50);
    u16(central, 20);
    fields(central);
    u16(central, 0), u16(central, 0), u16(central, 0), u32(central, 0), u32(central, offset);
    central += e.name;
  }
  uint32_t cd_at = uint32_t(out.size());
  out += central;
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, uint16_t(entries.size())),
      u16(out, uint16_t(entries.size()));
  u32(out, uint32_t(central.size())), u32(out, cd_at), u16(out, 0);
  return out;
}

TEST(WindowsRepositories, LocalFoldersAndSmbShares) {
  TempDir t;
  t.put("ready\\config", "");
  struct Case {
    core::json repo;
    std::string want;  // a repository string, or the error text after "!"
  } cases[] = {
      {{{"backendType", "local"}, {"backendConfig", {{"path", t.at("nas")}}}}, t.at("nas") + "\\telvarinox-backup"},
      {{{"backendType", "local"}, {"backendConfig", {{"path", t.at("ready")}}}}, t.at("ready")},
      {{{"backendType", "smb"}, {"backendConfig", {{"server", "fs1"}, {"share", "backup"}, {"path", "/clients/a/"}}}},
       "\\\\fs1\\backup\\clients\\a\\telvarinox-backup"},
      {{{"backendType", "smb"}, {"backendConfig", {{"server", "fs1"}, {"share", "backup"}, {"path", "\\x/y"}}}},
       "\\\\fs1\\backup\\x\\y\\telvarinox-backup"},
      {{{"backendType", "smb"}, {"backendConfig", {{"server", "fs1"}, {"share", "backup"}}}},
       "\\\\fs1\\backup\\telvarinox-backup"},
      {{{"backendType", "smb"}, {"backendConfig", {{"server", "fs1"}, {"share", ""}}}},
       "!smb backend: server/share erforderlich"},
      {{{"backendType", "smb"}, {"backendConfig", {{"server", "fs1"}, {"share", "b"}, {"path", "a/../../c"}}}},
       "!smb backend: path \"a/../../c\": '..' is not allowed"},
      {{{"backendType", "local"}, {"backendConfig", {{"path", 5}}}}, "!local backend: 'path' fehlt"},
  };
  for (const auto& c : cases) {
    RepoConfig r;
    ASSERT_TRUE(from_json(c.repo, r));
    auto url = resticURL(r);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(url) << c.repo.dump();
      EXPECT_EQ(url.error().text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(url) << url.error().text();
      EXPECT_EQ(*url, c.want);
    }
  }
}

TEST(WindowsBrowse, DrivesFoldersAndParents) {
  auto drives = listWindowsDrives();
  std::vector<std::string> names;
  for (const auto& d : drives) {
    EXPECT_EQ(d.Path, d.Name + "\\");
    EXPECT_TRUE(d.IsDir);
    names.push_back(d.Name);
  }
  // Wine has C: (its prefix) and Z: (the host's root).
  EXPECT_NE(std::find(names.begin(), names.end(), "C:"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Z:"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  auto m = New();
  auto all = m->fsBrowse("");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->OS, "windows");
  EXPECT_EQ(all->Path, "");
  EXPECT_EQ(all->Parent, "");
  EXPECT_EQ(all->Entries.size(), drives.size());

  auto root = m->fsBrowse("C:\\");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->Path, "C:\\");
  EXPECT_EQ(root->Parent, "");

  TempDir t;
  t.put("z.txt", "abc");
  t.put(".hidden", "");
  t.put("a\\x", "");
  t.put("B\\y", "");
  t.put(".git\\h", "");
  t.put("\xC3\xA4rger\\f", "");
  auto listing = m->fsBrowse(t.path() + "\\");
  ASSERT_TRUE(listing) << listing.error().text();
  EXPECT_EQ(listing->Path, t.path());
  EXPECT_EQ(listing->Parent, fs::path(t.path()).parent_path().string());
  std::vector<std::string> got;
  for (const auto& e : listing->Entries) got.push_back(e.Name);
  EXPECT_EQ(got, (std::vector<std::string>{".git", "a", "B", "\xC3\xA4rger", ".hidden", "z.txt"}));
  EXPECT_TRUE(listing->Entries[0].Hidden);
  EXPECT_EQ(listing->Entries[0].Path, t.path() + "\\.git");
  EXPECT_EQ(listing->Entries[5].Size, 3);

  auto file = m->fsBrowse(t.at("z.txt"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "not a directory: " + t.at("z.txt"));
  auto missing = m->fsBrowse(t.at("nothing\\here"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("cannot access path: ")) << missing.error().text();

  struct P {
    const char* in;
    const char* want;
  } parents[] = {{"C:\\", ""},
                 {"C:", ""},
                 {"D:\\", ""},
                 {"C:\\Users", "C:\\"},
                 {"C:\\Users\\x\\", "C:\\Users"},
                 {"C:/Users/x/y", "C:\\Users\\x"},
                 {"C:\\a\\..\\b", "C:\\"},
                 {"C:\\a\\.\\b\\c", "C:\\a\\b"},
                 {"\\\\fs1\\backup\\x", "\\\\fs1\\backup"},
                 {"\\\\fs1\\backup", ""}};
  for (const auto& p : parents) EXPECT_EQ(computeParent(p.in), p.want) << p.in;
}

TEST(WindowsRestore, RestoredPathsOfDrives) {
  EXPECT_EQ(restoredPath("C:\\r", "C:\\Users\\x\\t.txt"), "C:\\r\\C\\Users\\x\\t.txt");
  EXPECT_EQ(restoredPath("C:\\r\\", "z:/tmp/a"), "C:\\r\\z\\tmp\\a");
  // restic 0.14 on Windows matches --include against these and restores nothing for C:\x.
  EXPECT_EQ(snapshotPath("C:\\Users\\x\\t"), "/C/Users/x/t");
}

TEST(WindowsZip, DeflatedStoredAndDamagedEntries) {
  std::string exe(300000, '\0');
  for (size_t i = 0; i < exe.size(); ++i) exe[i] = char((i * 7919) % 251);
  struct Case {
    std::vector<ZipEntry> entries;
    bool corrupt;
    std::string want;  // the content, or the error after "!"
  } cases[] = {
      {{{"LICENSE.txt", "text"}, {"restic_0.18.1_windows_amd64.exe", exe}}, false, exe},
      {{{"dir/restic.exe", exe, false}}, false, exe},
      {{{"RESTIC.EXE", "x"}, {"restic.exe.txt", "y"}, {"sub\\.exe", "z"}}, false, "!zip enthielt keine .exe-Datei"},
      {{{"restic.exe", exe}}, true, "!read zip entry: CRC mismatch"},
  };
  for (const auto& c : cases) {
    auto out = extractResticFromZip(make_zip(c.entries, c.corrupt));
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_TRUE(*out == c.want);
    }
  }
  auto junk = extractResticFromZip("PK\x03\x04 not really");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("read zip: ")) << junk.error().text();
  // Cut short in the middle of the entry's data: never a partial executable.
  std::string whole = make_zip({{"restic.exe", exe}});
  EXPECT_FALSE(extractResticFromZip(whole.substr(0, whole.size() / 2)));
}

TEST(WindowsRestore, DriveFoldersMoveToTheirDrives) {
  TempDir dest, tmp;
  // The destination as restic lays it out below its target: C:\x\y as <tmp>\C\x\y.
  auto below = [&](const std::string& path) { return restoredPath(tmp.path(), path); };
  ASSERT_EQ(dest.path().substr(0, 3), "C:\\") << "the temporary folder of Wine's prefix is on C:";
  dest.put("docs\\old.txt", "old");
  dest.put("docs\\keep.txt", "untouched");
  std::string restored = below(dest.at("docs"));
  fs::create_directories(restored + "\\new\\deeper");
  ASSERT_TRUE(core::write_file(restored + "\\old.txt", "restored", 0644));
  ASSERT_TRUE(core::write_file(restored + "\\new\\deeper\\n.txt", "n", 0644));

  std::string text;
  ASSERT_TRUE(relocateRestored(bg(), tmp.path(), text)) << text;
  EXPECT_EQ(text, "Wiederhergestellt auf C:\\: 2 Dateien");
  EXPECT_EQ(slurp(dest.at("docs\\old.txt")), "restored");
  EXPECT_EQ(slurp(dest.at("docs\\keep.txt")), "untouched");
  EXPECT_EQ(slurp(dest.at("docs\\new\\deeper\\n.txt")), "n");
  EXPECT_FALSE(fs::exists(tmp.path())) << "the temporary folder goes when everything moved";

  // Nothing restored (restic skipped what was there already).
  fs::create_directories(tmp.path());
  ASSERT_TRUE(relocateRestored(bg(), tmp.path(), text));
  EXPECT_TRUE(text.starts_with("Keine Dateien zu verschieben")) << text;

  // A folder where a file belongs: refused, and the restored file stays for rescue.
  fs::create_directories(tmp.path());
  fs::create_directories(dest.at("docs\\clash.txt\\inside"));
  fs::create_directories(fs::path(below(dest.at("docs\\clash.txt"))).parent_path());
  ASSERT_TRUE(core::write_file(below(dest.at("docs\\clash.txt")), "c", 0644));
  auto st = relocateRestored(bg(), tmp.path(), text);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("drive C: move ")) << st.error().text();
  EXPECT_NE(st.error().text().find(": ein Ordner steht an dieser Stelle"), std::string::npos) << st.error().text();
  EXPECT_EQ(slurp(below(dest.at("docs\\clash.txt"))), "c");
  fs::remove_all(dest.at("docs\\clash.txt"));

  // A file held open without sharing at the destination (an open document): the move fails and
  // names it; the restored copy stays.
  dest.put("docs\\locked.txt", "in use");
  HANDLE h = ::CreateFileW(core::win32::widen(dest.at("docs\\locked.txt")).c_str(), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  fs::remove_all(tmp.path());
  fs::create_directories(fs::path(below(dest.at("docs\\locked.txt"))).parent_path());
  ASSERT_TRUE(core::write_file(below(dest.at("docs\\locked.txt")), "restored", 0644));
  st = relocateRestored(bg(), tmp.path(), text);
  ::CloseHandle(h);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(dest.at("docs\\locked.txt")), std::string::npos) << st.error().text();
  EXPECT_EQ(slurp(below(dest.at("docs\\locked.txt"))), "restored");
  EXPECT_EQ(slurp(dest.at("docs\\locked.txt")), "in use");
}

TEST(WindowsRestore, LinkWhereAFolderBelongsIsRefused) {
  TempDir dest, tmp, elsewhere;
  // Wine 8 answers CreateSymbolicLinkW without making a link, and shows the host's links as plain
  // folders: this runs where links exist.
  ::CreateSymbolicLinkW(core::win32::widen(dest.at("docs")).c_str(), core::win32::widen(elsewhere.path()).c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY);
  DWORD a = ::GetFileAttributesW(core::win32::widen(dest.at("docs")).c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) GTEST_SKIP() << "no directory links here";
  std::string restored = restoredPath(tmp.path(), dest.at("docs\\a.txt"));
  fs::create_directories(fs::path(restored).parent_path());
  ASSERT_TRUE(core::write_file(restored, "a", 0644));
  std::string text;
  auto st = relocateRestored(bg(), tmp.path(), text);
  ASSERT_FALSE(st) << text;
  EXPECT_NE(st.error().text().find("kein Ordner an dieser Stelle"), std::string::npos) << st.error().text();
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(slurp(restored), "a");
}

TEST(WindowsRestore, PrivateFoldersAndCopies) {
  TempDir t;
  auto a = makeRestoreFolder(t.at("base"), "r1-5");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, t.at("base\\r1-5"));
  auto b = makeRestoreFolder(t.at("base"), "r1-5");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, t.at("base\\r1-5-2"));
  t.put("plain", "x");
  EXPECT_FALSE(makeRestoreFolder(t.at("plain"), "r"));
  EXPECT_EQ(defaultRestoreBase().substr(1), ":\\telvarinox-restore-tmp");

  auto tmpdir = makePrivateTempDir(t.path(), "telvarinox-backup-test");
  ASSERT_TRUE(tmpdir) << tmpdir.error().text();
  EXPECT_TRUE(fs::is_directory(*tmpdir));
  EXPECT_TRUE(fs::path(*tmpdir).filename().string().starts_with("telvarinox-backup-test-"));

  std::string src = t.put("src.bin", std::string(200000, 'q'));
  std::string dst = t.put("dst.bin", "old");
  ASSERT_TRUE(copyFileOverwrite(bg(), src, dst));
  EXPECT_EQ(slurp(dst), std::string(200000, 'q'));
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 5) << "no copy left behind";
  auto cancelled = core::with_cancel(bg());
  cancelled.cancel();
  EXPECT_FALSE(copyFileOverwrite(cancelled, src, t.at("never.bin")));
  EXPECT_FALSE(fs::exists(t.at("never.bin")));
}

TEST(WindowsProvision, InstallFolderBelowLocalAppData) {
  TempDir t;
  std::string old = std::getenv("LOCALAPPDATA") ? std::getenv("LOCALAPPDATA") : "";
  core::set_env("LOCALAPPDATA", t.path());
  auto dir = resticCacheDir();
  core::set_env("LOCALAPPDATA", old);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, t.path() + "\\telvarinox-agent\\bin");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(hostArch(), "amd64");
}

}  // namespace
}  // namespace tlx::modules::backup
