#pragma once

#include <string>

namespace utils {

// Appends v the way Go's strconv.FormatFloat(v, 'g', -1, 64) writes it: the shortest digits
// that read back to the same double, in exponent form (at least two exponent digits, with a
// sign) when the decimal exponent is below -4 or at least 6, else plain. Infinities are
// "+Inf" and "-Inf", NaN is "NaN".
void AppendFloat(std::string& out, double v);

// The same into a buffer of at least kFloatBufferSize bytes; returns the length written.
inline constexpr size_t kFloatBufferSize = 32;
size_t FormatFloat(char* buf, double v);

}  // namespace utils
