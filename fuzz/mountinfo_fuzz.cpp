// The mount table parser over arbitrary text, and the escape decoding over arbitrary names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kstat/mountinfo.h"
#include "kstat/text.h"

namespace {

bool Within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// A name written the way the kernel writes it in a mount table field.
std::string Escape(std::string_view name) {
  std::string out;
  for (const char c : name) {
    switch (c) {
      case ' ': out += "\\040"; break;
      case '\t': out += "\\011"; break;
      case '\n': out += "\\012"; break;
      case '\\': out += "\\134"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<kstat::MountInfo> entries;
  std::string decoded;
  const utils::Status st = kstat::ParseMountInfo(text, entries, decoded);
  if (!st.ok() && !entries.empty()) __builtin_trap();
  size_t lines = 0;
  for (const char c : text) lines += c == '\n';
  if (entries.size() > lines + 1) __builtin_trap();
  for (const kstat::MountInfo& m : entries) {
    // Every field is a view of the text or of the decoded buffer, never empty where a field
    // was found, and major never holds the colon that ends it.
    for (const std::string_view f : {m.device, m.mount_point, m.fs_type, m.options}) {
      if (f.empty() || !(Within(f, text) || Within(f, decoded))) __builtin_trap();
    }
    if (!Within(m.major, text) || !Within(m.minor, text)) __builtin_trap();
    if (m.major.find(':') != std::string_view::npos) __builtin_trap();
  }

  // Any name the kernel may write (it leaves other blanks than these four raw, and those
  // would split the field) comes back from its escaped form unchanged.
  std::string_view name = text.substr(0, 256);
  if (const size_t nl = name.find('\0'); nl != std::string_view::npos) name = name.substr(0, nl);
  for (const char c : name) {
    if (c == '\v' || c == '\f' || c == '\r') return 0;
  }
  if (name.empty() || name == "-") return 0;
  const std::string esc = Escape(name);
  const std::string line = "1 0 0:1 / " + esc + " rw - tmpfs " + esc + " rw\n";
  if (!kstat::ParseMountInfo(line, entries, decoded).ok() || entries.size() != 1 ||
      entries[0].mount_point != name || entries[0].device != name ||
      entries[0].fs_type != "tmpfs" || entries[0].options != "rw") {
    __builtin_trap();
  }
  return 0;
}
