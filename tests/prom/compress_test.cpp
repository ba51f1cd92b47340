// Compression round trips through independent decoders.

#include "prom/compress.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "decompress.h"
#include "golden.h"

namespace prom_test {
namespace {

// About 1 MiB of exposition-like text.
std::string LargeText() {
  std::string s;
  for (int i = 0; s.size() < (1u << 20); ++i) {
    s += "tess_zone_bytes{device=\"sd" + std::to_string(i % 977) + "\",zone=\"" +
         std::to_string(i) + "\"} " + std::to_string(i * 7919 % 100003) + "\n";
  }
  return s;
}

// About 1 MiB that does not compress, so the output outgrows the input.
std::string LargeRandom() {
  std::mt19937_64 rng(42);
  std::string s((1u << 20) + 13, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(CompressTest, RoundTrips) {
  const std::string inputs[] = {"", "x", std::string(kGoldenText), LargeText(), LargeRandom(), ""};
  for (const prom::Encoding e :
       {prom::Encoding::kGzip, prom::Encoding::kZstd, prom::Encoding::kIdentity}) {
    // One output buffer for all inputs: each call replaces what the previous one left.
    std::string out = "left over";
    for (const std::string& in : inputs) {
      SCOPED_TRACE(testing::Message() << prom::EncodingName(e) << ", " << in.size() << " bytes");
      ASSERT_TRUE(prom::Compress(e, in, out).ok());
      if (e == prom::Encoding::kIdentity) {
        EXPECT_EQ(out, in);
        continue;
      }
      EXPECT_FALSE(out.empty());
      const std::optional<std::string> back = Decompress(e, out);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(*back == in);  // not EXPECT_EQ: no megabyte diffs on failure
    }
  }
}

TEST(CompressTest, TextShrinks) {
  const std::string in = LargeText();
  for (const prom::Encoding e : {prom::Encoding::kGzip, prom::Encoding::kZstd}) {
    std::string out;
    ASSERT_TRUE(prom::Compress(e, in, out).ok());
    EXPECT_LT(out.size(), in.size() / 4) << prom::EncodingName(e);
  }
}

}  // namespace
}  // namespace prom_test
