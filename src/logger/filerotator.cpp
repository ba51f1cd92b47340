/*
 * A log file that rotates on size or age. Write opens or creates the base file on first use,
 * rotates when the file has grown past maxSize_ or is older than maxAge_, and then appends. rotate
 * closes the base, drops the highest numbered copy, shifts each other path.N to path.N+1, renames
 * the base to path.1 and creates a fresh empty base. size_ and startTime_ track the open file and
 * are reset whenever a file is created.
 */
#include "logger/filerotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "utils/file.h"

namespace logger {

FileRotator::FileRotator(std::string path, int64_t max_size, std::chrono::nanoseconds max_age,
                         Clock clock)
    : basePath_(std::move(path)), maxSize_(max_size), maxAge_(max_age), clock_(std::move(clock)) {
  // The parent directory is made if missing. "logs/app.log" gives "logs", a bare name gives ".",
  // and "/app.log" gives an empty string, which is skipped. Errors are left in ec and ignored.
  const size_t slash = basePath_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : basePath_.substr(0, slash);
  if (!dir.empty() && !utils::FileExists(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size,
                                            std::chrono::nanoseconds max_age) {
  return std::make_shared<FileRotator>(std::move(path), max_size, max_age);
}

std::string FileRotator::getLogPath(int i) const { return basePath_ + "." + std::to_string(i); }

utils::Status FileRotator::CreateBase() {
  const int fd = ::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return utils::Error::FromErrno(errno, "open", basePath_);
  current_.Reset(fd);
  size_ = 0;
  startTime_ = clock_();
  return utils::Ok();
}

utils::Status FileRotator::setupCurrent() {
  if (current_.valid()) return utils::Ok();
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno == ENOENT) return CreateBase();
    return utils::Error::FromErrno(errno, "stat", basePath_);
  }
  const int fd = ::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return utils::Error::FromErrno(errno, "open", basePath_);
  current_.Reset(fd);
  // A reopened file keeps its size, and its age counts from its last modification time.
  size_ = static_cast<int64_t>(st.st_size);
  startTime_ = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return utils::Ok();
}

bool FileRotator::shouldRotate() const {
  // This is checked before the write, so the entry that pushes a file over maxSize_ still lands in
  // it, and the next Write rotates.
  if (size_ > maxSize_) return true;
  return clock_() - startTime_ > maxAge_;
}

utils::Status FileRotator::rotate() {
  // The old file is forgotten at once, whatever happens below: a write that finds no open
  // file starts over with the base file, so a failed rotation never blocks later writes.
  if (current_.valid()) {
    const int fd = current_.Release();
    if (::close(fd) != 0) return utils::Error::FromErrno(errno, "close", basePath_);
  }
  // Walking from the highest number down keeps each rename from overwriting a copy not yet moved.
  // With a kKeepFiles of 3, path.2 is removed, then path.1 becomes path.2.
  for (int i = kKeepFiles - 1; i >= 1; --i) {
    const std::string from = getLogPath(i);
    if (!utils::FileExists(from)) continue;
    if (i == kKeepFiles - 1) {
      if (::unlink(from.c_str()) != 0) return utils::Error::FromErrno(errno, "remove", from);
    } else {
      const std::string to = getLogPath(i + 1);
      if (::rename(from.c_str(), to.c_str()) != 0) {
        return utils::Error::FromErrno(errno, "rename " + from, to);
      }
    }
  }
  const std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    return utils::Error::FromErrno(errno, "rename " + basePath_, first);
  }
  return CreateBase();
}

utils::Result<size_t> FileRotator::Write(std::string_view bytes) {
  if (utils::Status st = setupCurrent(); !st.ok()) return st.error();
  if (shouldRotate()) {
    if (utils::Status st = rotate(); !st.ok()) return st.error();
  }
  // One write call; more only if the kernel took part of the entry.
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(current_.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Error::FromErrno(errno, "write", basePath_);
    }
    written += static_cast<size_t>(n);
  }
  // size_ grows by the bytes written here, and shouldRotate compares it on the next call.
  size_ += static_cast<int64_t>(written);
  return written;
}

utils::Status FileRotator::Close() {
  if (!current_.valid()) return utils::Ok();
  // Release before close leaves current_ empty even if close fails, so a later Write opens the
  // base again.
  if (::close(current_.Release()) != 0) return utils::Error::FromErrno(errno, "close", basePath_);
  return utils::Ok();
}

}  // namespace logger
