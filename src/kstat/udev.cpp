#include "kstat/udev.h"

#include <charconv>

#include "kstat/read.h"
#include "kstat/text.h"

namespace kstat {

std::optional<std::string_view> UdevProperties::Get(std::string_view name) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

void ParseUdevData(std::string_view text, UdevProperties& out) {
  out.Clear();
  // A line over the limit stops the walk; the properties before it stand.
  (void)ForEachLine(text, [&out](std::string_view line) {
    if (!line.starts_with("E:")) return utils::Ok();
    line.remove_prefix(2);
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos) out.Set(line.substr(0, eq), line.substr(eq + 1));
    return utils::Ok();
  });
}

namespace {

// <root>/b<major>:<minor>, built in a reused string.
void BuildPath(std::string& path, const std::string& root, uint32_t major, uint32_t minor) {
  char num[16];
  path.assign(root);
  path.append("/b");
  path.append(num, std::to_chars(num, num + sizeof(num), major).ptr);
  path.push_back(':');
  path.append(num, std::to_chars(num, num + sizeof(num), minor).ptr);
}

}  // namespace

utils::Status ReadUdevDeviceProperties(const std::string& udev_root, uint32_t major, uint32_t minor,
                                       std::string& buf, UdevProperties& out) {
  out.Clear();
  buf.clear();
  thread_local std::string path;
  BuildPath(path, udev_root, major, minor);
  auto fd = OpenFile(path);
  if (!fd.ok()) return fd.error();
  // A read error after opening ends the reading silently; a line it cut short is not a line.
  if (!ReadAll(fd->get(), path, buf).ok()) buf.resize(buf.rfind('\n') + 1);
  ParseUdevData(buf, out);
  return utils::Ok();
}

}  // namespace kstat
