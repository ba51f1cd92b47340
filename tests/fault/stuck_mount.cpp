/*
 * Runs the stuck_fs helper as a child process connected through two pipes. Its standard input is
 * never written: closing that pipe is the stop request. Its standard output and standard error go
 * to one pipe that is read into output_ only when a method asks, and WaitReady, Held and Output
 * each drain what is available first. Stop closes the input pipe, reaps the child within a bound
 * or kills it, and lazily detaches a mount left behind. MountedIn scans a mountinfo file for a
 * mount point.
 */
#include "fault/stuck_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// A mount table field with its octal escapes (\040 for a space, ...) decoded.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs three characters after the backslash. For example "\040" gives the octal digits 040,
    // which is 32, and i skips the three digits. A backslash not followed by three octal digits is
    // copied as is.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Waits up to timeout for the child to end; true when it did.
bool Reap(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  // Polls with WNOHANG every 5 ms, so the child is reaped without blocking past the deadline.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool MountedIn(const std::string& mountinfo, const std::string& mount_point) {
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount_point ...
    std::istringstream fields(line);
    std::string f[5];
    for (std::string& x : f) fields >> x;
    // The fifth field is the mount point. A short line leaves f[4] empty, and unescaping lets a
    // path containing spaces match.
    if (Unescape(f[4]) == mount_point) return true;
  }
  return false;
}

StuckMount::StuckMount(const std::string& helper, std::string mount_point, pid_t hold_pid)
    : mount_point_(std::move(mount_point)) {
  int in[2], out[2];
  // Returns without starting the helper when a pipe cannot be made.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // The strings stay owned by argv and args only points into them, which is enough because the
  // child calls execv before the vector goes out of scope.
  std::vector<std::string> argv = {helper, mount_point_, std::to_string(hold_pid)};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_ = ::fork();
  // The child reads from the input pipe and writes both of its output streams to one pipe, so
  // Output holds errors as well. The signal mask survives fork and exec, so it is cleared to keep
  // the helper's stop signals from arriving blocked.
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent closed the child's ends beforehand, so closing in_ gives the helper end of file,
  // and out_ reads end of file once the helper exits.
  in_ = in[1];
  out_ = out[0];
  // When fork failed there is no writer, so output is marked closed and WaitReady reports kRefused
  // at once instead of waiting.
  if (pid_ < 0) out_closed_ = true;
}

StuckMount::~StuckMount() {
  Stop();
  if (out_ >= 0) ::close(out_);
}

void StuckMount::Drain(std::chrono::milliseconds timeout) {
  // Waits up to timeout for the first bytes, then takes what is there without waiting.
  int wait_ms = static_cast<int>(timeout.count());
  // After the first read wait_ms drops to 0, so a single call waits at most once. A read of zero
  // or an error marks output closed for good.
  while (!out_closed_) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      out_closed_ = true;
      return;
    }
    output_.append(buf, static_cast<size_t>(n));
    wait_ms = 0;
  }
}

StuckMount::State StuckMount::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // "ready" counts only as a whole line, either at the start of the output or after a line end.
    if (output_.starts_with("ready\n") || output_.find("\nready\n") != std::string::npos) {
      return State::kReady;
    }
    // The helper exited before announcing readiness, through a refused mount, a usage error or a
    // failed exec.
    if (out_closed_) return State::kRefused;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return State::kTimedOut;
    // Drains in slices of at most 50 ms so that the deadline and the ready line are rechecked
    // often.
    Drain(std::min(left, std::chrono::milliseconds(50)));
  }
}

int StuckMount::Held() {
  Drain(std::chrono::milliseconds(0));
  int n = 0;
  for (size_t at = output_.find("held "); at != std::string::npos;
       at = output_.find("held ", at + 1)) {
    // Only "held " at the start of a line counts, so the same text inside other output is not
    // mistaken for a held call.
    if (at == 0 || output_[at - 1] == '\n') ++n;
  }
  return n;
}

const std::string& StuckMount::Output() {
  Drain(std::chrono::milliseconds(0));
  return output_;
}

bool StuckMount::Stop() {
  bool clean = true;
  if (in_ >= 0) {
    ::close(in_);  // end of file on the helper's standard input: it stops
    in_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    // The helper gets 3 s to answer its held calls with EIO and unmount. After that it is killed
    // and reaped with a blocking wait, and the stop counts as unclean.
    if (!Reap(pid_, std::chrono::seconds(3), &status)) {
      ::kill(pid_, SIGKILL);  // closing /dev/fuse aborts the connection and its calls
      ::waitpid(pid_, &status, 0);
      clean = false;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      clean = false;
    }
    pid_ = -1;
  }
  // A mount still present means the helper did not unmount, so it is detached lazily and the stop
  // counts as unclean.
  if (MountedIn("/proc/self/mountinfo", mount_point_)) {
    ::umount2(mount_point_.c_str(), MNT_DETACH);  // what `umount -l` does
    clean = false;
  }
  return clean;
}

}  // namespace test
