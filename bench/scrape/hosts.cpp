/*
 * Starts and stops the daemon on a host, runs the reference reader either for a CPU budget or one
 * step at a time, and finds mount points whose statfs hangs. A Daemon owns its process ID and its
 * destructor stops the process, so a moved-from Daemon must hold -1. RunFloor and
 * InterleavedRatios both build the reader's command line through FloorProgram: the first parses
 * key=value output after the reader exits, the second drives it over two pipes, one byte per step.
 * StuckMountPoints produces the skip list that both of them take.
 */
#include "hosts.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "load.h"
#include "procstat.h"

namespace scrape {

std::optional<Daemon> Daemon::Start(const Paths& paths, const Host& host, std::string& error) {
  // The serial number keeps the configuration, standard error and log paths of each daemon started
  // in this process distinct; fetch_add keeps it unique across threads.
  static std::atomic<int> serial{0};
  const int n = serial.fetch_add(1);
  Daemon d;
  d.port_ = FreePort();
  const std::string config = paths.workdir + "/tessellor-" + std::to_string(n) + ".yaml";
  {
    // The log level of the packaged configuration; logs into the work directory.
    std::ofstream out(config);
    out << "address: 127.0.0.1\nport: " << d.port_
        << "\nlog:\n  level: info\n  log_path: " << paths.workdir << "/log/tessellor-" << n
        << ".log\n";
  }
  const std::string err_path = paths.workdir + "/tessellor-" + std::to_string(n) + ".stderr";
  // If the open fails, err_fd is -1 and the child keeps its inherited standard error, so a later
  // health failure reports an empty text.
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Program prog;
  prog.argv = {paths.daemon, "--config", config};
  prog.fixture = host.fixture;
  prog.stderr_fd = err_fd;
  const std::optional<Child> child = Launch(prog, error);
  // The child has its own copy after Launch, so the parent closes this descriptor whether or not
  // the launch worked.
  if (err_fd >= 0) ::close(err_fd);
  if (!child) return std::nullopt;
  d.pid_ = child->pid;
  const auto healthy = WaitHealthy(d.port_, std::chrono::seconds(10));
  if (!healthy) {
    std::ifstream in(err_path);
    std::stringstream text;
    text << in.rdbuf();
    error = "the daemon did not answer /healthz within 10 s; its standard error: " + text.str();
    return std::nullopt;  // the destructor of d stops it
  }
  // Milliseconds from the exec, as Launch saw it, to the first healthy answer.
  d.health_ms_ = std::chrono::duration<double, std::milli>(*healthy - child->exec_time).count();
  return std::optional<Daemon>(std::move(d));
}

Daemon::Daemon(Daemon&& other) noexcept
    : pid_(other.pid_), port_(other.port_), health_ms_(other.health_ms_) {
  // Only the process ID is cleared: the moved-from destructor then skips Stop, so exactly one
  // Daemon stops the process.
  other.pid_ = -1;
}

Daemon::~Daemon() {
  if (pid_ > 0) Stop(pid_, std::chrono::seconds(3));
}

Program FloorProgram(const Paths& paths, const Host& host, std::vector<std::string> args,
                     const std::vector<std::string>& skip) {
  Program prog;
  prog.argv.push_back(paths.floor);
  for (std::string& a : args) prog.argv.push_back(std::move(a));
  for (const std::string& m : skip) {
    prog.argv.push_back("--skip-mount");
    prog.argv.push_back(m);
  }
  prog.fixture = host.fixture;
  return prog;
}

std::optional<FloorResult> RunFloor(const Paths& paths, const Host& host, double cpu_seconds,
                                    const std::vector<std::string>& skip, std::string& error) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return std::nullopt;
  }
  char seconds[32];
  // "%g" prints 2.5 as "2.5" and 10 as "10".
  std::snprintf(seconds, sizeof seconds, "%g", cpu_seconds);
  Program prog = FloorProgram(paths, host, {"--seconds", seconds}, skip);
  prog.stdout_fd = out[1];
  const std::optional<Child> child = Launch(prog, error);
  ::close(out[1]);
  if (!child) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  // -1 means the reader did not end even after SIGKILL; any other value is the raw wait status, so
  // a nonzero exit and a death by signal both fail below.
  const int status = WaitFor(child->pid, std::chrono::seconds(120));
  std::map<std::string, double> kv;
  std::istringstream in(text);
  std::string item;
  // Output is whitespace-separated key=value tokens; tokens without '=' are ignored and a repeated
  // key keeps its last value.
  while (in >> item) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos) kv[item.substr(0, eq)] = std::stod(item.substr(eq + 1));
  }
  if (status == -1) {
    error = "the reference reader did not finish within 120 s (a statfs that never returns?)";
    return std::nullopt;
  }
  // operator[] inserts 0 for a missing key, so output without iterations counts as a failure.
  if (status != 0 || kv["iterations"] <= 0) {
    error = "the reference reader failed: " + text;
    return std::nullopt;
  }
  FloorResult r;
  r.iterations = static_cast<long>(kv["iterations"]);
  // For example, cpu_us=5000000 over iterations=1000 gives 5 ms per scrape.
  r.cpu_ms_per_scrape = kv["cpu_us"] / 1000.0 / kv["iterations"];
  r.user_ms_per_scrape = kv["user_us"] / 1000.0 / kv["iterations"];
  r.samples = kv["samples"];
  r.bytes = kv["bytes"];
  return r;
}

}  // namespace scrape

