/*
 * Runs submitted tasks on a list of threads, all state guarded by mu_. Submit wakes an idle thread
 * or starts a new one. A thread that idles past the timeout moves its own handle from threads_ to
 * finished_, and the next Submit or the destructor joins it.
 */
#include "http/worker_pool.h"

namespace http {

WorkerPool::WorkerPool(size_t keep_idle, std::chrono::milliseconds idle_timeout)
    : keep_idle_(keep_idle), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stop_ = true;
  queue_.clear();
  cv_.notify_all();
  while (!threads_.empty()) {
    std::thread t = std::move(threads_.front());
    threads_.pop_front();
    lock.unlock();
    t.join();
    lock.lock();
  }
  // Threads that left by time-out before stop_ was set sit in finished_, not threads_.
  JoinFinishedLocked(lock);
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stop_) return;
  JoinFinishedLocked(lock);
  queue_.push_back(std::move(task));
  // Starts a thread only when queued tasks outnumber idle ones: with idle_ 1 and two tasks queued,
  // a new thread is started.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  // The list node exists before the thread starts, so Work gets a valid iterator to splice later.
  threads_.emplace_front();
  const auto self = threads_.begin();
  *self = std::thread([this, self] { Work(self); });
}

size_t WorkerPool::ThreadCount() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::Work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty() && !stop_) {
      ++idle_;
      const bool woke =
          cv_.wait_for(lock, idle_timeout_, [this] { return stop_ || !queue_.empty(); });
      --idle_;
      // idle_ now counts only the other idle threads, so at least keep_idle_ of them stay.
      if (!woke && idle_ >= keep_idle_) break;  // idle too long, and enough others remain
      continue;
    }
    if (stop_) return;  // the destructor joins this thread from threads_
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // Destroys the task's captures before mu_ is retaken, so their destructors run unlocked.
    task = nullptr;
    lock.lock();
  }
  // Hand this thread's handle to whoever joins next.
  finished_.splice(finished_.end(), threads_, self);
}

void WorkerPool::JoinFinishedLocked(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::list<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (std::thread& t : done) t.join();
  lock.lock();
}

}  // namespace http
