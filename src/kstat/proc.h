#pragma once

// A proc filesystem root and the process handles found through it. Both are plain values,
// safe to copy and to share between threads once made.

#include <cstdint>
#include <string>

#include "utils/result.h"

namespace kstat {

// The root of the kernel's proc filesystem on a live host.
inline constexpr const char* kDefaultProcRoot = "/proc";

// The filesystem type of a real proc filesystem, as statfs reports it.
inline constexpr int64_t kProcSuperMagic = 0x9fa0;

// One process under a proc root.
struct Proc {
  int64_t pid = 0;
  std::string root;   // the proc root the process was found under
  bool real = false;  // whether that root is a real proc filesystem
};

// An opened proc root.
class ProcFS {
 public:
  // Opens the proc root at root: it must exist and be a directory (the errors of CheckRoot),
  // and statfs must be able to tell its filesystem type, which is recorded.
  static utils::Result<ProcFS> Open(std::string root = kDefaultProcRoot);

  const std::string& root() const { return root_; }
  // Whether the root is a real proc filesystem (type kProcSuperMagic).
  bool real() const { return real_; }

  // The calling process, as <root>/self names it: the link text with every occurrence of the
  // root path removed must be a decimal process id, and <root>/<pid> must exist.
  utils::Result<Proc> Self() const;

 private:
  ProcFS(std::string root, bool real) : root_(std::move(root)), real_(real) {}

  std::string root_;
  bool real_ = false;
};

}  // namespace kstat
