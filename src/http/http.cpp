/*
 * Header lookups, reply helpers and percent coding for the HTTP layer. Every header lookup scans
 * the fields vector in arrival order with EqualFold. Get therefore returns the first match,
 * GetJoined and Values keep every match in order, and Set first removes every spelling of the
 * name. Error, NotFound and Redirect only fill a ResponseWriter's headers, status and body;
 * nothing is sent from here. UnescapePath decodes request paths, and EscapePath encodes the clean
 * paths placed in redirect locations.
 */
#include "http/http.h"

namespace http {

// Folds only ASCII A to Z, so other bytes must match exactly, and strings of different length
// never match: "Content-Type" equals "content-type" but not "content-type ".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::string Headers::GetJoined(std::string_view name) const {
  std::string out;
  for (const auto& [k, v] : fields_) {
    if (!EqualFold(k, name)) continue;
    if (!out.empty()) out.append(", ");
    out.append(v);
  }
  return out;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

void Headers::Set(std::string name, std::string value) {
  // Deleting first removes every earlier field of that name in any case, so after
  // Set("content-type", x) Get returns x even if "Content-Type" had been added twice.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  Headers& h = w.Header();
  h.Del("Content-Encoding");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // WriteHeader keeps only the first status, so an Error after a handler set or wrote one keeps
  // that earlier code; Body() then drops anything written or shared so far, leaving only the text
  // and its line end.
  w.WriteHeader(code);
  w.Body().clear();
  w.Write(text);
  w.Write("\n");
}

void NotFound(ResponseWriter& w, const Request&) { Error(w, "404 page not found", 404); }

namespace {

void AppendHTMLEscaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '&': out.append("&amp;"); break;
      case '\'': out.append("&#39;"); break;
      case '"': out.append("&#34;"); break;
      default: out.push_back(c);
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  Headers& h = w.Header();
  // Checked before Set so that only a Content-Type chosen by the handler suppresses the HTML.
  // Without one, a GET redirected to "/b" with 301 gets <a href="/b">Moved Permanently</a>. and
  // two line ends, and a HEAD gets only the Content-Type.
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", std::string(url));
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    std::string body = "<a href=\"";
    AppendHTMLEscaped(body, url);
    body.append("\">").append(StatusText(code)).append("</a>.\n\n");
    w.Write(body);
  }
}

bool UnescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Each escape needs two more bytes: for "a%4" at i=1, i+2 = 3 is not below the size 3, so the
    // path is rejected rather than read past its end.
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Unreserved characters, "/", the sub-delimiters, ":" and "@" stay literal. Every other byte,
    // including "%", "?", "#", space and non-ASCII, becomes %XX in upper-case hex: a space becomes
    // "%20", and é in UTF-8 becomes "%C3%A9".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '!' ||
                      c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                      c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace http
