#include "ratelimit/ratelimit.h"

#include <condition_variable>
#include <mutex>

namespace ratelimit {

const utils::ErrorCode kLimitNotPositive{"limit must be greater than zero"};
const utils::ErrorCode kInvalidLimit{"invalid limit"};
const utils::ErrorCode kRateLimited{"rate limited"};

RateLimiter::RateLimiter(std::chrono::nanoseconds interval, int64_t size)
    : limit_(interval), size_(size), tokens_(size) {
  ticker_ = std::jthread([this](const std::stop_token& stop) { startRefreshTokens(stop); });
}

RateLimiter::~RateLimiter() {
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
}

utils::Status RateLimiter::Get() {
  int64_t t = tokens_.load(std::memory_order_relaxed);
  while (t > 0) {
    if (tokens_.compare_exchange_weak(t, t - 1, std::memory_order_acq_rel)) return utils::Ok();
  }
  return utils::Error(kRateLimited);
}

void RateLimiter::startRefreshTokens(const std::stop_token& stop) {
  std::mutex mu;  // only for the interruptible wait; no state is guarded by it
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto next = std::chrono::steady_clock::now() + limit_;
  while (!stop.stop_requested()) {
    cv.wait_until(lock, stop, next, [] { return false; });  // a tick, or the stop
    if (stop.stop_requested()) break;
    // One token per tick; a full bucket lets the tick pass.
    int64_t t = tokens_.load(std::memory_order_relaxed);
    while (t < size_ && !tokens_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
    }
    // Ticks missed while this thread was not running are dropped, not made up.
    next += limit_;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + limit_;
  }
}

utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                           int64_t size) {
  if (size <= 0) return utils::Error(kLimitNotPositive);
  if (interval.count() <= 0) return utils::Error(kInvalidLimit);
  return std::make_shared<RateLimiter>(interval, size);
}

}  // namespace ratelimit
