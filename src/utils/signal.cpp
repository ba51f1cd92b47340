/*
 * Turns SIGINT and SIGTERM into bytes on a process-wide self-pipe. The handler, installed once,
 * writes the signal number, and HandleSignals polls that pipe beside an eventfd woken by its stop
 * token. A shared pending flag keeps at most one byte queued; it is cleared once the byte is read,
 * so a later signal can queue again.
 */
#include "utils/signal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "logger/logger.h"
#include "utils/unique_fd.h"

namespace utils {
namespace {

// The self-pipe the signal handler writes to. It lives for the whole process, since the
// handler stays installed once a subscription was made.
struct SignalPipe {
  int read_fd = -1;
  int write_fd = -1;
  std::atomic<bool> pending{false};  // one signal queued at most
};

SignalPipe& Pipe() {
  // Allocated once and never freed, so the handler can still reach it during exit. If pipe2 fails,
  // both descriptors stay -1.
  static SignalPipe* p = [] {
    auto* sp = new SignalPipe;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      sp->read_fd = fds[0];
      sp->write_fd = fds[1];
    }
    return sp;
  }();
  return *p;
}

extern "C" void OnSignal(int signo) {
  SignalPipe& p = Pipe();
  if (p.pending.exchange(true)) return;  // the queue holds one signal
  // The write may change errno, and the interrupted code may be reading it.
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] const ssize_t n = ::write(p.write_fd, &byte, 1);
  errno = saved;
}

void Subscribe() {
  static std::once_flag once;
  std::call_once(once, [] {
    Pipe();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

}  // namespace

std::string_view SignalDescription(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

void HandleSignals(const std::function<void()>& callback, const std::stop_token& stop,
                   const std::function<void()>& on_subscribed) {
  Subscribe();
  if (on_subscribed) on_subscribed();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Runs on request_stop, or at once when stop was already requested, and wakes the poll. It is
  // declared after wake, so it is destroyed first and never writes to a closed descriptor.
  std::stop_callback on_stop(stop, [&wake] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
  });
  SignalPipe& p = Pipe();
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{p.read_fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // Without an eventfd, a 100 ms timeout makes the loop recheck the stop flag regularly.
    const int n = ::poll(fds, wake.valid() ? 2 : 1, wake.valid() ? -1 : 100);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    unsigned char byte = 0;
    if (::read(p.read_fd, &byte, 1) != 1) continue;
    p.pending.store(false);
    logger::Infof("service received signal: {}", SignalDescription(byte));
    std::once_flag guard;  // the watcher's own once-guard
    std::call_once(guard, callback);
    return;
  }
}

}  // namespace utils
