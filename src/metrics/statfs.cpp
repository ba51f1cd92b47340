#include "metrics/statfs.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = StatfsOutcome::Kind;

// Longer bounds would only risk overflowing the clock; nothing waits that long anyway.
constexpr std::chrono::nanoseconds kLongestBound = std::chrono::hours(24 * 365);

// Outcomes that make a worker wake StatAll.
constexpr size_t kWakeBatch = 64;

// How long a batch runs on one worker before the others join it.
constexpr std::chrono::milliseconds kRampUp{1};

// How long a worker waits for the next batch before its thread ends.
constexpr std::chrono::seconds kIdleWorker{30};

StatfsOutcome Outcome(Kind kind, int err = 0) {
  StatfsOutcome o;
  o.kind = kind;
  o.err = err;
  return o;
}

// One statfs call, shared by the worker that makes it and the workers waiting for its
// result. Its fields are guarded by BoundedStatfs::Shared::mu while it is running.
struct Call {
  std::string path;
  Clock::time_point deadline;
  bool done = false;
  int err = 0;
  struct statfs buf {};
};

// One StatAll and its workers. Shared with the workers, because a worker that is given up
// outlives the StatAll that started it. Guarded by mu.
struct Batch;

// A worker thread, kept between batches. Owned by BoundedStatfs::Shared::pool (guarded by its
// pool_mu) until it is given up or ends.
struct Pooled {
  std::thread thread;
  std::condition_variable wake;  // an assignment, or closing
  std::shared_ptr<Batch> batch;  // its next batch, set while it waits for one
  size_t k = 0;                  // its worker index in that batch
  bool parked = false;           // waiting for a batch
};
using PoolSlot = std::list<Pooled>::iterator;

struct Batch {
  struct Worker {
    PoolSlot pooled;
    bool busy = false;      // measuring paths[index] until deadline
    bool given_up = false;  // its outcome was reported as timed out; the thread is detached
    size_t index = 0;
    Clock::time_point deadline;
  };

  std::mutex mu;
  std::condition_variable cv;  // outcomes are ready, a worker took a path, or one ended
  bool waiting = false;        // StatAll is waiting on cv...
  Clock::time_point wake_at;   // ...until then
  // Valid while StatAll runs; only workers that are not given up read it.
  std::span<const std::string_view> paths;
  size_t next = 0;             // the next path to hand out
  std::deque<Worker> workers;  // indices stay valid as workers are added
  size_t live = 0;             // workers neither ended nor given up
  std::vector<std::pair<size_t, StatfsOutcome>> ready;
};

}  // namespace

