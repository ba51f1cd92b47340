#pragma once

// The byte sink of the service logger once logging is configured: appends every entry to one
// log file (the base file) and, before a write, rotates it when it has grown past maxSize or
// grown older than maxAge. The base file becomes <base>.1, older numbered files move up by
// one, <base>.4 is deleted and a new empty base file starts: at most five files in all.
//
// No lock of its own: the service logger's lock serialises every call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "logger/logger.h"
#include "utils/result.h"
#include "utils/unique_fd.h"

namespace logger {

class FileRotator final : public Output {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates the directory of path (with its parents, 0755) when it is missing; the outcome
  // is not looked at. Opens no file.
  FileRotator(
      std::string path, int64_t max_size, std::chrono::nanoseconds max_age,
      Clock clock = [] { return std::chrono::system_clock::now(); });

  // Opens the base file if needed, rotates it if it is due, then writes bytes with one
  // write call. Returns the count written, or the error (the entry is then lost).
  utils::Result<size_t> Write(std::string_view bytes) override;

  // Closes the open file, if any.
  utils::Status Close();

  // <base>.<i>
  std::string getLogPath(int i) const;

  // The number of files kept, the base file included.
  static constexpr int kKeepFiles = 5;

  // Exposed for tests.
  utils::Status setupCurrent();
  bool shouldRotate() const;
  utils::Status rotate();
  int64_t size() const { return size_; }

 private:
  utils::Status CreateBase();

  const std::string basePath_;
  const int64_t maxSize_;
  const std::chrono::nanoseconds maxAge_;
  const Clock clock_;
  utils::UniqueFd current_;
  int64_t size_ = 0;
  std::chrono::system_clock::time_point startTime_{};
};

std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size,
                                            std::chrono::nanoseconds max_age);

}  // namespace logger
