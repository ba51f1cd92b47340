#pragma once

// The stuck_fs helper (see stuck_fs.cpp) mounted on a directory for the length of a test.
// Destroying the object always leaves nothing mounted: it tells the helper to stop (closing
// its standard input), kills it if it does not end within a few seconds, and detaches the
// mount point if it is still mounted. Not thread-safe.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace test {

class StuckMount {
 public:
  enum class State { kReady, kRefused, kTimedOut };

  // Starts `helper` on mount_point, holding the statfs calls of process hold_pid.
  StuckMount(const std::string& helper, std::string mount_point, pid_t hold_pid);
  ~StuckMount();
  StuckMount(const StuckMount&) = delete;
  StuckMount& operator=(const StuckMount&) = delete;

  // Waits for the helper's "ready": kRefused when it ended first (the mount failed).
  State WaitReady(std::chrono::milliseconds timeout);
  // How many statfs calls the helper has held so far.
  int Held();
  // Everything the helper wrote so far (its error messages included).
  const std::string& Output();
  // Stops the helper and unmounts; true when the helper ended by itself and unmounted.
  bool Stop();

 private:
  void Drain(std::chrono::milliseconds timeout);  // reads what the helper wrote

  std::string mount_point_;
  pid_t pid_ = -1;
  int in_ = -1;   // write end of the helper's standard input
  int out_ = -1;  // read end of its standard output and error
  bool out_closed_ = false;
  std::string output_;
};

// Whether a mount table in the /proc/<pid>/mountinfo format lists mount_point.
bool MountedIn(const std::string& mountinfo, const std::string& mount_point);

}  // namespace test
