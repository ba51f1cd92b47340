#pragma once

// Reading kernel files: whole files into a caller's reusable buffer, and sysfs attributes
// with a single bounded read. Errors carry the operating system's reason and errno, so
// callers can tell a missing file (IsNotExist) from other failures.

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"
#include "utils/unique_fd.h"

namespace kstat {

// Opens path for reading ("open <path>: <reason>" on failure).
utils::Result<utils::UniqueFd> OpenFile(const std::string& path);

// Replaces buf with everything left to read from fd. /proc files report size 0, so this reads
// until end of file, growing buf as needed; buf's capacity is kept for the next call. A read
// error ("read <path>: <reason>") leaves what was read before it in buf: the caller decides
// what that part is worth.
utils::Status ReadAll(int fd, const std::string& path, std::string& buf);

// OpenFile, then ReadAll.
utils::Status ReadFile(const std::string& path, std::string& buf);

// An entry of a directory listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;  // a directory itself, not a symbolic link to one
};

// Replaces out with the entries of a directory, without "." and "..", in the order the
// directory gives them.
utils::Status ListDir(const std::string& path, std::vector<DirEntry>& out);

// Replaces buf with at most max bytes of path, read with a single read call (as sysfs
// attributes are meant to be read).
utils::Status ReadAttribute(const std::string& path, std::string& buf, size_t max = 128);

// Checks that a root directory exists and is a directory: "could not read \"<root>\": <why>"
// or "mount point \"<root>\" is not a directory".
utils::Status CheckRoot(const std::string& root);

}  // namespace kstat
