// Verifying a downloaded 20 MiB agent executable: the SHA-256 digest against the manifest and
// the Authenticode signer reader on a signed PE image of that size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>

#include "core/file.h"
#include "core/strings.h"
#include "updater/authenticode.h"
#include "updater/pe_image_test.h"
#include "updater/trust.h"

namespace {

using namespace tlx;
constexpr size_t kGroesse = 20 << 20;

struct Datei {
  std::string path;
  std::string digest;
  explicit Datei(const std::string& bytes, const std::string& name) {
    path = (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
    (void)core::write_file(path, bytes, 0600);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    digest = core::hex_lower(std::string_view(reinterpret_cast<char*>(md), len));
  }
  ~Datei() { ::unlink(path.c_str()); }
};

// A signed PE image of 20 MiB, made once.
const Datei& signiert() {
  static const Datei d = [] {
    updater::testpe::Signer s("Telvarinox Test Code Signing", "Telvarinox Test Code Signing Org", 1);
    updater::testpe::PeSpec spec;
    spec.pkcs7 = s.sign("image digest");
    spec.image_size = kGroesse - 2048;
    return Datei(updater::testpe::makePE(spec), "tlx-bench-signed.exe");
  }();
  return d;
}

void BM_Digest(benchmark::State& state) {
  const auto& d = signiert();
  for (auto _ : state) {
    auto st = updater::verifySHA256(d.path, d.digest);
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kGroesse));
}
BENCHMARK(BM_Digest)->Unit(benchmark::kMillisecond);

void BM_SignerReader(benchmark::State& state) {
  const auto& d = signiert();
  for (auto _ : state) {
    auto st = updater::checkSignerOrg(d.path, "Telvarinox Test Code Signing Org");
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kGroesse));
}
BENCHMARK(BM_SignerReader)->Unit(benchmark::kMicrosecond);

// Both, as an update runs them one after the other.
void BM_VerifyDownload(benchmark::State& state) {
  const auto& d = signiert();
  for (auto _ : state) {
    auto st = updater::verifySHA256(d.path, d.digest);
    auto org = updater::checkSignerOrg(d.path, "Telvarinox Test Code Signing Org");
    if (!st || !org) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kGroesse));
}
BENCHMARK(BM_VerifyDownload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
