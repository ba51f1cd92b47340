#pragma once

// A token bucket: starts full with `size` tokens, gains one every `interval` up to `size`,
// and hands out one token per Get without ever waiting. Lock-free: the bucket is an atomic
// count, taken from and refilled with compare-and-swap, so any number of takers and the
// refill thread never block each other.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "utils/result.h"

namespace ratelimit {

extern const utils::ErrorCode kLimitNotPositive;  // "limit must be greater than zero"
extern const utils::ErrorCode kInvalidLimit;      // "invalid limit"
extern const utils::ErrorCode kRateLimited;       // "rate limited"

class RateLimiter {
 public:
  RateLimiter(std::chrono::nanoseconds interval, int64_t size);
  // Stops the refill thread (the service's limiter lives as long as the process).
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a token: none, or kRateLimited at once when the bucket is empty.
  utils::Status Get();

  // Tokens in the bucket now.
  int64_t Available() const { return tokens_.load(std::memory_order_relaxed); }

 private:
  // Adds one token on every tick of a periodic timer, unless the bucket is full.
  void startRefreshTokens(const std::stop_token& stop);

  const std::chrono::nanoseconds limit_;
  const int64_t size_;
  std::atomic<int64_t> tokens_;
  std::jthread ticker_;
};

// A limiter with its refill thread running, or kLimitNotPositive when size is 0 or less, or
// kInvalidLimit when interval is (the size is checked first).
utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                           int64_t size);

}  // namespace ratelimit
