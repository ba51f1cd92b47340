#pragma once

// Reading kernel files: whole files into a caller's reusable buffer, and sysfs attributes
// with a single bounded read. Errors carry the operating system's reason and errno, so
// callers can tell a missing file (IsNotExist) from other failures.

#include <string>
#include <string_view>

#include "utils/result.h"

namespace kstat {

// Replaces buf with the whole content of path. /proc files report size 0, so this reads
// until end of file, growing buf as needed; buf's capacity is kept for the next call.
utils::Status ReadFile(const std::string& path, std::string& buf);

// Replaces buf with at most max bytes of path, read with a single read call (as sysfs
// attributes are meant to be read).
utils::Status ReadAttribute(const std::string& path, std::string& buf, size_t max = 128);

// Checks that a root directory exists and is a directory: "could not read \"<root>\": <why>"
// or "mount point \"<root>\" is not a directory".
utils::Status CheckRoot(const std::string& root);

// Appends text in double quotes with backslash escapes, as error messages quote paths.
void AppendQuoted(std::string& out, std::string_view text);
std::string Quote(std::string_view text);

}  // namespace kstat
