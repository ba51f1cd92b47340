/*
 * Reads a file into memory in 64 KiB chunks until read reports end of file, turning open and read
 * failures into errno-based errors.
 */
#include "utils/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/unique_fd.h"

namespace utils {

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open", path);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace utils
