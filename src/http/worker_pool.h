#pragma once

// Threads that run request handlers. A task never waits for a busy thread: when none is
// idle a new one starts, so a slow handler never delays another request. Threads idle for
// longer than the idle timeout end, down to a few kept for the next burst.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t keep_idle = 2,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Waits for every thread; tasks still queued are dropped. Destroy only when no task can
  // still be running for long.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

  // Threads alive now (for tests and measurements).
  size_t ThreadCount();

 private:
  void Work(std::list<std::thread>::iterator self);
  void JoinFinishedLocked(std::unique_lock<std::mutex>& lock);

  const size_t keep_idle_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;   // running
  std::list<std::thread> finished_;  // returned from Work, to be joined
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace http