namespace scrape {

std::optional<std::vector<double>> InterleavedRatios(const Paths& paths, const Host& host,
                                                     pid_t daemon, uint16_t port, int pairs,
                                                     std::chrono::milliseconds pause,
                                                     const std::vector<std::string>& skip,
                                                     std::string& error) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  Program prog = FloorProgram(paths, host, {"--step"}, skip);
  prog.stdin_fd = in[0];
  prog.stdout_fd = out[1];
  const std::optional<Child> reader = Launch(prog, error);
  ::close(in[0]);
  ::close(out[1]);
  // Closes the parent's pipe ends, so the reader sees end of input, then reaps it within 60 s;
  // every return after the launch goes through here.
  const auto finish = [&](std::optional<std::vector<double>> r) {
    ::close(in[1]);
    ::close(out[0]);
    if (reader) WaitFor(reader->pid, std::chrono::seconds(60));
    return r;
  };
  if (!reader) return finish(std::nullopt);
  Client c(port, std::chrono::seconds(120));
  const std::string request = MetricsRequest(port, false);
  Reply reply;
  std::vector<double> ratios;
  // Starting at -1 runs one extra round that is measured but not kept: pairs=5 gives 5 ratios from
  // 6 rounds.
  for (int i = -1; i < pairs; ++i) {  // the first pair warms up
    std::this_thread::sleep_for(pause);
    const std::optional<double> d0 = CpuClockSeconds(daemon);
    if (!c.Fetch(request, reply, false, error)) return finish(std::nullopt);
    std::this_thread::sleep_for(pause);
    const std::optional<double> d1 = CpuClockSeconds(daemon);
    const std::optional<double> r0 = CpuClockSeconds(reader->pid);
    char byte = 's';
    // One byte written asks the reader for one step; the byte it writes back marks the step done,
    // so r0 and r1 bracket exactly that step.
    if (::write(in[1], &byte, 1) != 1 || ::read(out[0], &byte, 1) != 1) {
      error = "the reference reader stopped";
      return finish(std::nullopt);
    }
    const std::optional<double> r1 = CpuClockSeconds(reader->pid);
    if (!d0 || !d1 || !r0 || !r1) {
      error = "cannot read a CPU clock";
      return finish(std::nullopt);
    }
    // Daemon CPU for one scrape over reader CPU for one step: 6 ms against 4 ms gives 1.5.
    if (i >= 0) ratios.push_back((*d1 - *d0) / (*r1 - *r0));
  }
  return finish(ratios);
}

std::vector<std::string> StuckMountPoints(const std::string& body) {
  static constexpr std::string_view kFamily = "node_filesystem_device_error{";
  static constexpr std::string_view kLabel = "mountpoint=\"";
  std::vector<std::string> out;
  size_t pos = 0;
  // Each match starts a sample of the family; pos moves past the family name so the next search
  // goes on from there.
  while ((pos = body.find(kFamily, pos)) != std::string::npos) {
    const size_t end = body.find('\n', pos);
    const std::string_view line(body.data() + pos,
                                (end == std::string::npos ? body.size() : end) - pos);
    pos += kFamily.size();
    // Only samples whose value is 1 count.
    if (!line.ends_with(" 1")) continue;
    const size_t at = line.find(kLabel);
    if (at == std::string_view::npos) continue;
    std::string path;
    // Reads the label value up to the closing quote, undoing escapes: \n becomes a newline, and
    // any other escaped character, such as a quote or backslash, is kept as is.
    for (size_t i = at + kLabel.size(); i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        path.push_back(line[i] == 'n' ? '\n' : line[i]);
      } else {
        path.push_back(line[i]);
      }
    }
    // Tested in a child process with a 2 s limit; only paths whose statfs does not answer are
    // returned.
    if (!StatfsAnswers(path, std::chrono::seconds(2))) out.push_back(path);
  }
  return out;
}

}  // namespace scrape
