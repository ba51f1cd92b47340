#pragma once

// The rate-limit options: use_ratelimit, rate_limit_interval and rate_limit_size.

#include <chrono>
#include <cstdint>

#include "utils/flags.h"

namespace server {

struct RateLimitOptions {
  bool use = false;
  std::chrono::nanoseconds interval{0};
  int64_t size = 0;
};

RateLimitOptions& GetRateLimitOptions();

void DefineFlags(utils::FlagSet& flags);

}  // namespace server
