/*
 * Parsers for white-space separated kernel text. SplitFields cuts a line into views of its fields.
 * The number parsers check the whole string themselves before handing it to std::from_chars, so a
 * sign, space or trailing character becomes an invalid-syntax error rather than a partial value.
 */
#include "kstat/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kstat {

const utils::ErrorCode kLineTooLong{"line too long"};

size_t SplitFields(std::string_view s, std::span<std::string_view> out) {
  size_t n = 0;
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size()) break;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Fields past out's capacity are still counted, so "a  b c" with room for 2 stores "a" and "b"
    // and returns 3.
    if (n < out.size()) out[n] = s.substr(start, i - start);
    ++n;
  }
  return n;
}

namespace {

utils::Error SyntaxError(std::string_view s) {
  return utils::Error("parsing \"" + std::string(s) + "\": invalid syntax");
}

utils::Error RangeError(std::string_view s) {
  return utils::Error("parsing \"" + std::string(s) + "\": value out of range");
}

template <typename T>
utils::Result<T> ParseUnsigned(std::string_view s) {
  // Only plain digits pass, so "+5", "-0" and "" are syntax errors before from_chars is reached.
  if (s.empty() || s[0] == '+' || s[0] == '-') return SyntaxError(s);
  for (const char c : s) {
    if (c < '0' || c > '9') return SyntaxError(s);
  }
  T v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Range is tested before the end check, so "4294967296" read as 32 bits fails with value out of
  // range.
  if (r.ec == std::errc::result_out_of_range) return RangeError(s);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return SyntaxError(s);
  return v;
}

}  // namespace

utils::Result<uint64_t> ParseUint64(std::string_view s) { return ParseUnsigned<uint64_t>(s); }
utils::Result<uint32_t> ParseUint32(std::string_view s) { return ParseUnsigned<uint32_t>(s); }

utils::Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return SyntaxError(s);
  for (const char c : digits) {
    if (c < '0' || c > '9') return SyntaxError(s);
  }
  int64_t v = 0;
  // from_chars takes a leading '-' but not '+', so a plus sign is stepped over here while a minus
  // is left for it to read.
  const char* begin = s[0] == '+' ? s.data() + 1 : s.data();
  const auto r = std::from_chars(begin, s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) return RangeError(s);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return SyntaxError(s);
  return v;
}

utils::Result<double> ParseFloat64(std::string_view s) {
  // Decimal and exponent forms, "inf", "infinity" and "nan" in any case, with a sign.
  if (s.empty()) return SyntaxError(s);
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // OR-ing with 0x20 lowers ASCII capital letters, so "INF" and "NaN" match the lowercase
      // literals.
      if ((a[i] | 0x20) != b[i]) return false;
    }
    return true;
  };
  if (lower_eq(body, "inf") || lower_eq(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sign is dropped here: "-nan" gives the same quiet NaN as "nan".
  if (lower_eq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Requiring a digit or '.' first stops a second sign. Without this check, "+-1" would reach
  // from_chars, which accepts the '-', and would parse as -1.
  if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) {
    return SyntaxError(s);
  }
  double v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ptr != body.data() + body.size()) return SyntaxError(s);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow to zero is not.
    if (std::strtod(std::string(body).c_str(), nullptr) != 0) return RangeError(s);
    return neg ? -0.0 : 0.0;
  }
  if (r.ec != std::errc()) return SyntaxError(s);
  return neg ? -v : v;
}

}  // namespace kstat
