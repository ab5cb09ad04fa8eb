// The Windows platform layer under Wine: DPAPI and the system figures.
#include <gtest/gtest.h>

#include "platform/data_protection.h"
#include "platform/sysinfo.h"

namespace tlx::platform {
namespace {

TEST(WindowsDataProtection, RoundTripAndItsErrors) {
  const auto& p = MachineProtector();
  std::string secret("{\"agentId\":\"a\",\"apiKey\":\"k\0x\"}", 31);
  auto sealed = p.Protect(secret);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->find("apiKey"), std::string::npos);
  auto back = p.Unprotect(*sealed);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, secret);

  EXPECT_EQ(p.Protect("").error().text(), "empty plaintext");
  EXPECT_EQ(p.Unprotect("").error().text(), "empty ciphertext");
  // Not a flipped byte: Wine's DPAPI, unlike Windows', does not check the blob's integrity.
  for (const std::string& wrong : {std::string("not a protected blob"), sealed->substr(0, sealed->size() / 2)}) {
    auto bad = p.Unprotect(wrong);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with(
        "CryptUnprotectData failed (vermutlich falsche Maschine oder geaenderter Machine-Key): "))
        << bad.error().text();
  }
}

TEST(WindowsSysinfo, InfoAndMetricsComeFromWin32) {
  auto info = CollectInfo();
  EXPECT_EQ(info.OS, "windows");
  EXPECT_EQ(info.Arch, "amd64");
  EXPECT_GT(info.CPUs, 0);
  EXPECT_GT(info.RAM, 0u);
  EXPECT_FALSE(info.Hostname.empty());

  CPUSampler sampler;
  auto m = CollectMetrics({}, sampler);
  EXPECT_EQ(m.RAMTotal, info.RAM);
  EXPECT_GT(m.RAMUsed, 0u);
  EXPECT_GT(m.DiskTotal, 0u);
  EXPECT_LE(m.DiskUsed, m.DiskTotal);
  EXPECT_GE(m.CPUPercent, 0.0);
}

}  // namespace
}  // namespace tlx::platform
