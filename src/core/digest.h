#pragma once
// Content digests.
#include <string>
#include <string_view>

namespace tlx::core {

// SHA-256 of data as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

// HMAC-SHA-256 of data under key, as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// The same over data that arrives in pieces (a download written to disk as it comes).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex();  // once, at the end

 private:
  void* md_;  // EVP_MD_CTX
};

}  // namespace tlx::core
