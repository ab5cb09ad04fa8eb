// A backup of 1 GiB in 10,000 files to a local repository: restic run directly against the
// same backup through the module (which reads restic's --json output as it comes). Prints the
// wall times and the CPU time of this process (the module's reading) against restic's.
//   backup_overhead [work dir] [rounds]   (needs restic on PATH; the work dir is removed)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/file.h"
#include "core/process.h"
#include "logger/logger.h"
#include "modules/backup/backup.h"

using namespace tlx;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct Cpu {
  double self = 0, children = 0;
  static Cpu now() {
    rusage s{}, c{};
    ::getrusage(RUSAGE_SELF, &s);
    ::getrusage(RUSAGE_CHILDREN, &c);
    return {seconds(s.ru_utime) + seconds(s.ru_stime), seconds(c.ru_utime) + seconds(c.ru_stime)};
  }
};

class NullSender : public modules::backup::ProgressSender {
 public:
  core::Status SendProgress(const core::json&) override {
    ++sent;
    return {};
  }
  int sent = 0;
};

}  // namespace

int main(int argc, char** argv) {
  logger::set_default_handler(nullptr);
  std::string restic = core::find_in_path("restic");
  if (restic.empty()) {
    std::fprintf(stderr, "backup_overhead: restic is not on PATH\n");
    return 2;
  }
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("tlx-backup-overhead-" + std::to_string(::getpid()));
  int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  fs::remove_all(work);
  fs::create_directories(work / "src");
  ::setenv("RESTIC_CACHE_DIR", (work / "cache").c_str(), 1);
  ::setenv("RESTIC_PASSWORD", "bench-only", 1);

  // 10,000 files of random bytes (incompressible, no duplicates), 1 GiB in all.
  std::mt19937_64 rng(42);
  std::string block((size_t{1} << 30) / 10000 / 8 * 8, '\0');  // 1 GiB / 10,000, a multiple of 8 bytes
  for (int i = 0; i < 10000; ++i) {
    for (size_t k = 0; k < block.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + k, &v, 8);
    }
    auto dir = work / "src" / std::to_string(i / 100);
    fs::create_directories(dir);
    (void)core::write_file((dir / (std::to_string(i) + ".bin")).string(), block, 0644);
  }
  std::printf("data: 10000 files, %.1f MiB\n", 10000.0 * static_cast<double>(block.size()) / (1 << 20));

  for (int round = 0; round < rounds; ++round) {
    // restic alone, its output thrown away as a terminal-less run would.
    std::string direct_repo = (work / ("direct" + std::to_string(round))).string();
    core::ProcessSpec init{.argv = {restic, "init"}, .env_add = {{"RESTIC_REPOSITORY", direct_repo}}};
    (void)core::run_process(core::Context::background(), init);
    core::ProcessSpec direct{.argv = {restic, "backup", "--json", (work / "src").string()},
                             .env_add = {{"RESTIC_REPOSITORY", direct_repo}},
                             .capture = false};
    auto t0 = steady::now();
    auto c0 = Cpu::now();
    (void)core::run_process(core::Context::background(), direct);
    auto c1 = Cpu::now();
    double direct_wall = std::chrono::duration<double>(steady::now() - t0).count();

    // The same through the module, progress on.
    std::string module_repo = (work / ("module" + std::to_string(round))).string();
    modules::backup::BackupModule m;
    auto sender = std::make_shared<NullSender>();
    m.SetProgressSender(sender);
    (void)m.Install(core::Context::background(),
                    core::json{{"repoPath", module_repo}, {"password", "bench-only"}, {"paths", {(work / "src").string()}}});
    auto c2 = Cpu::now();
    auto t1 = steady::now();
    auto job = m.runBackup(core::Context::background(), 1);
    double module_wall = std::chrono::duration<double>(steady::now() - t1).count();
    auto c3 = Cpu::now();
    std::printf(
        "round %d: restic direct %.2f s (restic CPU %.2f s) | through module %.2f s (restic CPU %.2f s, module CPU "
        "%.3f s = %.2f %% of restic's, %d progress messages) | wall difference %+.1f %% | %s\n",
        round, direct_wall, c1.children - c0.children, module_wall, c3.children - c2.children, c3.self - c2.self,
        100 * (c3.self - c2.self) / std::max(1e-9, c3.children - c2.children), sender->sent,
        100 * (module_wall - direct_wall) / direct_wall, job ? job->Status.c_str() : job.error().text().c_str());
    fs::remove_all(direct_repo);
    fs::remove_all(module_repo);
  }
  fs::remove_all(work);
  return 0;
}
