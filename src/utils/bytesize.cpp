/*
 * Splits the text into a leading number and a unit name, reads the number as a double, and scales
 * it by the matching multiplier from a fixed table.
 */
#include "utils/bytesize.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

namespace utils {

Result<uint64_t> ParseBytes(std::string_view text) {
  size_t end = 0;
  while (end < text.size() &&
         ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == ',')) {
    ++end;
  }
  std::string num;
  for (const char c : text.substr(0, end)) {
    if (c != ',') num.push_back(c);
  }
  double f = 0;
  const auto r = std::from_chars(num.data(), num.data() + num.size(), f);
  // The ptr check refuses a number read only in part, such as "1.2.3".
  if (num.empty() || r.ec != std::errc() || r.ptr != num.data() + num.size()) {
    return Error("parsing \"" + num + "\": invalid syntax");
  }
  std::string unit(text.substr(end));
  while (!unit.empty() && std::isspace(static_cast<unsigned char>(unit.back()))) unit.pop_back();
  size_t lead = 0;
  while (lead < unit.size() && std::isspace(static_cast<unsigned char>(unit[lead]))) ++lead;
  unit.erase(0, lead);
  // Trimmed and lower-cased, so "10 KiB" gives unit "kib".
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Unit {
    std::string_view a, b;
    double multiplier;
  };
  static constexpr Unit kUnits[] = {
      {"", "b", 1},
      {"k", "kb", 1e3},
      {"m", "mb", 1e6},
      {"g", "gb", 1e9},
      {"t", "tb", 1e12},
      {"p", "pb", 1e15},
      {"e", "eb", 1e18},
      {"ki", "kib", 1024.0},
      {"mi", "mib", 1048576.0},
      {"gi", "gib", 1073741824.0},
      {"ti", "tib", 1099511627776.0},
      {"pi", "pib", 1125899906842624.0},
      {"ei", "eib", 1152921504606846976.0},
  };
  for (const Unit& u : kUnits) {
    if (unit != u.a && unit != u.b) continue;
    // Worked: "1.5 KiB" gives 1.5 * 1024 = 1536; the cast drops any fraction, so "1.5b" is 1.
    const double bytes = f * u.multiplier;
    // 2^64 as a double; results at or above it do not fit uint64_t.
    if (bytes >= 18446744073709551616.0) return Error("too large: " + std::string(text));
    return static_cast<uint64_t>(bytes);
  }
  return Error("unhandled size name: " + unit);
}

}  // namespace utils
