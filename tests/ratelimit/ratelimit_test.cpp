#include "ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ratelimit {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiterTest, ConstructionErrorsAreFixedValues) {
  const struct {
    std::chrono::nanoseconds interval;
    int64_t size;
    const utils::ErrorCode* code;
  } cases[] = {
      {1s, 0, &kLimitNotPositive}, {1s, -5, &kLimitNotPositive}, {0s, 3, &kInvalidLimit},
      {-1s, 3, &kInvalidLimit},    {0s, 0, &kLimitNotPositive},  // the size is checked first
  };
  for (const auto& c : cases) {
    auto l = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(l.ok());
    EXPECT_TRUE(l.error().Is(*c.code)) << l.error().message();
  }
  EXPECT_EQ(NewRateLimiter(1s, 0).error().message(), "limit must be greater than zero");
  EXPECT_EQ(NewRateLimiter(0s, 1).error().message(), "invalid limit");
}

TEST(RateLimiterTest, AFreshLimiterAdmitsItsSizeAtOnceAndThenRefuses) {
  auto l = NewRateLimiter(1h, 3);
  ASSERT_TRUE(l.ok());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*l)->Get().ok());
  const utils::Status refused = (*l)->Get();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kRateLimited));
  EXPECT_EQ(refused.message(), "rate limited");
}

TEST(RateLimiterTest, RefillsOneTokenPerIntervalUpToItsSize) {
  auto l = NewRateLimiter(20ms, 2);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE((*l)->Get().ok());
  EXPECT_TRUE((*l)->Get().ok());
  EXPECT_FALSE((*l)->Get().ok());
  // One more passes once an interval has gone by.
  for (int i = 0; i < 500 && !(*l)->Get().ok(); ++i) std::this_thread::sleep_for(2ms);
  // Left idle for many intervals, it never holds more than its size.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ((*l)->Available(), 2);
}

TEST(RateLimiterTest, ConcurrentTakersNeverGetMoreThanTheBucketHeld) {
  auto l = NewRateLimiter(1h, 1000);
  ASSERT_TRUE(l.ok());
  std::atomic<int> admitted{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) admitted += (*l)->Get().ok();
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(admitted, 1000);
}

}  // namespace
}  // namespace ratelimit
