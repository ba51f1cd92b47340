#include "kstat/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/unique_fd.h"

namespace kstat {

utils::Status ReadFile(const std::string& path, std::string& buf) {
  buf.clear();
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return utils::Error::FromErrno(errno, "open", path);
  if (buf.capacity() < 4096) buf.reserve(4096);
  size_t used = 0;
  while (true) {
    if (used == buf.capacity()) buf.reserve(buf.capacity() * 2);
    buf.resize(buf.capacity());
    const ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      buf.clear();
      return utils::Error::FromErrno(err, "read", path);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  buf.resize(used);
  return utils::Ok();
}

utils::Status ReadAttribute(const std::string& path, std::string& buf, size_t max) {
  buf.clear();
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return utils::Error::FromErrno(errno, "open", path);
  buf.resize(max);
  ssize_t n;
  do {
    n = ::read(fd.get(), buf.data(), max);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    buf.clear();
    return utils::Error::FromErrno(err, "read", path);
  }
  buf.resize(static_cast<size_t>(n));
  return utils::Ok();
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out.append("\\x");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

utils::Status CheckRoot(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    const utils::Error cause = utils::Error::FromErrno(errno, "stat", root);
    return cause.Wrap("could not read " + Quote(root));
  }
  if (!S_ISDIR(st.st_mode)) {
    return utils::Error("mount point " + Quote(root) + " is not a directory");
  }
  return utils::Ok();
}

}  // namespace kstat
