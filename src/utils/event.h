#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace utils {

// A one-shot event: Wait blocks until Close; Close wakes every waiter, and closing twice
// does nothing more. Thread-safe.
class Event {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
  }
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return closed_; });
  }
  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace utils
