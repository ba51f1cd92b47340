/*
 * Turns Accept and Accept-Encoding header text into a response format and a compression choice.
 * NegotiateFormat splits Accept at commas and semicolons, drops malformed media ranges,
 * stable-sorts entries by q and returns the first that names a supported format, falling back to
 * text. NegotiateEncoding reads coding tokens with optional q-values from one or more fields into
 * a fixed array, then picks among identity, gzip and zstd by highest q. Both work on string_view
 * slices of the header, so the input must outlive the parse.
 */
#include "prom/negotiate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace prom {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only A to Z are folded, so every other byte must match exactly.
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

// Splits s at sep, calling fn for each piece.
template <typename Fn>
void Split(std::string_view s, char sep, Fn fn) {
  // fn is called at least once: an empty s gives one empty piece, and a,,b gives a, an empty
  // piece, then b.
  while (true) {
    const size_t p = s.find(sep);
    fn(s.substr(0, p));
    if (p == std::string_view::npos) return;
    s.remove_prefix(p + 1);
  }
}

struct AcceptEntry {
  std::string_view type, subtype;
  std::string_view proto, encoding, version;
  double q = 1.0;
  size_t index = 0;
};

// Anything from_chars cannot read in full, such as 0.5x or an empty value, gives 0, so the entry
// sorts after all entries with a positive q.
double ParseQ(std::string_view v) {
  v = Trim(v);
  double q = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), q);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return 0;
  return q;
}

}  // namespace

Format NegotiateFormat(std::string_view accept) {
  std::vector<AcceptEntry> entries;
  Split(accept, ',', [&](std::string_view part) {
    part = Trim(part);
    AcceptEntry e;
    e.index = entries.size();
    bool first = true;
    bool valid = true;
    Split(part, ';', [&](std::string_view piece) {
      if (first) {
        first = false;
        const size_t slash = piece.find('/');
        // A piece without a slash is kept only as a lone star, treated as star/star; two slashes
        // drop the entry too.
        if (slash == std::string_view::npos) {
          if (Trim(piece) != "*") valid = false;
          e.type = "*";
          e.subtype = "*";
        } else if (piece.find('/', slash + 1) != std::string_view::npos) {
          valid = false;
        } else {
          e.type = Trim(piece.substr(0, slash));
          e.subtype = Trim(piece.substr(slash + 1));
        }
        return;
      }
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) return;
      const std::string_view key = Trim(piece.substr(0, eq));
      const std::string_view value = Trim(piece.substr(eq + 1));
      if (key == "q") {
        e.q = ParseQ(piece.substr(eq + 1));
      } else if (key == "proto") {
        e.proto = value;
      } else if (key == "encoding") {
        e.encoding = value;
      } else if (key == "version") {
        e.version = value;
      }
    });
    if (valid) entries.push_back(e);
  });
  // Stable, so entries of equal q keep header order and the earlier one decides.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AcceptEntry& a, const AcceptEntry& b) { return a.q > b.q; });
  for (const AcceptEntry& e : entries) {
    // Type and subtype compare case-insensitively, but proto and encoding must match exactly; an
    // unknown encoding falls through to the next entry.
    if (EqualFold(e.type, "application") && EqualFold(e.subtype, "vnd.google.protobuf") &&
        e.proto == "io.prometheus.client.MetricFamily") {
      if (e.encoding == "delimited") return Format::kProtoDelimited;
      if (e.encoding == "text") return Format::kProtoText;
      if (e.encoding == "compact-text") return Format::kProtoCompact;
    }
    if (EqualFold(e.type, "text") && EqualFold(e.subtype, "plain") &&
        (e.version == "0.0.4" || e.version.empty())) {
      return Format::kText;
    }
  }
  return Format::kText;
}

std::string_view ContentType(Format f) {
  switch (f) {
    case Format::kText: return "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited; escaping=underscores";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text; escaping=underscores";
    case Format::kProtoCompact:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text; escaping=underscores";
  }
  return "";
}

namespace {

struct CodingSpec {
  std::string_view value;
  double q;
};

// q-values as HTTP writes them: "0", "1", or either with up to three decimals after ".".
// Returns -1 when the text is not one.
double ExpectQuality(std::string_view& s) {
  // Reads the leading digit, then any run of decimal digits; for 0.25, n is 25 and d is 100,
  // giving 0.25. s is advanced past what was read.
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return -1;
  double q = s[0] == '1' ? 1 : 0;
  s.remove_prefix(1);
  if (s.empty() || s[0] != '.') return q;
  s.remove_prefix(1);
  double n = 0, d = 1;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    n = n * 10 + (s[0] - '0');
    d *= 10;
    s.remove_prefix(1);
  }
  return q + n / d;
}

bool IsTokenChar(char c) {
  if (c <= ' ' || c >= 0x7F) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}': return false;
    default: return true;  // '/' included: media ranges are accepted as values too
  }
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

}  // namespace

Encoding NegotiateEncoding(std::string_view header) {
  return NegotiateEncoding(std::span<const std::string_view>(&header, 1));
}

Encoding NegotiateEncoding(std::span<const std::string_view> fields) {
  // At most 32 entries are kept over all fields; once full, later fields are not read.
  std::array<CodingSpec, 32> specs;
  size_t n = 0;
  for (std::string_view s : fields) {
    // Read until the first malformed entry; what came before it counts.
    while (n < specs.size()) {
      SkipSpace(s);
      size_t len = 0;
      while (len < s.size() && IsTokenChar(s[len])) ++len;
      // An empty token, such as a leading comma or an empty field, ends this field.
      if (len == 0) break;
      CodingSpec spec{s.substr(0, len), 1.0};
      s.remove_prefix(len);
      SkipSpace(s);
      if (!s.empty() && s[0] == ';') {
        s.remove_prefix(1);
        SkipSpace(s);
        // Only a q parameter may follow a semicolon; any other drops this entry and ends the
        // field, keeping earlier entries.
        if (!(s.size() >= 2 && (s[0] == 'q' || s[0] == 'Q') && s[1] == '=')) break;
        s.remove_prefix(2);
        spec.q = ExpectQuality(s);
        if (spec.q < 0) break;
      }
      specs[n++] = spec;
      SkipSpace(s);
      if (s.empty() || s[0] != ',') break;
      s.remove_prefix(1);
    }
  }
  // Offers are tried in this order with a strict comparison, so the earlier offer wins a tie:
  // gzip, zstd gives gzip, and a lone star gives identity.
  static constexpr std::pair<std::string_view, Encoding> kOffers[] = {
      {"identity", Encoding::kIdentity}, {"gzip", Encoding::kGzip}, {"zstd", Encoding::kZstd}};
  Encoding best = Encoding::kIdentity;
  double best_q = -1;
  for (const auto& [name, enc] : kOffers) {
    for (size_t i = 0; i < n; ++i) {
      if (specs[i].q > best_q && (specs[i].value == "*" || EqualFold(specs[i].value, name))) {
        best_q = specs[i].q;
        best = enc;
      }
    }
  }
  // A best q of 0 means the matching entries refused their coding, as with gzip;q=0 alone, so
  // identity is sent.
  if (best_q == 0) return Encoding::kIdentity;
  return best;
}

std::string_view EncodingName(Encoding e) {
  switch (e) {
    case Encoding::kIdentity: return "identity";
    case Encoding::kGzip: return "gzip";
    case Encoding::kZstd: return "zstd";
  }
  return "identity";
}

}  // namespace prom
