/*
 * Builds the handler-chain link that spends one token of a limiter per request.
 */
#include "server/ratelimit_middleware.h"

#include "logger/logger.h"
#include "ratelimit/ratelimit.h"

namespace server {

HandlerFunc Ratelimit(std::chrono::nanoseconds interval, int64_t size) {
  auto limiter = ratelimit::NewRateLimiter(interval, size);
  if (!limiter.ok()) {
    logger::Errorf("ratelimit middleware init error: {}", limiter.error());
    return nullptr;
  }
  // The lambda owns the shared limiter, keeping it alive as long as the link; an empty bucket sets
  // Error and answers 429.
  return [l = std::move(*limiter)](Request& r) {
    if (utils::Status st = l->Get(); !st.ok()) {
      r.Error = st.error();
      r.Fail(429);
    }
  };
}

}  // namespace server
