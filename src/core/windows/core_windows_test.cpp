// Files and child processes on Win32, run under Wine. The child is this executable itself, in a
// mode chosen by TLX_TEST_CHILD, so that the tests need no program of the host.
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/file.h"
#include "core/process.h"
#include "core/systls.h"
#include "core/tree.h"
#include "core/windows/win32.h"

namespace tlx::core {
namespace {

// Runs before main in the child: prints its arguments, echoes stdin, or sleeps.
[[maybe_unused]] const bool child_mode = [] {
  const char* mode = std::getenv("TLX_TEST_CHILD");
  if (mode == nullptr) return false;
  std::string m = mode;
  if (m == "args") {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) {
      std::wstring a = argv[i];
      std::cout << '[' << std::string(a.begin(), a.end()) << "]\n";
    }
  } else if (m == "echo") {
    std::cout << std::cin.rdbuf();
    std::cerr << "done\n";
  } else if (m == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
  } else if (m == "graceful" || m == "stubborn") {
    // CTRL_C: the graceful one says so and ends; the stubborn one goes on.
    if (m == "graceful") {
      ::SetConsoleCtrlHandler(
          [](DWORD ev) -> BOOL {
            std::cout << "interrupted " << ev << std::endl;
            std::exit(5);
          },
          TRUE);
    } else {
      ::SetConsoleCtrlHandler(nullptr, TRUE);
    }
    std::cout << "ready" << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  std::cout.flush();
  std::exit(7);
}();

class TempDir {
 public:
  TempDir() {
    path_ = (std::filesystem::temp_directory_path() / ("tlx-test-" + std::to_string(::GetCurrentProcessId()))).string();
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return join_path(path_, name); }

 private:
  std::string path_;
};

TEST(WindowsFile, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string p = dir.file("credentials.dat");
  ASSERT_TRUE(write_file_atomic(p, "first", 0600));
  ASSERT_TRUE(write_file_atomic(p, std::string("sec\0ond\r\n", 9), 0600));
  auto back = read_file(p);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, std::string("sec\0ond\r\n", 9));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file(""))) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST(WindowsFile, ErrorsKeepTheirKindAndPathsTheirDrive) {
  TempDir dir;
  auto missing = read_file(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrorKind::not_found)) << missing.error().text();
  EXPECT_TRUE(remove_file(dir.file("nope")));

  struct Case {
    std::string path, dir;
  } cases[] = {{"C:\\agent\\x.exe", "C:\\agent"}, {"C:\\x.exe", "C:\\"}, {"C:/a/b", "C:/a"}, {"x.exe", "."}};
  for (const auto& c : cases) EXPECT_EQ(dir_name(c.path), c.dir) << c.path;
  EXPECT_EQ(join_path("C:\\agent", "credentials.dat"), "C:\\agent\\credentials.dat");
}

TEST(WindowsFile, RenameReplacesAnExistingFile) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("a"), "new", 0644));
  ASSERT_TRUE(write_file(dir.file("b"), "old", 0644));
  ASSERT_TRUE(rename_file(dir.file("a"), dir.file("b")));
  EXPECT_EQ(read_file(dir.file("b")).value_or(""), "new");
  EXPECT_FALSE(file_exists(dir.file("a")));
}

TEST(WindowsFile, MakeDirsAndNewFiles) {
  TempDir dir;
  std::string top = dir.file("a");
  auto made = make_dirs(top + "\\b/c", 0700);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, (std::vector<std::string>{top, top + "\\b", top + "\\b/c"}));
  auto again = make_dirs(top + "\\b", 0755);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->empty());
  ASSERT_TRUE(write_file(dir.file("plain"), "x", 0644));
  EXPECT_FALSE(make_dirs(dir.file("plain") + "\\sub", 0755));

  ASSERT_TRUE(write_new_file(dir.file("fresh"), "mine", 0644));
  EXPECT_EQ(read_file(dir.file("fresh")).value_or(""), "mine");
  EXPECT_FALSE(write_new_file(dir.file("fresh"), "other", 0644));
  EXPECT_EQ(read_file(dir.file("fresh")).value_or(""), "mine");
}

