#pragma once

// Response compression, behind one function: gzip with ISA-L's igzip at level 1 (the fastest
// gzip measured on exposition text), zstd at level 1. Both keep per-thread state, so
// repeated calls on one thread allocate nothing but the growth of out.

#include <string>
#include <string_view>

#include "prom/negotiate.h"
#include "utils/result.h"

namespace prom {

// Replaces out with the compressed form of in. Identity copies.
utils::Status Compress(Encoding e, std::string_view in, std::string& out);

}  // namespace prom
