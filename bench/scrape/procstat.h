#pragma once

// What the benchmark reads about a process from /proc: its CPU time and its memory.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace scrape {

// User plus system CPU time of the process (all its threads, ended ones included), in
// seconds, from /proc/<pid>/stat (clock ticks, so a resolution of 1 / sysconf(_SC_CLK_TCK)).
std::optional<double> CpuSeconds(pid_t pid);

// The same, split into user and system time.
struct CpuTimes {
  double user = 0;
  double sys = 0;
};
std::optional<CpuTimes> ReadCpuTimes(pid_t pid);

// The process's CPU clock (clock_getcpuclockid): the same total as CpuSeconds, in nanosecond
// resolution, for measuring single requests.
std::optional<double> CpuClockSeconds(pid_t pid);

// Resident set size now (VmRSS) and at its peak (VmHWM), in bytes, from /proc/<pid>/status.
struct Memory {
  uint64_t rss = 0;
  uint64_t hwm = 0;
};
std::optional<Memory> ReadMemory(pid_t pid);

// The three load averages, "0.52 0.61 0.70".
std::string LoadAverage();

}  // namespace scrape
