/*
 * Quotes text with backslash escapes, walking it one code point at a time. DecodeRune decides
 * whether the bytes are valid UTF-8, and IsPrintable decides whether a valid code point is copied
 * raw or escaped.
 */
#include "utils/quote.h"

namespace utils {

// Reads s[i] without a bounds check, so i must be below s.size(). Truncated, overlong, surrogate
// and above-U+10FFFF sequences all return 0.
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t n;
  char32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return n;
}

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and the no-break space
  switch (r) {
    case 0xAD:    // soft hyphen
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
    case 0xFEFF:  // zero-width no-break space
    case 0xFFFE:
    case 0xFFFF: return false;
    default: break;
  }
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;  // embedding controls
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // supplementary private use
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, i, r);
    // An invalid sequence costs only its first byte, so decoding resumes at the next one: the
    // bytes E2 28 give \xe2 and then a plain "(".
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x80) {
            out.append("\\x");
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 15]);
          } else if (r < 0x10000) {
            out.append("\\u");
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
          } else {
            out.append("\\U");
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
          }
      }
    }
    // Advances by the decoded length for every valid code point, whichever branch wrote it.
    i += n;
  }
  out.push_back('"');
}

// Builds a fresh string; AppendQuoted is called directly when appending to an existing buffer, as
// ValidateURI does.
std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace utils
