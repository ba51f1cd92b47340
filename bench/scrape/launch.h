#pragma once

// Starting a program on one of the benchmark's hosts: this machine as it is, or the large
// fixture host, which the program sees through the kernel's own paths. For the fixture host
// the program runs as process 1 of a new PID namespace inside a private mount namespace
// (see launch.cpp for the mounts); the network is shared, so it is reached over loopback.
//
// Everything started here ends with this process: the child is killed when its parent dies
// (PR_SET_PDEATHSIG), and the namespace with its mounts goes away with its process 1.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace scrape {

struct Program {
  std::vector<std::string> argv;  // argv[0] is the path of the program
  std::string fixture;            // the fixture host's directory; empty for this machine
  int stdin_fd = -1;              // -1: /dev/null
  int stdout_fd = -1;             // -1: /dev/null
  int stderr_fd = -1;             // -1: inherited
};

struct Child {
  pid_t pid = -1;                                   // as this process sees it
  std::chrono::steady_clock::time_point exec_time;  // when the program's exec succeeded
};

// Starts the program; on failure returns nothing and sets error.
std::optional<Child> Launch(const Program& prog, std::string& error);

// SIGTERM, then SIGKILL if it has not ended within grace; reaps it. Returns the wait status,
// or -1 when it could not be reaped.
int Stop(pid_t pid, std::chrono::milliseconds grace);

// Waits for the child to end, at most timeout (then kills it, and waits at most 5 s more).
// Returns the wait status, or -1 when the child could not be reaped.
int WaitFor(pid_t pid, std::chrono::milliseconds timeout);

// Whether statfs on path returns within timeout (tried in a child process, which is left
// behind when the call hangs).
bool StatfsAnswers(const std::string& path, std::chrono::milliseconds timeout);

// Whether this process may make mount and PID namespaces (root, and not refused by a
// container's policy): tried with a throw-away child. why tells the reason when not.
bool CanMakeNamespaces(std::string& why);

}  // namespace scrape