int SystemStatfs(const char* path, struct statfs* buf) {
  while (::statfs(path, buf) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// What BoundedStatfs shares with its workers, which may outlive it.
struct BoundedStatfs::Shared {
  explicit Shared(StatfsFunc f) : stat(std::move(f)) {}

  // Measures path for a worker whose deadline is deadline. call is the worker's own call
  // record, reused from one path to the next while nobody else holds it.
  StatfsOutcome Measure(std::shared_ptr<Call>& call, const std::string& path,
                        Clock::time_point deadline) {
    std::unique_lock lock(mu);
    for (const std::shared_ptr<Call>& running_call : running) {
      if (running_call->path != path) continue;
      // Share the running call rather than make a second one for the same path.
      const std::shared_ptr<Call> other = running_call;
      if (Clock::now() >= other->deadline) return Outcome(Kind::kStuck);
      if (!call_ended.wait_until(lock, other->deadline, [&] { return other->done; })) {
        return Outcome(Kind::kTimedOut);
      }
      return Result(*other);
    }
    // Waiters of an earlier call may still read it under mu; reuse it only once they let go.
    if (!call || call.use_count() != 1) call = std::make_shared<Call>();
    call->path.assign(path);
    call->deadline = deadline;
    call->done = false;
    running.push_back(call);
    lock.unlock();

    struct statfs buf {};
    const int err = stat(call->path.c_str(), &buf);

    lock.lock();
    call->done = true;
    call->err = err;
    call->buf = buf;
    // The path is no longer running (nor stuck): the next request measures it again.
    running.erase(std::find(running.begin(), running.end(), call));
    call_ended.notify_all();
    return Result(*call);
  }

  static StatfsOutcome Result(const Call& c) {
    if (c.err != 0) return Outcome(Kind::kFailed, c.err);
    StatfsOutcome o = Outcome(Kind::kOk);
    o.buf = c.buf;
    return o;
  }

  // Worker k of batch b: takes paths until none is left (true), or until it is given up
  // (false: StatAll has reported its path, detached its thread and dropped its pool slot).
  bool Work(const std::shared_ptr<Batch>& b, size_t k) {
    std::string path;  // a copy: a given-up worker must not read the caller's memory
    while (true) {
      size_t index;
      Clock::time_point deadline;
      {
        std::lock_guard lock(b->mu);
        Batch::Worker& w = b->workers[k];
        if (b->next == b->paths.size()) {
          --b->live;
          if (b->waiting) b->cv.notify_one();
          return true;
        }
        index = b->next++;
        path.assign(b->paths[index]);
        deadline = Clock::now() + bound;
        w.busy = true;
        w.index = index;
        w.deadline = deadline;
        // StatAll must wake by this deadline to give this worker up if need be.
        if (b->waiting && deadline < b->wake_at) b->cv.notify_one();
      }
      const StatfsOutcome out = Measure(call_of_thread(), path, deadline);
      std::lock_guard lock(b->mu);
      Batch::Worker& w = b->workers[k];
      if (w.given_up) return false;  // StatAll has reported this path and may be gone
      w.busy = false;
      b->ready.emplace_back(index, out);
      // Outcomes wait for StatAll in small batches: waking it for each costs more than the
      // call. It wakes anyway at a deadline and when the last worker ends.
      if (b->waiting && b->ready.size() >= kWakeBatch) b->cv.notify_one();
    }
  }

  // The call record of this thread, reused from one path to the next.
  static std::shared_ptr<Call>& call_of_thread() {
    thread_local std::shared_ptr<Call> call;
    return call;
  }

  // A pooled thread: works for the batch it was started for, then waits for the next one.
  static void Run(const std::shared_ptr<Shared>& self, PoolSlot me) {
    std::shared_ptr<Batch> b;
    size_t k;
    {
      std::lock_guard lock(self->pool_mu);
      b = std::move(me->batch);
      k = me->k;
    }
    while (self->Work(b, k)) {
      b.reset();
      if (!self->Park(me, b, k)) break;
    }
    call_of_thread().reset();
  }

  // Waits for the next batch of a worker. False when the worker is to end: it was idle too
  // long (it leaves the pool) or the pool closes (Close joins it).
  bool Park(PoolSlot me, std::shared_ptr<Batch>& b, size_t& k) {
    std::unique_lock lock(pool_mu);
    me->parked = true;
    me->wake.wait_for(lock, kIdleWorker, [&] { return closing || me->batch != nullptr; });
    me->parked = false;
    if (closing) return false;
    if (me->batch == nullptr) {
      me->thread.detach();
      pool.erase(me);
      return false;
    }
    b = std::move(me->batch);
    k = me->k;
    return true;
  }

  // Hands worker k of batch b to a waiting thread, or to a new one. Empty if no thread could
  // be started.
  static std::optional<PoolSlot> Assign(const std::shared_ptr<Shared>& self,
                                        const std::shared_ptr<Batch>& b, size_t k) {
    std::lock_guard lock(self->pool_mu);
    for (auto it = self->pool.begin(); it != self->pool.end(); ++it) {
      if (it->parked && it->batch == nullptr) {
        it->batch = b;
        it->k = k;
        it->wake.notify_one();
        return it;
      }
    }
    const PoolSlot it = self->pool.emplace(self->pool.end());
    it->batch = b;
    it->k = k;
    try {
      it->thread = std::thread(&Shared::Run, self, it);
    } catch (const std::system_error&) {
      self->pool.erase(it);
      return std::nullopt;
    }
    return it;
  }

  // Lets a worker blocked past its deadline go: its thread owns itself from now on.
  void GiveUp(PoolSlot it) {
    std::lock_guard lock(pool_mu);
    it->thread.detach();
    pool.erase(it);
  }

  // Ends the waiting threads and joins every pooled one (none is working: no StatAll runs).
  void Close() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(pool_mu);
      closing = true;
      for (Pooled& p : pool) {
        if (p.thread.joinable()) threads.push_back(std::move(p.thread));
        p.wake.notify_one();
      }
    }
    for (std::thread& t : threads) t.join();
  }

  const StatfsFunc stat;
  Clock::duration bound{};

  std::mutex pool_mu;
  std::list<Pooled> pool;  // worker threads, working or waiting for a batch
  bool closing = false;

  std::mutex mu;
  std::condition_variable call_ended;
  std::vector<std::shared_ptr<Call>> running;  // at most one per path
};

