/*
 * Reads duration text into signed nanoseconds and writes nanoseconds back as text. ParseDuration
 * adds each number-and-unit pair to an unsigned magnitude capped at 2^63 and applies the sign only
 * at the end. FormatDuration picks ns, µs or ms below one second, and an hours-minutes-seconds
 * form from one second up.
 */
#include "utils/duration.h"

#include <cstdint>
#include <limits>

namespace utils {
namespace {

// Syntax and range errors quote the whole input, not the failing part.
Error Invalid(std::string_view text) {
  return Error("time: invalid duration \"" + std::string(text) + "\"");
}

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t UnitScale(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // µ (micro sign, mu)
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Bare "0", signed or not, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);
  constexpr uint64_t kMax = uint64_t{1} << 63;  // magnitude of the most negative value
  uint64_t total = 0;
  while (!s.empty()) {
    // The number: integer part, optional fraction.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(text);
    uint64_t whole = 0;
    bool whole_overflow = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Keeps whole * 10 + 9 at or below 2^63; past that the number is marked and refused once
      // scanned.
      if (whole > (kMax - 9) / 10) whole_overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool had_whole = i > 0;
    uint64_t frac = 0;
    double frac_scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        had_frac = true;
        // Digits past about eighteen are skipped, bounding frac while frac_scale still matches the
        // digits kept.
        if (frac < (uint64_t{1} << 62) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          frac_scale *= 10;
        }
      }
    }
    // A lone "." is invalid, while ".5s" and "5.s" are accepted.
    if (!had_whole && !had_frac) return Invalid(text);
    if (whole_overflow) return Invalid(text);
    s.remove_prefix(i);
    // The unit: everything up to the next digit or point.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error("time: missing unit in duration \"" + std::string(text) + "\"");
    const std::string_view unit = s.substr(0, u);
    const uint64_t scale = UnitScale(unit);
    if (scale == 0) {
      return Error("time: unknown unit \"" + std::string(unit) + "\" in duration \"" +
                   std::string(text) + "\"");
    }
    s.remove_prefix(u);
    // Checked before multiplying so whole * scale cannot wrap.
    if (whole > kMax / scale) return Invalid(text);
    uint64_t v = whole * scale;
    if (frac > 0) {
      // Worked: "1.5s" has frac 5 and frac_scale 10, adding 5 * (1e9 / 10) = 500000000 to 1e9.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(scale) / frac_scale));
      if (v > kMax) return Invalid(text);
    }
    // Parts simply sum, so "1h30m" is 5400e9 ns and "1s1s" is 2e9 ns.
    total += v;
    if (total > kMax) return Invalid(text);
  }
  // A positive total may reach only 2^63 - 1, a negative one exactly 2^63.
  if (!neg && total > kMax - 1) return Invalid(text);
  const int64_t signed_total =
      neg ? (total == kMax ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total))
          : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(signed_total);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // -(n + 1) + 1 gets the magnitude without negating the most negative value.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (n < 0) out.push_back('-');
  const auto frac_text = [](uint64_t v, int digits) {
    // v holds `digits` fraction digits; drop trailing zeros.
    std::string f(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
      f[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::string() : "." + f;
  };
  if (u < 1000000000) {
    // Below a second: the largest unit that keeps an integer part.
    if (u < 1000) return out + std::to_string(u) + "ns";
    // Worked: 1500 ns gives "1" and ".5", so "1.5µs".
    if (u < 1000000) return out + std::to_string(u / 1000) + frac_text(u % 1000, 3) + "\xC2\xB5s";
    return out + std::to_string(u / 1000000) + frac_text(u % 1000000, 6) + "ms";
  }
  const uint64_t secs = u / 1000000000;
  const uint64_t nanos = u % 1000000000;
  const uint64_t hours = secs / 3600;
  // Worked: 5400.25 s gives hours 1, mins 30 and "1h30m0.25s"; minutes are written whenever hours
  // are, even at zero.
  const uint64_t mins = secs / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  out += std::to_string(secs % 60) + frac_text(nanos, 9) + "s";
  return out;
}

}  // namespace utils
