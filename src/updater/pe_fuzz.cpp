// A downloaded Windows executable is read before anything trusts it: the PE reader and the
// PKCS#7 signer lookup must never crash or read past the file, whatever the headers claim.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "support/fuzz.h"
#include "updater/authenticode.h"

using namespace tlx::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("pe-fuzz", 0);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  (void)authenticodeSigner(path);
  (void)checkSignerOrg(path, "Telvarinox Test Code Signing Org");
  (void)pkcs7Signer(tlx::testsupport::fuzz_text(data, size));
  return 0;
}
