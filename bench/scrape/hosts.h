#pragma once

// Running the daemon and the reference reader on one host, as the end-to-end benchmark and
// its system-call comparison both need.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "launch.h"

namespace scrape {

struct Paths {
  std::string daemon;   // the tessellor binary
  std::string floor;    // the reference reader
  std::string workdir;  // configuration files and logs
};

struct Host {
  std::string name;     // "this" or "large"
  std::string fixture;  // empty for this machine
};

// A daemon started on a host and answering its health check.
class Daemon {
 public:
  // Starts it on a free loopback port and waits (at most 10 s) for /healthz to answer.
  static std::optional<Daemon> Start(const Paths& paths, const Host& host, std::string& error);
  ~Daemon();
  Daemon(Daemon&& other) noexcept;
  Daemon& operator=(Daemon&&) = delete;
  Daemon(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  double start_to_health_ms() const { return health_ms_; }

 private:
  Daemon() = default;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  double health_ms_ = 0;
};

struct FloorResult {
  long iterations = 0;
  double cpu_ms_per_scrape = 0;
  double user_ms_per_scrape = 0;
  double samples = 0;
  double bytes = 0;
};

// Runs the reference reader on the host for at least cpu_seconds of its CPU, without statfs
// on the mount points in skip.
// The reference reader on a host with args, told to skip the mount points in skip.
Program FloorProgram(const Paths& paths, const Host& host, std::vector<std::string> args,
                     const std::vector<std::string>& skip);

std::optional<FloorResult> RunFloor(const Paths& paths, const Host& host, double cpu_seconds,
                                    const std::vector<std::string>& skip, std::string& error);

// Single scrapes of the daemon and single iterations of the reference reader, alternating,
// each with a pause before it; each one's CPU is read from its process's CPU clock. Returns
// the ratio daemon / reader of each pair.
std::optional<std::vector<double>> InterleavedRatios(const Paths& paths, const Host& host,
                                                     pid_t daemon, uint16_t port, int pairs,
                                                     std::chrono::milliseconds pause,
                                                     const std::vector<std::string>& skip,
                                                     std::string& error);

// The mount points of this machine that the daemon reports with a statfs error (in its plain
// body) and whose statfs does not return within 2 s: a file server that does not answer. The
// daemon stops calling statfs on them after its first call timed out; the reference reader is
// told to skip them too (otherwise it would block for good).
std::vector<std::string> StuckMountPoints(const std::string& body);

}  // namespace scrape
