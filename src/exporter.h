#pragma once

// The lifecycle of the process: build the Server, set it up, serve until asked to end, stop
// within the deadline.

#include <string>

#include "utils/result.h"

namespace tessellor {

// Runs the whole lifecycle. Returns the error that ended serving or set-up; none after a
// stop by signal.
utils::Status Run(std::string name, std::string version);

}  // namespace tessellor
