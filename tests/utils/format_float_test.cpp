// Numbers as Go's strconv.FormatFloat(v, 'g', -1, 64) writes them.

#include "utils/format_float.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace utils {
namespace {

std::string Format(double v) {
  char buf[kFloatBufferSize];
  const size_t n = FormatFloat(buf, v);
  EXPECT_LE(n, kFloatBufferSize);
  std::string s(buf, n);
  std::string appended = "x";
  AppendFloat(appended, v);
  EXPECT_EQ(appended, "x" + s) << "AppendFloat and FormatFloat disagree";
  return s;
}

TEST(FormatFloatTest, WritesWhatGoWrites) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {100, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5, "1.5"},
      {-1.5e-7, "-1.5e-07"},
      // Plain up to a decimal exponent of 5, exponent form from 6.
      {100000, "100000"},
      {123456, "123456"},
      {123456.7, "123456.7"},
      {999999, "999999"},
      {999999.5, "999999.5"},
      {512000, "512000"},
      {1e6, "1e+06"},
      {-1e6, "-1e+06"},
      {1234567, "1.234567e+06"},
      {1e15, "1e+15"},
      {9007199254740992.0, "9.007199254740992e+15"},  // 2^53
      {1e21, "1e+21"},
      {1e23, "1e+23"},
      {1e100, "1e+100"},
      {DBL_MAX, "1.7976931348623157e+308"},
      // Plain down to a decimal exponent of -4, exponent form below.
      {0.000123, "0.000123"},
      {1e-4, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {1e-5, "1e-05"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {0.001 * 1500, "1.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.v), c.want) << "for " << c.want;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// -?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?
bool IsPlain(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  const size_t point = s.find('.');
  const std::string_view whole = s.substr(0, point);
  if (!AllDigits(whole) || (whole.size() > 1 && whole[0] == '0')) return false;
  if (point == std::string_view::npos) return true;
  const std::string_view frac = s.substr(point + 1);
  return AllDigits(frac) && frac.back() != '0';
}

// -?[1-9](\.[0-9]*[1-9])?e[+-][0-9]{2,3}
bool IsExponent(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  const size_t e = s.find('e');
  if (e == std::string_view::npos) return false;
  const std::string_view m = s.substr(0, e), x = s.substr(e + 1);
  if (m.empty() || m[0] < '1' || m[0] > '9') return false;
  if (m.size() > 1 && !(m[1] == '.' && AllDigits(m.substr(2)) && m.back() != '0')) return false;
  return x.size() >= 3 && x.size() <= 4 && (x[0] == '+' || x[0] == '-') && AllDigits(x.substr(1));
}

// For every finite double: the text reads back to the same bits, is laid out as Go lays it
// out, and has no more significant digits than needed.
TEST(FormatFloatTest, RandomDoublesRoundTripInGoLayout) {
  std::mt19937_64 rng(20240601);
  std::uniform_real_distribution<double> mid(-7, 8);  // decimal exponents around the switch
  for (int i = 0; i < 200000; ++i) {
    double v;
    if (i % 2 == 0) {
      uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v)) continue;
    } else {
      // Short decimals near the layout switch, where the digits and the exponent interact.
      const double e = std::floor(mid(rng));
      v = std::round(std::ldexp(static_cast<double>(rng() >> 11), -53) * 1e4) * std::pow(10, e - 4);
      if (rng() & 1) v = -v;
    }
    const std::string s = Format(v);
    SCOPED_TRACE(s);

    const double back = std::strtod(s.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << "does not read back";

    // The decimal exponent of the written digits decides the layout.
    const size_t e = s.find('e');
    const std::string mantissa = s.substr(0, e);
    int exp10;
    if (e != std::string::npos) {
      ASSERT_TRUE(IsExponent(s));
      exp10 = std::atoi(s.c_str() + e + 1);
      EXPECT_TRUE(exp10 < -4 || exp10 >= 6) << "exponent form for a plain exponent";
    } else {
      ASSERT_TRUE(IsPlain(s));
      const size_t start = s[0] == '-' ? 1 : 0;
      const size_t point = std::min(s.find('.'), s.size());
      if (s[start] != '0') {
        exp10 = static_cast<int>(point - start) - 1;
      } else if (point == s.size()) {
        exp10 = 0;  // zero
      } else {
        exp10 = -static_cast<int>(s.find_first_not_of('0', point + 1) - point);
      }
      EXPECT_TRUE(exp10 >= -4 && exp10 < 6) << "plain form for exponent " << exp10;
    }

    // Shortest: one significant digit fewer does not read back.
    std::string digits;
    for (const char c : mantissa) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    digits.erase(0, digits.find_first_not_of('0'));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // Next to a power of two the nearest shorter decimal may lie on the narrow side of the
    // interval that reads back while a farther one does not; such values are skipped.
    int unused;
    if (digits.size() > 1 && std::frexp(std::fabs(v), &unused) != 0.5) {
      char shorter[40];
      std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits.size()) - 2, v);
      const double b = std::strtod(shorter, nullptr);
      EXPECT_NE(std::memcmp(&b, &v, sizeof v), 0) << shorter << " reads back too";
    }
  }
}

}  // namespace
}  // namespace utils
