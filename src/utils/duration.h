#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

// Parses a duration: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), as in "1h30m" or
// "1.5s"; "0" needs no unit. Errors read `time: invalid duration "x"`, `time: missing unit in
// duration "1"` and `time: unknown unit "x" in duration "1x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text that ParseDuration reads back: "1s", "1h30m0s", "1.5s", "0s", "168h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace utils
