#include "utils/format_float.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace utils {

namespace {

size_t FormatWhole(char* buf, double v) {
  char* o = buf;
  uint64_t u;
  if (v < 0) {
    *o++ = '-';
    u = static_cast<uint64_t>(-v);
  } else {
    u = static_cast<uint64_t>(v);
  }
  char digits[20];
  const auto r = std::to_chars(digits, digits + sizeof digits, u);
  const size_t nd = static_cast<size_t>(r.ptr - digits);
  if (nd <= 6) {  // decimal exponent below 6: plain
    std::memcpy(o, digits, nd);
    return static_cast<size_t>(o - buf) + nd;
  }
  size_t sig = nd;
  while (sig > 1 && digits[sig - 1] == '0') --sig;
  *o++ = digits[0];
  if (sig > 1) {
    *o++ = '.';
    std::memcpy(o, digits + 1, sig - 1);
    o += sig - 1;
  }
  *o++ = 'e';
  *o++ = '+';
  const size_t exp = nd - 1;  // 6 to 15
  if (exp < 10) *o++ = '0';
  o = std::to_chars(o, o + 2, exp).ptr;
  return static_cast<size_t>(o - buf);
}

}  // namespace

size_t FormatFloat(char* buf, double v) {
  if (std::isnan(v)) {
    std::memcpy(buf, "NaN", 3);
    return 3;
  }
  if (std::isinf(v)) {
    std::memcpy(buf, v > 0 ? "+Inf" : "-Inf", 4);
    return 4;
  }
  if (v == 0) {
    if (std::signbit(v)) {
      std::memcpy(buf, "-0", 2);
      return 2;
    }
    buf[0] = '0';
    return 1;
  }
  // Whole numbers below 2^53 (most counters): their shortest digits are their decimal digits
  // without trailing zeros, so no float-to-text search is needed.
  if (std::fabs(v) < 9007199254740992.0 && v == std::trunc(v)) return FormatWhole(buf, v);
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX[X].
  char sci[kFloatBufferSize];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* end = res.ptr;
  const char* p = sci;
  const bool neg = *p == '-';
  if (neg) ++p;
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  int exp = 0;
  // from_chars reads the '-' itself but refuses a '+'.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp);
  if (exp < -4 || exp >= 6) {
    // to_chars already writes Go's layout: sign, at least two exponent digits.
    const size_t n = static_cast<size_t>(end - sci);
    std::memcpy(buf, sci, n);
    return n;
  }
  // Collect the significant digits without the point.
  char digits[24];
  size_t nd = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  char* o = buf;
  if (neg) *o++ = '-';
  if (exp < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = -1; i > exp; --i) *o++ = '0';
    std::memcpy(o, digits, nd);
    o += nd;
  } else {
    const size_t int_digits = static_cast<size_t>(exp) + 1;
    for (size_t i = 0; i < int_digits; ++i) *o++ = i < nd ? digits[i] : '0';
    if (nd > int_digits) {
      *o++ = '.';
      std::memcpy(o, digits + int_digits, nd - int_digits);
      o += nd - int_digits;
    }
  }
  return static_cast<size_t>(o - buf);
}

void AppendFloat(std::string& out, double v) {
  char buf[kFloatBufferSize];
  out.append(buf, FormatFloat(buf, v));
}

}  // namespace utils
