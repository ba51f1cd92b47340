#pragma once

#include <string>

#include "utils/result.h"

namespace utils {

// The whole content of a regular file (errors as "open <path>: <reason>").
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace utils
