#pragma once

#include <string>
#include <string_view>

namespace utils {

// Appends text as a double-quoted string with backslash escapes: \" and \\, \a \b \f \n \r
// \t \v for those control characters, \xNN for other control characters and for bytes that
// are not valid UTF-8, \uNNNN for non-printable code points. Printable text, non-ASCII
// included, is kept as it is.
void AppendQuoted(std::string& out, std::string_view text);

// Decodes one UTF-8 code point at text[i]; returns its length in bytes, or 0 when the bytes
// there are not a valid encoding (the code point is then left unset).
size_t DecodeRune(std::string_view text, size_t i, char32_t& rune);

// Whether a code point is printable in the sense of the quoting above.
bool IsPrintable(char32_t rune);

// text quoted as AppendQuoted quotes it.
std::string Quote(std::string_view text);

}  // namespace utils