BoundedStatfs::BoundedStatfs(StatfsFunc stat, std::chrono::nanoseconds bound, size_t workers)
    : bound_(std::min(bound, kLongestBound)),
      workers_(std::max<size_t>(workers, 1)),
      shared_(std::make_shared<Shared>(std::move(stat))) {
  shared_->bound = std::chrono::duration_cast<Clock::duration>(bound_);
}

BoundedStatfs::~BoundedStatfs() { shared_->Close(); }

void BoundedStatfs::StatAll(std::span<const std::string_view> paths,
                            const std::function<void(size_t, const StatfsOutcome&)>& done) const {
  if (paths.empty()) return;
  auto b = std::make_shared<Batch>();
  b->paths = paths;
  const size_t want = std::min(workers_, paths.size());
  // One worker first: calls that answer at once are done before a second thread would even
  // wake. The others join if paths remain after kRampUp, when a call may be blocked.
  size_t allowed = 1;
  const Clock::time_point ramp_at = Clock::now() + kRampUp;
  std::vector<std::pair<size_t, StatfsOutcome>> batch;

  std::unique_lock lock(b->mu);
  const auto start_worker = [&] {
    const size_t k = b->workers.size();
    b->workers.emplace_back();
    const std::optional<PoolSlot> slot = Shared::Assign(shared_, b, k);
    if (!slot) {
      b->workers.pop_back();
      return false;
    }
    b->workers[k].pooled = *slot;
    ++b->live;
    return true;
  };

  while (true) {
    // Give up the workers whose call has passed its deadline.
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = Clock::time_point::max();
    for (Batch::Worker& w : b->workers) {
      if (!w.busy || w.given_up) continue;
      if (w.deadline <= now) {
        w.given_up = true;
        shared_->GiveUp(w.pooled);
        --b->live;
        b->ready.emplace_back(w.index, Outcome(Kind::kTimedOut));
      } else {
        wake = std::min(wake, w.deadline);
      }
    }
    if (allowed < want && now >= ramp_at) allowed = want;
    // Keep `allowed` workers while paths remain (at the start, and after giving one up).
    while (b->live < allowed && b->next < paths.size() && start_worker()) {
    }
    if (allowed < want && b->next < paths.size()) wake = std::min(wake, ramp_at);
    if (b->live == 0) {
      // No thread could be started: the remaining paths cannot be measured.
      while (b->next < paths.size())
        b->ready.emplace_back(b->next++, Outcome(Kind::kFailed, EAGAIN));
    }
    if (!b->ready.empty()) {
      batch.swap(b->ready);
      lock.unlock();
      for (const auto& [index, outcome] : batch) done(index, outcome);
      batch.clear();
      lock.lock();
      continue;
    }
    if (b->live == 0) break;  // every path has its outcome
    b->waiting = true;
    b->wake_at = wake;
    if (wake == Clock::time_point::max()) {
      b->cv.wait(lock);
    } else {
      b->cv.wait_until(lock, wake);
    }
    b->waiting = false;
  }

  // Every worker has ended its part: they wait for the next batch, and none reads paths.
  b->paths = {};
}

}  // namespace metrics
