/*
 * Reads a process's CPU time and memory from Linux /proc files and the POSIX per-process CPU
 * clock, and reads the system load averages. CpuSeconds is the sum of the two times that
 * ReadCpuTimes parses. The readers that return an optional give nullopt when their source cannot
 * be read or parsed. Nothing is kept between calls.
 */
#include "procstat.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace scrape {

std::optional<double> CpuSeconds(pid_t pid) {
  const std::optional<CpuTimes> t = ReadCpuTimes(pid);
  if (!t) return std::nullopt;
  return t->user + t->sys;
}

// A missing process leaves the string empty, so the rfind below finds no ')' and the function
// returns nullopt.
std::optional<CpuTimes> ReadCpuTimes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // The + 2 skips the ')' and the space after it, so the first word read is the state, field 3.
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // After the name: state (field 3) ... utime is field 14, stime field 15.
  for (int i = 3; i <= 15 && (fields >> f); ++i) {
    // If the line ends before field 14 or 15, that time stays 0.
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // Ticks per second, e.g. 100: then utime 250 gives 2.5 s.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return CpuTimes{static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

std::optional<double> CpuClockSeconds(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) {
    return std::nullopt;
  }
  // E.g. tv_sec 3 and tv_nsec 250000000 give 3.25 s.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<Memory> ReadMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  Memory m;
  bool rss = false, hwm = false;
  std::string line;
  while (std::getline(in, line)) {
    // stoull skips the spaces and stops at " kB", so "VmRSS:   1234 kB" gives 1263616 bytes.
    const auto kb = [&line] { return std::stoull(line.substr(line.find(':') + 1)) * 1024; };
    if (line.rfind("VmRSS:", 0) == 0) m.rss = kb(), rss = true;
    if (line.rfind("VmHWM:", 0) == 0) m.hwm = kb(), hwm = true;
  }
  // Both lines must appear; otherwise nullopt is returned rather than a half-filled Memory.
  if (!rss || !hwm) return std::nullopt;
  return m;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  // If /proc/loadavg cannot be read, the result is two spaces.
  return a + " " + b + " " + c;
}

}  // namespace scrape
