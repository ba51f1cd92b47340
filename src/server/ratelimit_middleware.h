#pragma once

#include <chrono>
#include <cstdint>

#include "server/request.h"

namespace server {

// The rate-limit link of the handler chain: takes a token for each request and refuses the
// request with 429 and the body "rate limited" when there is none. Returns an empty function
// (after logging "ratelimit middleware init error: <why>") when the limiter cannot be built.
HandlerFunc Ratelimit(std::chrono::nanoseconds interval, int64_t size);

}  // namespace server
