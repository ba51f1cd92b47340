#include "kstat/proc.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "kstat/read.h"
#include "kstat/text.h"

namespace kstat {

utils::Result<ProcFS> ProcFS::Open(std::string root) {
  if (utils::Status st = CheckRoot(root); !st.ok()) return st.error();
  struct statfs fs {};
  if (::statfs(root.c_str(), &fs) != 0) return utils::Error::FromErrno(errno, "statfs", root);
  const bool real = static_cast<int64_t>(fs.f_type) == kProcSuperMagic;
  return ProcFS(std::move(root), real);
}

utils::Result<Proc> ProcFS::Self() const {
  const std::string self = root_ + "/self";
  char target[4096];
  const ssize_t n = ::readlink(self.c_str(), target, sizeof target);
  if (n < 0) return utils::Error::FromErrno(errno, "readlink", self);
  if (static_cast<size_t>(n) == sizeof target) {
    return utils::Error("readlink " + self + ": link text too long");
  }
  // A fixture tree may link self to an absolute path under the root; the kernel writes the
  // bare process id. Removing the root wherever it occurs covers both.
  std::string text(target, static_cast<size_t>(n));
  if (!root_.empty()) {
    for (size_t at = text.find(root_); at != std::string::npos; at = text.find(root_, at)) {
      text.erase(at, root_.size());
    }
  }
  const utils::Result<int64_t> pid = ParseInt64(text);
  if (!pid.ok()) return pid.error().Wrap("process id of " + self);
  const std::string dir = root_ + "/" + std::to_string(*pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return utils::Error::FromErrno(errno, "stat", dir);
  return Proc{*pid, root_, real_};
}

}  // namespace kstat
