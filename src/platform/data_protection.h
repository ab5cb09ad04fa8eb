#pragma once
// Machine-bound protection of small secrets (the credential store).
// Windows: DPAPI in machine scope. Linux: AES-256-GCM under a key derived from this machine's identity.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tlx::platform {

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // Errors: "empty plaintext", "CryptProtectData failed: %v".
  virtual core::Result<std::string> Protect(std::string_view plain) const = 0;
  // Errors: "empty ciphertext", "CryptUnprotectData failed (vermutlich falsche Maschine oder geaenderter Machine-Key): %v".
  virtual core::Result<std::string> Unprotect(std::string_view sealed) const = 0;
  // Restricts a secret-bearing file to the system account (and administrators where they exist).
  virtual core::Status RestrictSecretFile(const std::string& path) const = 0;
};

// The protector of this machine.
const DataProtector& MachineProtector();

#ifdef __linux__
// Linux protector over an explicit machine-identity file (tests stand in for another machine).
std::unique_ptr<DataProtector> NewLinuxProtector(std::string machine_id_path);
#endif

}  // namespace tlx::platform
