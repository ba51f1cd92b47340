#pragma once

#include <string>
#include <string_view>

namespace utils {

// Appends s as a JSON string, quoted, with <, > and & (and U+2028, U+2029) escaped as \u
// sequences so the text is safe inside HTML, and bytes that are not UTF-8 replaced by
// U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace utils
