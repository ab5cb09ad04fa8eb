// Restores to the snapshot's own paths with the real restic, after a local user planted
// symbolic links into a folder only root may enter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/file.h"
#include "modules/backup/backup.h"
#include "modules/backup/backup_test_util.h"
#include "modules/backup/restore.h"
#include "support/http_test_server.h"
#include "support/restic_peer.h"

using namespace tlx;
using namespace tlx::modules::backup;
using namespace tlx::modules::backup::testing;
using testsupport::ResticSandbox;

namespace {

namespace fs = std::filesystem;

// The marker for an unreadable file differs from the contents used here, so a comparison fails
// with a telling value.
std::string slurp(const std::string& path) { return core::read_file(path).value_or("<missing>"); }

// lstat reports a link as a link, so S_ISREG on the result proves that a planted link was
// replaced. A missing path gives 0, which is no file type.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A folder that cannot be read gives an empty set and no exception.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// remove_all deletes a link itself and not its target, so a link can be planted over an earlier
// one.
void plant_link(const std::string& at, const std::string& to) {
  fs::remove_all(at);
  fs::create_symlink(to, at);
}

// A folder for the private restore folders on another file system than the sandbox: the
// restored files then cannot be renamed into place and are copied.
class OtherFileSystem {
 public:
  // path_ stays empty when /dev/shm is missing or has the same device number as the sandbox; the
  // test then skips its second pass. The folder is only named here, and the restore creates it.
  OtherFileSystem(const std::string& than) {
    static int seq = 0;
    std::string dir = "/dev/shm/tlx-restore-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
    struct stat a {}, b {};
    if (::stat("/dev/shm", &a) != 0 || ::stat(than.c_str(), &b) != 0 || a.st_dev == b.st_dev) return;
    path_ = dir;
  }
  ~OtherFileSystem() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// Runs the same story twice: first with renames inside one file system, then with copies between
// two. The steps build on each other, since each restore starts from the folders and links that
// the previous one left.
TEST(InPlaceRestore, PlantedLinksAreNeverFollowed) {
  if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
  for (bool across : {false, true}) {
    SCOPED_TRACE(across ? "restore folder on another file system" : "restore folder on the same file system");
    ResticSandbox sb;
    testsupport::ScopedEnv env{{"RESTIC_CACHE_DIR", sb.cache_dir()}};
    OtherFileSystem shm(sb.dir().string());
    // The skip comes in the second pass, after the checks on one file system have run.
    if (across && shm.path().empty()) GTEST_SKIP() << "/dev/shm is no other file system here";
    Options o = offline(sb);
    if (across) o.restore_dir = shm.path();
    auto m = New(o);

    // Four files, which is the number expected in the restore output below. The snapshot is taken
    // before a link is planted, so it holds plain files under these names.
    std::string docs = sb.make_tree("home/alice/docs", {{"note.txt", "hers"},
                                                        {"sudo-note", "alice ALL=(ALL) NOPASSWD: ALL\n"},
                                                        {"secret.txt", "her secret"},
                                                        {"sub/inner.txt", "inner"}});
    std::string rootonly = sb.make_tree("rootonly", {{"existing", "root only"}});
    ::chmod(rootonly.c_str(), 0700);
    ::chmod((rootonly + "/existing").c_str(), 0600);
    std::string repo = repo_json(sb.make_tree("nas", {}), "pw", 7);
    auto run = exec(*m, "backup.run-schedule", R"({"runLogId":1,"paths":[")" + docs + R"("],"repo":)" + repo + "}");
    ASSERT_EQ(run["success"], true) << core::dump(run);
    std::string snap = run["snapshotId"];
    auto restore = [&](const std::string& target) {
      return exec(*m, "backup.restore-snapshot",
                  core::dump(core::json{{"runLogId", 9}, {"snapshotId", snap}, {"target", target}, {"repo", core::json::parse(repo)}}));
    };
    // Following a link could show in three ways: a new name in the folder, changed content in the
    // existing file, or a changed mode. Each has its own check.
    auto root_untouched = [&] {
      EXPECT_EQ(names(rootonly), std::set<std::string>{"existing"});
      EXPECT_EQ(slurp(rootonly + "/existing"), "root only");
      EXPECT_EQ(mode_of(rootonly + "/existing") & 07777, 0600u);
    };

    // Links where files belong are replaced by the restored files.
    plant_link(docs + "/sudo-note", rootonly + "/sudoers-drop");
    // The two links cover different cases: sudoers-drop does not exist, so writing through it
    // would create a file, while existing would be overwritten.
    plant_link(docs + "/secret.txt", rootonly + "/existing");
    // An empty target and "/" both mean the original paths. The second round finds the plain files
    // of the first and must replace those as well.
    for (const char* target : {"", "/"}) {
      auto r = restore(target);
      EXPECT_EQ(r["success"], true) << core::dump(r);
      EXPECT_TRUE(r["output"].get<std::string>().starts_with("Ziel-Pfad: Original")) << r["output"];
      EXPECT_NE(r["output"].get<std::string>().find("Wiederhergestellt auf /: 4 Dateien"), std::string::npos) << r["output"];
      root_untouched();
      EXPECT_TRUE(S_ISREG(mode_of(docs + "/sudo-note")));
      EXPECT_EQ(slurp(docs + "/sudo-note"), "alice ALL=(ALL) NOPASSWD: ALL\n");
      EXPECT_TRUE(S_ISREG(mode_of(docs + "/secret.txt")));
      EXPECT_EQ(slurp(docs + "/secret.txt"), "her secret");
      EXPECT_TRUE(names(o.restore_dir).empty()) << "the private folder is removed";
    }

    // Folders that are gone are made again, with the mode they had.
    fs::remove_all(sb.path("home/alice"));
    // The whole of home/alice is gone, so the move has to create each folder on the way to the
    // files.
    auto fresh = restore("");
    EXPECT_EQ(fresh["success"], true) << core::dump(fresh);
    EXPECT_EQ(slurp(docs + "/sub/inner.txt"), "inner");
    // New folders are made with 0700 and filled; 0755 shows that the snapshot's mode was set
    // afterwards.
    EXPECT_EQ(mode_of(docs + "/sub") & 07777, 0755u);

    // A link where a folder belongs is refused; the restored copy stays for rescue.
    plant_link(docs + "/sub", rootonly);
    auto refused = restore("");
    EXPECT_EQ(refused["success"], false);
    std::string msg = refused["errorMsg"];
    EXPECT_TRUE(msg.starts_with("Zurueckverschieben an Original-Pfade fehlgeschlagen: ")) << msg;
    EXPECT_NE(msg.find(docs + "/sub"), std::string::npos) << msg;
    // The reply names the private folder that was kept, so the data can be found after a refusal.
    std::string kept = refused["target"];
    EXPECT_NE(msg.find("Die Daten liegen noch unter " + kept), std::string::npos) << msg;
    // docs starts with a slash, so appending it to kept gives the file's place inside the private
    // folder. It is still there because the refusal came before this subfolder was entered.
    EXPECT_EQ(slurp(kept + docs + "/sub/inner.txt"), "inner");
    EXPECT_EQ(mode_of(kept) & 07777, 0700u);
    EXPECT_TRUE(fs::is_symlink(docs + "/sub"));
    root_untouched();

    // The module's own repository restores to "/" the same way.
    ASSERT_TRUE(m->Install(core::Context::background(),
                           core::json{{"repoPath", sb.path("nas/telvarinox-backup")}, {"password", "pw"}}));
    // Takes away only the planted link; the folder it points to stays, and the next restore can
    // make sub again.
    fs::remove_all(docs + "/sub");
    plant_link(docs + "/note.txt", rootonly + "/from-own");
    auto own = m->HandleCommand(core::Context::background(), {"backup.restore", R"({"target":"/"})"});
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(slurp(docs + "/note.txt"), "hers");
    EXPECT_EQ(slurp(docs + "/sub/inner.txt"), "inner");
    root_untouched();
  }
}

// The move alone: every component of the way is opened without following links.
TEST(InPlaceRestore, DestinationBehindALinkIsRefused) {
  // Calls moveIntoPlace directly and does not need the restic program.
  ResticSandbox sb;
  std::string from = sb.make_tree("from", {{"x/y.txt", "y"}});
  std::string real = sb.make_tree("real", {});
  fs::create_symlink(real, sb.path("alias"));
  int64_t files = 0;
  auto st = moveIntoPlace(core::Context::background(), from, sb.path("alias"), files);
  ASSERT_FALSE(st);
  // The text names the link itself. It comes from opening the destination, before the first entry
  // is looked at, so the count stays 0.
  EXPECT_EQ(st.error().text(), sb.path("alias") + ": kein Ordner (symbolischer Link oder Datei; Links werden nicht verfolgt)");
  EXPECT_TRUE(names(real).empty());
  EXPECT_EQ(files, 0);

  // A folder where a file belongs stays, and so does the file to be moved.
  fs::create_directories(sb.path("dest/x/y.txt/inside"));
  // dest/x exists and is entered, but y.txt in it is a folder, so renaming the file onto it fails.
  st = moveIntoPlace(core::Context::background(), from, sb.path("dest"), files);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(": ein Ordner steht an dieser Stelle"), std::string::npos) << st.error().text();
  EXPECT_EQ(slurp(from + "/x/y.txt"), "y");

  // The destination is made again without the obstacle, so the cancelled context is what makes
  // this move fail. It is checked before each entry, hence y.txt does not move.
  auto cancelled = core::with_cancel(core::Context::background());
  cancelled.cancel();
  fs::remove_all(sb.path("dest"));
  fs::create_directories(sb.path("dest"));
  EXPECT_FALSE(moveIntoPlace(cancelled, from, sb.path("dest"), files));
  EXPECT_EQ(slurp(from + "/x/y.txt"), "y");
}
