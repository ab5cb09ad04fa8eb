// The files beside the executable: tray-info.json (anyone may write it) and credentials.dat
// (decrypted, then decoded). Sealing the input must give it back unchanged.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/file.h"
#include "platform/data_protection.h"
#include "secrets/secrets.h"
#include "support/fuzz.h"

using tlx::testsupport::fuzz_require;

namespace {

std::string& machine_id_path() {
  static std::string p;
  return p;
}

std::unique_ptr<tlx::platform::DataProtector>& protector() {
  static std::unique_ptr<tlx::platform::DataProtector> p;
  return p;
}

}  // namespace

// The protector gets a fixed identity of its own so that the run does not depend on this machine's.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  machine_id_path() = (std::filesystem::temp_directory_path() / ("tlx-fuzz-machine-id-" + std::to_string(::getpid()))).string();
  fuzz_require(bool(tlx::core::write_file(machine_id_path(), "0123456789abcdef0123456789abcdef\n", 0600)),
               "cannot write the machine identity");
  std::atexit([] { std::filesystem::remove(machine_id_path()); });
  protector() = tlx::platform::NewLinuxProtector(machine_id_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tlx::testsupport::fuzz_text(data, size);
  (void)tlx::secrets::DecodeTrayInfo(text);
  (void)tlx::secrets::DecodeCredentials(text);
  if (auto plain = protector()->Unprotect(text)) (void)tlx::secrets::DecodeCredentials(*plain);
  if (!text.empty()) {
    auto sealed = protector()->Protect(text);
    fuzz_require(sealed.has_value(), "sealing failed");
    auto opened = protector()->Unprotect(*sealed);
    fuzz_require(opened.has_value() && *opened == text, "a sealed input does not open unchanged");
  }
  return 0;
}
