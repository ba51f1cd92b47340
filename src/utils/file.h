#pragma once

#include <string>

namespace utils {

// True exactly when the status of path can be queried.
bool FileExists(const std::string& path);

}  // namespace utils
