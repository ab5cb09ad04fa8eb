#pragma once
// A bcrypt hash of a password, at the lowest cost, for exit-password fixtures.
#include <crypt.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tlx::testsupport {

inline std::string bcrypt_of(const std::string& pw) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) throw std::runtime_error("crypt_gensalt_rn");
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  if (h == nullptr) throw std::runtime_error("crypt_rn");
  return h;
}

}  // namespace tlx::testsupport