// A build's tree: read-only files (Git's objects), names beyond the ANSI code page, depth
// beyond MAX_PATH. A link in it goes; what it points to stays.
TEST(WindowsFile, RemoveTreeTakesAllBelowAndNothingElse) {
  TempDir dir;
  std::string top = dir.file("tree");
  std::wstring deep = win32::widen(top + "\\\xC3\xBC" "ber");
  ASSERT_TRUE(make_dirs(top, 0755));
  ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr));
  for (int i = 0; i < 30; ++i) {
    deep += L"\\node_modules";
    ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr)) << ::GetLastError();
  }
  HANDLE f = ::CreateFileW((L"\\\\?\\" + deep + L"\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ::CloseHandle(f);
  std::string ro = top + "\\pack-1.pack";
  ASSERT_TRUE(write_file(ro, "git", 0444));
  ASSERT_TRUE(::SetFileAttributesW(win32::widen(ro).c_str(), FILE_ATTRIBUTE_READONLY));
  std::string kept = dir.file("kept");
  ASSERT_TRUE(make_dirs(kept, 0755));
  ASSERT_TRUE(write_file(kept + "\\mine", "y", 0644));
  bool linked = ::CreateSymbolicLinkW(win32::widen(top + "\\link").c_str(),
                                      win32::widen(kept).c_str(),
                                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);

  auto st = remove_tree(top);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(file_exists(top));
  EXPECT_EQ(read_file(kept + "\\mine").value_or(""), "y") << "linked " << linked;
  EXPECT_TRUE(remove_tree(top)) << "a missing tree counts as removed";

  for (const char* refused : {"C:\\", "C:\\Windows", "C:/Windows/", "\\\\server\\share\\top"}) {
    auto r = remove_tree(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_NE(r.error().text().find("top-level"), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(file_exists("C:\\windows\\system32"));
}

bool m_is(const char* a, const char* b) { return std::string_view(a) == b; }

ProcessSpec child(const std::string& mode, std::vector<std::string> args = {}) {
  ProcessSpec p;
  p.argv = {executable_path()};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.env_add = {{"TLX_TEST_CHILD", mode}};
  return p;
}

TEST(WindowsProcess, ArgumentsArriveExactlyAsGiven) {
  std::vector<std::string> args = {"plain", "with space", "", "quote\"inside", "trailing\\", "back\\\"slash", "tab\there"};
  auto r = run_process(Context::background(), child("args", args));
  ASSERT_TRUE(r) << r.error().text();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\r\n";
  EXPECT_EQ(r->out, want);
  EXPECT_EQ(r->exit_code, 7);
}

TEST(WindowsProcess, StdinIsWrittenAndBothStreamsAreRead) {
  auto spec = child("echo");
  spec.stdin_data = std::string(200000, 'x') + "\nlast";
  std::vector<std::string> lines;
  spec.on_line = [&](std::string_view l, bool is_err) { lines.push_back((is_err ? "E:" : "O:") + std::string(l.substr(0, 8))); };
  auto r = run_process(Context::background(), spec);
  ASSERT_TRUE(r) << r.error().text();
  // The child's stdout is in text mode: its "\n" arrives as "\r\n".
  EXPECT_EQ(r->out.size(), 200006u);
  EXPECT_EQ(r->err, "done\r\n");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "O:last"), 1);
}

TEST(WindowsProcess, CancelAndTimeoutEndTheChild) {
  auto ctx = with_cancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.cancel();
  });
  auto r = run_process(ctx, child("sleep"));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::cancelled)) << r.error().text();

  auto spec = child("sleep");
  spec.timeout = std::chrono::milliseconds(300);
  r = run_process(Context::background(), spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "process timed out after 300ms");
}

// With a grace the child is asked first, on its console, as Ctrl+C asks a console program; one
// that does not end in time is killed.
TEST(WindowsProcess, GraceAsksWithCtrlCThenKills) {
  for (const char* mode : {"graceful", "stubborn"}) {
    SCOPED_TRACE(mode);
    auto ctx = with_cancel(Context::background());
    auto spec = child(mode);
    spec.kill_grace = std::chrono::seconds(m_is(mode, "graceful") ? 20 : 1);
    std::string lines;
    spec.on_line = [&](std::string_view l, bool) {
      lines += std::string(l) + "|";
      if (l.starts_with("ready")) ctx.cancel();
    };
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_process(ctx, spec);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::cancelled)) << r.error().text();
    EXPECT_LT(took, std::chrono::seconds(15));
    if (m_is(mode, "stubborn")) EXPECT_GE(took, std::chrono::milliseconds(900));
    else EXPECT_NE(lines.find("interrupted 0"), std::string::npos) << lines;
  }
}

TEST(WindowsProcess, MissingProgramIsNotFound) {
  auto r = run_process(Context::background(), {.argv = {"no-such-program-tlx"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::not_found)) << r.error().text();
}

TEST(WindowsEnv, SetAndUnset) {
  set_env("TLX_TEST_VAR", "v1");
  EXPECT_STREQ(std::getenv("TLX_TEST_VAR"), "v1");
  unset_env("TLX_TEST_VAR");
  EXPECT_EQ(std::getenv("TLX_TEST_VAR"), nullptr);
}

}  // namespace
}  // namespace tlx::core

namespace tlx::core {
namespace {

// Every root of the system's store reaches OpenSSL, so that a server certificate from one of them
// verifies: each one, self-signed, must verify against the loaded store alone.
TEST(WindowsTls, SystemRootsReachOpenSsl) {
  std::vector<X509*> roots;
  HCERTSTORE sys = ::CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(sys, nullptr);
  for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(sys, c)) != nullptr;) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) roots.push_back(x);
  }
  ::CertCloseStore(sys, 0);
  if (roots.empty()) GTEST_SKIP() << "the system's root store is empty here";

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  system_roots_laden(ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int verified = 0;
  for (X509* x : roots) {
    X509_STORE_CTX* v = X509_STORE_CTX_new();
    X509_STORE_CTX_init(v, store, x, nullptr);
    // Old roots may have expired; trust, not time, is what is checked here.
    X509_STORE_CTX_set_flags(v, X509_V_FLAG_NO_CHECK_TIME);
    if (X509_verify_cert(v) == 1) ++verified;
    X509_STORE_CTX_free(v);
    X509_free(x);
  }
  SSL_CTX_free(ctx);
  // A root with a digest OpenSSL refuses (MD2, MD5) may fail; nearly all must pass.
  EXPECT_GE(verified * 10, static_cast<int>(roots.size()) * 9) << verified << " of " << roots.size();
}

}  // namespace
}  // namespace tlx::core
