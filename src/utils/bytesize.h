#pragma once

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace utils {

// Parses a human-readable byte size: the leading run of digits, "." and "," is the number
// (commas dropped), the rest, trimmed and lower-cased, the unit: "" or "b"; SI "k"/"kb" to
// "e"/"eb" (powers of 1000); IEC "ki"/"kib" to "ei"/"eib" (powers of 1024). The result is cut
// to whole bytes and must be below 2^64. Errors: "unhandled size name: <unit>",
// "too large: <text>", or the number reader's error when there is no number.
Result<uint64_t> ParseBytes(std::string_view text);

}  // namespace utils
