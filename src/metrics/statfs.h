#pragma once

// statfs with a bound on the wait. statfs can block for as long as a dead network server
// keeps a mount point unanswered, and a thread blocked in it cannot be cancelled. So a
// caller never makes the call itself: BoundedStatfs runs each call on a worker thread and
// waits for it at most the bound, and it remembers, for as long as it lives, every mount
// point whose call is still running.
//
// Calls are shared per path: while a call for a path runs, a request for the same path
// (from the same batch or from an overlapping one on another thread) waits for that call's
// result instead of making a second one. Once a running call has passed its deadline the
// path is stuck: requests for it fail at once, and no call is made for it until the running
// one returns, when the path is forgotten and measured normally again. So there is never
// more than one blocked call per path, and stuck calls cannot pile up threads.
//
// Threads and their ownership: StatAll hands its paths to at most `workers` threads at a
// time (never one per path). The threads belong to the BoundedStatfs and are kept between
// batches, so that a scrape does not pay for starting threads; one that waits 30 s for work
// ends. A worker whose call passes its deadline is given up: StatAll reports its path as
// timed out, detaches the thread and hands the remaining paths to another. From then on the
// thread owns itself: it holds shared references to everything it touches (the call, the
// batch and this object's shared state), never touches the caller's memory, the logger or any
// static object, and ends as soon as its call returns. Destroying a BoundedStatfs joins the
// threads that wait for work and never waits for a blocked call; at process exit a thread
// still blocked is simply ended with the process; nothing can touch freed memory or hang the
// exit.
//
// Thread-safe: StatAll may run on several threads at once.

#include <sys/vfs.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace metrics {

// A statfs call: 0 on success, else an errno value. Called on worker threads, possibly
// several at once.
using StatfsFunc = std::function<int(const char* path, struct statfs* buf)>;

// The statfs system call (retried when interrupted).
int SystemStatfs(const char* path, struct statfs* buf);

// How long one statfs call may take before its mount point counts as stuck.
inline constexpr std::chrono::seconds kStalenessTimeout{5};

// The outcome of one path.
struct StatfsOutcome {
  enum class Kind : uint8_t {
    kOk,        // buf holds the statistics
    kFailed,    // the call failed with err
    kTimedOut,  // the call did not return within the bound; the path is now stuck
    kStuck,     // an earlier call for the path, past its bound, has not returned
  };
  Kind kind = Kind::kOk;
  int err = 0;
  struct statfs buf {};
};

class BoundedStatfs {
 public:
  // A bound of zero or less gives every call no time at all; callers pass a positive one.
  BoundedStatfs(StatfsFunc stat, std::chrono::nanoseconds bound, size_t workers = 4);
  ~BoundedStatfs();
  BoundedStatfs(const BoundedStatfs&) = delete;
  BoundedStatfs& operator=(const BoundedStatfs&) = delete;

  std::chrono::nanoseconds bound() const { return bound_; }

  // Measures every path, at most `workers` at once, and calls done(index, outcome) once per
  // path on the calling thread, in completion order. Returns once every path has its
  // outcome; no path keeps it waiting longer than the bound (plus scheduling). The paths
  // need to live only until StatAll returns.
  void StatAll(std::span<const std::string_view> paths,
               const std::function<void(size_t, const StatfsOutcome&)>& done) const;

 private:
  struct Shared;
  std::chrono::nanoseconds bound_;
  size_t workers_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace metrics
