/*
 * Writes a snapshot in the Prometheus text exposition format, and routes a Format to its encoder.
 * For each family, EncodeText writes a HELP line with the help text escaped and a TYPE line. It
 * then writes one line per sample in the family's range, with labels in the descriptor's sorted
 * order, quoted and escaped.
 */
#include <cstring>

#include "prom/encode.h"
#include "utils/format_float.h"

namespace prom {
namespace {

// Appends s with a backslash written as two, a line end as backslash-n and, when quote is set,
// a double quote as backslash-quote.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  // Most values need no escape: find that out in one pass and copy them whole.
  size_t i = 0;
  while (i < s.size() && s[i] != '\\' && s[i] != '\n' && !(quote && s[i] == '"')) ++i;
  // The scan reached the end, so nothing needs escaping and the string goes out in one append;
  // otherwise i already points at the first character to escape.
  if (i == s.size()) {
    out.append(s);
    return;
  }
  size_t start = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char* rep = nullptr;
    if (c == '\\') {
      rep = "\\\\";
    } else if (c == '\n') {
      rep = "\\n";
    } else if (c == '"' && quote) {
      rep = "\\\"";
    } else {
      continue;
    }
    // Flushes the plain run since the last escape, then the two-byte replacement; for a, newline,
    // b this appends a, then backslash-n, and b after the loop.
    out.append(s.data() + start, i - start);
    out.append(rep, 2);
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

}  // namespace

void EncodeText(const Snapshot& s, std::string& out) {
  char num[utils::kFloatBufferSize];
  for (const Family& f : s.families()) {
    out.append("# HELP ").append(f.name).push_back(' ');
    AppendEscaped(out, f.help, false);
    out.append("\n# TYPE ").append(f.name).push_back(' ');
    out.append(TypeName(f.type)).push_back('\n');
    for (uint32_t pos = f.begin; pos < f.end; ++pos) {
      const Sample& m = s.sample(pos);
      out.append(f.name);
      const auto order = m.desc->sorted_order();
      if (!order.empty()) {
        const auto& names = m.desc->label_names();
        char sep = '{';
        for (const uint8_t i : order) {
          out.push_back(sep);
          sep = ',';
          out.append(names[i]).append("=\"", 2);
          AppendEscaped(out, s.label(m, i), true);
          out.push_back('"');
        }
        out.push_back('}');
      }
      out.push_back(' ');
      out.append(num, utils::FormatFloat(num, m.value));
      out.push_back('\n');
    }
  }
}

void Encode(Format f, const Snapshot& s, std::string& out) {
  switch (f) {
    case Format::kText: return EncodeText(s, out);
    case Format::kProtoDelimited: return EncodeProtoDelimited(s, out);
    case Format::kProtoText: return EncodeProtoText(s, out);
    case Format::kProtoCompact: return EncodeProtoCompact(s, out);
  }
}

}  // namespace prom
