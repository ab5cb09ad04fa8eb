// What restic prints and what the platform sends as a repository: any output must be summed up
// without a crash and with counts that fit, the line reader must give the same lines however the
// stream is cut, and a repository that decodes must give a repository text without line breaks.
#include <string>
#include <vector>

#include "core/json.h"
#include "modules/backup/restic.h"
#include "support/fuzz.h"

using tlx::testsupport::fuzz_require;

namespace {

using namespace tlx::modules::backup;

std::vector<std::string> zeilen(std::string_view text, size_t schnitt) {
  LineReader r(256);
  std::vector<std::string> out;
  auto nimm = [&](std::string_view l) { out.emplace_back(l); };
  for (size_t i = 0; i < text.size(); i += schnitt) r.feed(text.substr(i, schnitt), nimm);
  r.finish(nimm);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tlx::testsupport::fuzz_text(data, size);
  auto s = summarizeResticBackup(text);
  fuzz_require(s.FilesNew >= 0 && s.FilesChanged >= 0 && s.BytesAdded >= 0, "a negative count in a summary");
  auto r = parseResticRestoreSummary(text);
  fuzz_require(r.Restored >= 0 && r.Bytes >= 0 && r.Skipped >= 0, "a negative count in a restore summary");
  (void)humanBytes(parseHumanBytes(text));
  (void)outputText(text);
  fuzz_require(truncateOutput(text, 100).size() <= 100 + 20, "truncated output longer than its limit");
  ProgressState p;
  for (const auto& l : zeilen(text, text.size() + 1)) {
    if (p.update(l)) (void)p.message(1);
  }
  fuzz_require(zeilen(text, text.size() + 1) == zeilen(text, 7), "the lines depend on how the stream was cut");
  if (auto j = tlx::core::parse_json(text)) {
    RepoConfig repo;
    if (from_json(*j, repo)) {
      if (auto url = resticURL(repo)) {
        fuzz_require(url->find_first_of("\r\n") == std::string::npos, "a line break in a repository");
        (void)resticEnv(*url, repo);
      }
    }
  }
  return 0;
}
