/*
 * Thin wrappers over open, read, opendir and stat that turn each failure into an error carrying
 * errno and the path. ReadAll and ReadAttribute fill the caller's string, so repeated scrapes need
 * no new allocation once it has grown. ReadFile and ReadAttribute open through OpenFile, and the
 * descriptor closes when its UniqueFd goes out of scope.
 */
#include "kstat/read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "utils/quote.h"

namespace kstat {

utils::Result<utils::UniqueFd> OpenFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing into a child started by exec.
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return utils::Error::FromErrno(errno, "open", path);
  return fd;
}

utils::Status ReadAll(int fd, const std::string& path, std::string& buf) {
  buf.clear();
  if (buf.capacity() < 4096) buf.reserve(4096);
  size_t used = 0;
  while (true) {
    // Capacity doubles whenever it is full. For a 10000-byte file it grows 4096, 8192, 16384, with
    // reads of 4096, 4096 and 1808 bytes and a final read of 0 that marks the end.
    if (used == buf.capacity()) buf.reserve(buf.capacity() * 2);
    // The string is stretched to its whole capacity so read can write straight into it. The final
    // resize trims it back to the bytes actually read.
    buf.resize(buf.capacity());
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      buf.resize(used);
      return utils::Error::FromErrno(err, "read", path);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  buf.resize(used);
  return utils::Ok();
}

utils::Status ReadFile(const std::string& path, std::string& buf) {
  buf.clear();
  auto fd = OpenFile(path);
  if (!fd.ok()) return fd.error();
  return ReadAll(fd->get(), path, buf);
}

utils::Status ListDir(const std::string& path, std::vector<DirEntry>& out) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  out.clear();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return utils::Error::FromErrno(errno, "open", path);
  while (true) {
    // readdir returns null both at the end and on error, and only a nonzero errno tells them
    // apart, so errno is cleared before each call.
    errno = 0;
    // readdir is safe here: the stream belongs to this call alone.
    const dirent* e = ::readdir(dir.get());  // NOLINT(concurrency-mt-unsafe)
    if (e == nullptr) {
      if (errno != 0) return utils::Error::FromErrno(errno, "readdirent", path);
      return utils::Ok();
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some filesystems leave d_type unknown. In that case fstatat, relative to the open directory
    // and without following a symbolic link, decides instead, and a failed stat counts as not a
    // directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
}

utils::Status ReadAttribute(const std::string& path, std::string& buf, size_t max) {
  buf.clear();
  auto fd = OpenFile(path);
  if (!fd.ok()) return fd.error();
  // Small attributes go through the stack, so the buffer is not zero-filled on every call.
  char small[4096];
  const bool on_stack = max <= sizeof small;
  if (!on_stack) buf.resize(max);
  char* into = on_stack ? small : buf.data();
  ssize_t n;
  do {
    // A single read, retried only on EINTR, takes at most max bytes even if the file holds more.
    n = ::read(fd->get(), into, max);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    buf.clear();
    return utils::Error::FromErrno(err, "read", path);
  }
  if (on_stack) {
    buf.assign(small, static_cast<size_t>(n));
  } else {
    buf.resize(static_cast<size_t>(n));
  }
  return utils::Ok();
}

utils::Status CheckRoot(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    const utils::Error cause = utils::Error::FromErrno(errno, "stat", root);
    return cause.Wrap("could not read " + utils::Quote(root));
  }
  if (!S_ISDIR(st.st_mode)) {
    return utils::Error("mount point " + utils::Quote(root) + " is not a directory");
  }
  return utils::Ok();
}

}  // namespace kstat
