#include "core/digest.h"

#include <gtest/gtest.h>

using namespace tlx;

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block), FIPS 180-2 for SHA-256.
TEST(Digest, KnownVectors) {
  struct Fall {
    std::string key, data, hmac;
  } faelle[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& f : faelle) EXPECT_EQ(core::hmac_sha256_hex(f.key, f.data), f.hmac) << f.data;
  EXPECT_EQ(core::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  core::Sha256 stueckweise;
  stueckweise.update("a");
  stueckweise.update("bc");
  EXPECT_EQ(stueckweise.hex(), core::sha256_hex("abc"));
}
