#include "kstat/udev.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "kstat/text.h"
#include "utils/unique_fd.h"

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
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return utils::Error::FromErrno(errno, "open", path);
  if (buf.capacity() < 4096) buf.reserve(4096);
  size_t used = 0;
  bool failed = false;
  while (true) {
    if (used == buf.capacity()) buf.reserve(buf.capacity() * 2);
    buf.resize(buf.capacity());
    const ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  buf.resize(used);
  // A line cut short by a read error is not a line.
  if (failed) buf.resize(buf.rfind('\n') + 1);
  ParseUdevData(buf, out);
  return utils::Ok();
}

}  // namespace kstat
