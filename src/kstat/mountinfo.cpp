#include "kstat/mountinfo.h"

#include <cstddef>

#include "kstat/read.h"
#include "kstat/text.h"

namespace kstat {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// The character an escape at the start of s stands for, or 0 when s does not start with
// one of the four escapes. Any other backslash sequence is text.
char EscapeAt(std::string_view s) {
  if (s.size() < 4 || s[0] != '\\') return 0;
  const std::string_view e = s.substr(1, 3);
  if (e == "040") return ' ';
  if (e == "011") return '\t';
  if (e == "012") return '\n';
  if (e == "134") return '\\';
  return 0;
}

// The field with its escapes decoded: the field itself when it holds none, else a view of
// the decoded text appended to decoded. Decoding only shrinks a field, and the caller
// reserved as much room as the whole text, so decoded never reallocates under earlier views.
std::string_view Decode(std::string_view field, std::string& decoded) {
  size_t first = field.find('\\');
  while (first != std::string_view::npos && EscapeAt(field.substr(first)) == 0) {
    first = field.find('\\', first + 1);
  }
  if (first == std::string_view::npos) return field;
  if (decoded.size() + field.size() > decoded.capacity()) return field;  // cannot happen
  const size_t start = decoded.size();
  decoded.append(field.substr(0, first));
  for (size_t i = first; i < field.size();) {
    if (const char c = EscapeAt(field.substr(i)); c != 0) {
      decoded.push_back(c);
      i += 4;
    } else {
      decoded.push_back(field[i]);
      ++i;
    }
  }
  return std::string_view(decoded.data() + start, decoded.size() - start);
}

}  // namespace

utils::Status ParseMountInfo(std::string_view text, std::vector<MountInfo>& out,
                             std::string& decoded) {
  out.clear();
  decoded.clear();
  decoded.reserve(text.size());
  utils::Status st = ForEachLine(text, [&](std::string_view line) {
    // The first six fields, the first "-" and the two fields after it; lines can carry any
    // number of optional fields, so the fields are walked rather than stored.
    std::string_view head[6];
    std::string_view fs_type;
    std::string_view source;
    size_t n = 0;
    size_t sep = kNone;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && IsSpace(line[i])) ++i;
      if (i == line.size()) break;
      const size_t start = i;
      while (i < line.size() && !IsSpace(line[i])) ++i;
      const std::string_view field = line.substr(start, i - start);
      if (n < 6) head[n] = field;
      if (sep == kNone) {
        if (field == "-") sep = n;
      } else if (n == sep + 1) {
        fs_type = field;
      } else if (n == sep + 2) {
        source = field;
      }
      ++n;
    }
    if (n < 10 || sep == kNone || n - sep - 1 < 3) return utils::Ok();

    MountInfo m;
    m.fs_type = fs_type;
    m.mount_point = Decode(head[4], decoded);
    // In a line whose "-" comes early the source can be the mount point field itself:
    // decode that field once.
    m.device = source.data() == head[4].data() ? m.mount_point : Decode(source, decoded);
    m.options = head[5];
    const std::string_view dev = head[2];
    const size_t colon = dev.find(':');
    m.major = dev.substr(0, colon);
    m.minor = colon == std::string_view::npos ? std::string_view() : dev.substr(colon + 1);
    out.push_back(m);
    return utils::Ok();
  });
  if (!st.ok()) out.clear();
  return st;
}

utils::Status ReadMountInfo(const std::string& path, MountTable& table) {
  table.entries.clear();
  if (utils::Status st = ReadFile(path, table.text); !st.ok()) return st;
  return ParseMountInfo(table.text, table.entries, table.decoded);
}

}  // namespace kstat
