/*
 * Validates scrape URIs. ParseRequestURI checks for control characters, splits off the scheme,
 * then checks host, port, user information and percent escapes; ValidateURI then allows only http
 * and https. RedactURI masks the password in any text it is given, and ValidateURI quotes the
 * redacted form in its errors so the password is not written out.
 */
#include "utils/uri.h"

#include "utils/quote.h"

namespace utils {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// The scheme and what follows its ":"; no scheme when the text does not start with one.
Result<SchemeSplit> GetScheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, s};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return SchemeSplit{s.substr(0, i), s.substr(i + 1)};
    }
    return SchemeSplit{{}, s};
  }
  return SchemeSplit{{}, s};
}

// Checks percent escapes: every "%" is followed by two hexadecimal digits.
Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The bounds are checked before reading s[i + 1] and s[i + 2]: a trailing "%4" gives the error
    // with "%4" as its text.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string bad(s.substr(i, 3));
      return Error("invalid URL escape \"" + bad + "\"");
    }
    i += 2;
  }
  return Ok();
}

bool ValidPort(std::string_view colon_port) {
  // An empty string (no port) and a bare ":" are both accepted; only digits may follow the colon.
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (const char c : colon_port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold literally (besides letters, digits and "%" escapes).
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

Status CheckHost(std::string_view host) {
  for (const char c : host) {
    if (!HostChar(c)) {
      return Error("invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  // For a bracketed literal such as "[::1]:9100", the port is what follows "]", so the inner
  // colons never count. Escapes are checked only inside the brackets.
  if (!host.empty() && host[0] == '[') {
    const size_t end = host.find(']');
    if (end == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view port = host.substr(end + 1);
    if (!ValidPort(port)) return Error("invalid port \"" + std::string(port) + "\" after host");
    return CheckEscapes(host.substr(1, end - 1));
  }
  // Otherwise the last colon starts the port: "h:80" passes, and "h:abc" fails with port ":abc".
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidPort(port)) return Error("invalid port \"" + std::string(port) + "\" after host");
  }
  return CheckEscapes(host);
}

bool ValidUserinfo(std::string_view s) {
  for (const char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

// Why the text is not a request URI, or none; sets scheme (lower-cased) otherwise.
Status ParseRequestURI(std::string_view raw, std::string& scheme) {
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error("net/url: invalid control character in URL");
    }
  }
  if (raw.empty()) return Error("empty url");
  // Accepted with the scheme left empty, so ValidateURI then rejects it as an unsupported scheme.
  if (raw == "*") return Ok();
  auto split = GetScheme(raw);
  if (!split.ok()) return split.error();
  scheme.assign(split->scheme);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = split->rest;
  // The query is cut off first, so its characters are not checked as path or host.
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest[0] != '/') {
    if (!scheme.empty()) return Ok();  // opaque, as in "mailto:x"
    return Error("invalid URI for request");
  }
  if (!scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    const size_t at = authority.rfind('@');
    if (Status st = CheckHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
        !st.ok()) {
      return st;
    }
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
      if (Status st = CheckEscapes(userinfo); !st.ok()) return st;
    }
  }
  return CheckEscapes(rest);
}

}  // namespace

std::string RedactURI(std::string_view text) {
  auto split = GetScheme(text);
  if (!split.ok() || split->scheme.empty()) return std::string(text);
  const std::string_view rest = split->rest;
  if (rest.substr(0, 2) != "//") return std::string(text);
  // The authority's offset within text itself, two past the "//", so the output can be cut from
  // the original.
  const size_t auth_begin = static_cast<size_t>(rest.data() - text.data()) + 2;
  std::string_view authority = text.substr(auth_begin);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, auth_begin + colon + 1));
  out.append("xxxxx");
  out.append(text.substr(auth_begin + at));
  return out;
}

Status ValidateURI(std::string_view text) {
  std::string scheme;
  if (Status st = ParseRequestURI(text, scheme); !st.ok()) {
    std::string msg = "invalid URI format: parse ";
    utils::AppendQuoted(msg, RedactURI(text));
    msg.append(": ").append(st.error().message());
    return Error(std::move(msg));
  }
  if (scheme == "http" || scheme == "https") return Ok();
  return Error("unsupported scheme: " + scheme);
}

}  // namespace utils
