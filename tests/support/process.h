#pragma once

// Runs a program as a child process for tests, capturing its standard output and standard
// error in files. The child is killed and reaped when the object is destroyed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test {

class Process {
 public:
  // Starts argv[0] with the given arguments; false in ok() when it could not start.
  explicit Process(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signo);
  // The exit status (or 128 + signal number) once the process ended within the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string dir_;
};

// The path of the built program (from the environment CTest sets).
std::string ProgramPath();

// Polls fn every few milliseconds until it returns true or the timeout passes.
bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& fn);

}  // namespace test
