/*
 * Table tests for the duration and byte-size parsers: each good entry must parse to the exact
 * count, and each bad entry must fail with the exact message. FormatDuration output must also
 * parse back to the same nanoseconds.
 */
#include <gtest/gtest.h>

#include "utils/bytesize.h"
#include "utils/duration.h"

namespace utils {
namespace {

using std::chrono::nanoseconds;

// A number without a unit is accepted only as 0, and a fraction may lack digits on one side but
// not both. The last entry is INT64_MAX: 2562047h47m16s is 9223372036 seconds, plus .854775807.
TEST(ParseDurationTest, Table) {
  const struct {
    std::string text;
    int64_t ns;
  } good[] = {
      {"0", 0},
      {"1s", 1000000000},
      {"168h", 168LL * 3600 * 1000000000},
      {"1h30m", 5400LL * 1000000000},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"-1.5h", -5400LL * 1000000000},
      {"+2ms", 2000000},
      {"3us", 3000},
      {"3\xC2\xB5s", 3000},
      {"3\xCE\xBCs", 3000},
      {"7ns", 7},
      {"1m1s1ms", 61001000000},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  // A unit runs up to the next digit, so 1h 2m reports the unit as h followed by a space. A value
  // beyond the int64 range is reported as an invalid duration.
  const struct {
    std::string text, error;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1h 2m", "time: unknown unit \"h \" in duration \"1h 2m\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message(), c.error);
  }
}

// Durations of an hour or more print every unit down to seconds, as in 1h30m0s, while smaller ones
// use one unit with a fraction, as in 1.5ms.
TEST(FormatDurationTest, ReadsBack) {
  const struct {
    int64_t ns;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {5400LL * 1000000000, "1h30m0s"},
      {168LL * 3600 * 1000000000, "168h0m0s"},
      {1500000, "1.5ms"},
      {2000, "2\xC2\xB5s"},
      {7, "7ns"},
      {-1000000000, "-1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text);
    EXPECT_EQ(ParseDuration(c.text)->count(), c.ns) << c.text;
  }
}

// Decimal units are powers of 1000 and binary ones powers of 1024: 10MiB is 10 x 1048576 =
// 10485760, and 1.5 GiB is 1.5 x 1073741824 = 1610612736. Commas, a space before the unit and any
// letter case are accepted, and ki alone counts as binary.
TEST(ParseBytesTest, Table) {
  const struct {
    std::string text;
    uint64_t bytes;
  } good[] = {
      {"10MB", 10000000},
      {"10MiB", 10485760},
      {"1.5 GiB", 1610612736},
      {"42", 42},
      {"42 b", 42},
      {"1,000kb", 1000000},
      {"0", 0},
      {"3K", 3000},
      {"2ki", 2048},
      {"1EiB", 1152921504606846976ULL},
      {"15EB", 15000000000000000000ULL},
  };
  for (const auto& c : good) {
    auto b = ParseBytes(c.text);
    ASSERT_TRUE(b.ok()) << c.text << ": " << b.error().message();
    EXPECT_EQ(*b, c.bytes) << c.text;
  }
  // 15EB fits in uint64 but 20EB does not. Unit names appear lowercased in the messages, and text
  // that is not a number is quoted after its unit is removed.
  const struct {
    std::string text, error;
  } bad[] = {
      {"10XB", "unhandled size name: xb"},
      {"10 Bogus ", "unhandled size name: bogus"},
      {"20EB", "too large: 20EB"},
      {"", "parsing \"\": invalid syntax"},
      {"MB", "parsing \"\": invalid syntax"},
      {"1.2.3MB", "parsing \"1.2.3\": invalid syntax"},
  };
  for (const auto& c : bad) {
    auto b = ParseBytes(c.text);
    ASSERT_FALSE(b.ok()) << c.text;
    EXPECT_EQ(b.error().message(), c.error);
  }
}

}  // namespace
}  // namespace utils
