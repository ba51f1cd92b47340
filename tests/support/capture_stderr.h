#pragma once

// Standard error of the test process, captured while a function runs.

#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace test {

// Runs fn with file descriptor 2 sent to a temporary file and returns what was written there.
// Not thread-safe: other threads writing to standard error meanwhile are captured too.
inline std::string CaptureStderr(const std::function<void()>& fn) {
  char path[] = "/tmp/tessellor-stderr-XXXXXX";
  const int fd = ::mkstemp(path);
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::string out = ReadFile(path);
  ::unlink(path);
  return out;
}

}  // namespace test
