/*
 * Starts a child program with fork and execv. Its standard output and error go to files in a fresh
 * temporary directory, and its input comes from /dev/null. Wait polls waitpid with WNOHANG every 5
 * ms until the deadline and marks the child reaped, after which Signal and the destructor leave it
 * alone. Otherwise the destructor kills the child with SIGKILL and reaps it, then removes the
 * directory. WaitUntil runs the same polling loop for any condition.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace test {

Process::Process(const std::vector<std::string>& argv) {
  char tmpl[] = "/tmp/tessellor-proc-XXXXXX";
  // Without the directory no child is started and pid_ stays -1, so ok() is false.
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  // The paths are built before fork, so the child only has to open them and exec.
  const std::string out = dir_ + "/stdout";
  const std::string err = dir_ + "/stderr";
  pid_ = ::fork();
  // Only the child runs this branch; the parent keeps the child's pid and returns.
  if (pid_ == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Start with default signal dispositions and an empty mask whatever the test runner set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // The argv strings live until execv in the child, so pointers into them are enough. The list
    // ends with nullptr, as execv requires.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void Process::Signal(int signo) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      // A child killed by a signal reports 128 plus the signal number: SIGKILL, 9, gives 137.
      if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Process::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ + "/stderr"); }

std::string ProgramPath() {
  const char* p = std::getenv("TESSELLOR_BIN");
  // execv does not search PATH, so without TESSELLOR_BIN the bare name is resolved against the
  // current directory.
  return p ? p : "tessellor";
}

bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& fn) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return fn();
}

}  // namespace test
