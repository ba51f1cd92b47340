// The one-off system-call comparison (e2e_scrape --strace): `strace -c -f` attached to the
// daemon during N plain scrapes, and to the reference reader during N iterations, on each
// host; prints the calls per scrape of both, side by side.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "hosts.h"
#include "launch.h"
#include "load.h"

namespace scrape {
namespace {

// Both numbers are per scrape, because Parse divides the raw totals by the number of scrapes.
struct Counts {
  std::map<std::string, std::pair<double, double>> calls;  // syscall -> (calls, errors)
};

// Every thread of pid is traced.
bool AllTraced(pid_t pid) {
  // Returns false as soon as any thread shows TracerPid 0. It also returns false when the task
  // directory cannot be listed or no TracerPid line is found.
  std::error_code ec;
  bool any = false;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("TracerPid:", 0) == 0) {
        // The 10 skips "TracerPid:", and stol ignores the whitespace after it.
        if (std::stol(line.substr(10)) == 0) return false;
        any = true;
      }
    }
  }
  return any;
}

std::optional<pid_t> AttachStrace(pid_t pid, const std::string& out, std::string& error) {
  Program prog;
  prog.argv = {"/usr/bin/strace", "-c", "-f", "-q", "-o", out, "-p", std::to_string(pid)};
  if (::access(prog.argv[0].c_str(), X_OK) != 0) {
    error = "strace is not installed (scripts/install-deps installs it)";
    return std::nullopt;
  }
  const std::optional<Child> c = Launch(prog, error);
  if (!c) return std::nullopt;
  // Polls for up to 1000 × 5 ms = 5 s. The tracer's pid is returned even if not every thread was
  // traced in time.
  for (int i = 0; i < 1000 && !AllTraced(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A further fixed pause before the caller starts the work to be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return c->pid;
}

// The strace -c table lies between two dashed rows. Lines before the first are headers, and
// reading stops at the second, so the total row is dropped. Rows have 5 words, or 6 when the
// errors column is filled. The call count is the fourth word and the name is the last, e.g. 100
// calls over 50 scrapes gives 2.00.
Counts Parse(const std::string& path, double divisor) {
  Counts c;
  std::ifstream in(path);
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.rfind("------", 0) == 0) {
      if (table) break;
      table = true;
      continue;
    }
    if (!table) continue;
    std::istringstream f(line);
    std::vector<std::string> w;
    std::string s;
    while (f >> s) w.push_back(s);
    if (w.size() < 5) continue;
    const double calls = std::stod(w[3]);
    const double errors = w.size() == 6 ? std::stod(w[4]) : 0;
    c.calls[w.back()] = {calls / divisor, errors / divisor};
  }
  return c;
}

bool CompareHost(const Paths& paths, const Host& host, int n, std::string& error) {
  const std::string trace_d = paths.workdir + "/strace-daemon-" + host.name;
  const std::string trace_f = paths.workdir + "/strace-floor-" + host.name;

  std::optional<Daemon> d = Daemon::Start(paths, host, error);
  if (!d) return false;
  std::vector<std::string> stuck;
  {
    Client c(d->port(), std::chrono::seconds(60));
    Reply r;
    const std::string req = MetricsRequest(d->port(), false);
    // Three untraced fetches come first, so the traced scrapes do not include first-request work.
    // Stuck mount points are taken from the first reply only on hosts without a fixture, and they
    // are later passed to the reference program.
    for (int i = 0; i < 3; ++i) {
      if (!c.Fetch(req, r, i == 0, error)) return false;
      if (i == 0 && host.fixture.empty()) stuck = StuckMountPoints(r.body);
    }
    const std::optional<pid_t> s = AttachStrace(d->pid(), trace_d, error);
    if (!s) return false;
    for (int i = 0; i < n; ++i) {
      if (!c.Fetch(req, r, false, error)) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(*s, SIGINT);
    WaitFor(*s, std::chrono::seconds(30));
  }
  // The Client's scope has already closed before the daemon is stopped here.
  d.reset();

  int in[2];
  // The reference program gets the pipe's read end as stdin. It does its warm-up iteration and
  // then waits until the byte written below releases the gated iterations, so only those are
  // traced.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  Program prog = FloorProgram(paths, host, {"--gate", "--iterations", std::to_string(n)}, stuck);
  prog.stdin_fd = in[0];
  const std::optional<Child> f = Launch(prog, error);
  ::close(in[0]);
  if (!f) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the warm-up iteration
  const std::optional<pid_t> s = AttachStrace(f->pid, trace_f, error);
  if (!s) return false;
  [[maybe_unused]] const ssize_t w = ::write(in[1], "g", 1);
  ::close(in[1]);
  WaitFor(f->pid, std::chrono::seconds(120));
  WaitFor(*s, std::chrono::seconds(30));

  const Counts cd = Parse(trace_d, n);
  const Counts cf = Parse(trace_f, n);
  std::map<std::string, bool> names;
  for (const auto& [k, v] : cd.calls) names[k] = true;
  for (const auto& [k, v] : cf.calls) names[k] = true;
  std::vector<std::string> order;
  for (const auto& [k, v] : names) order.push_back(k);
  const auto get = [](const Counts& c, const std::string& k) {
    const auto it = c.calls.find(k);
    return it == c.calls.end() ? std::make_pair(0.0, 0.0) : it->second;
  };
  // Rows go in descending order of daemon calls. std::sort is not stable, so ties have no fixed
  // order.
  std::sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    return get(cd, a).first > get(cd, b).first;
  });
  std::printf(
      "\n%s host: system calls per scrape (strace -c -f, %d scrapes; errors in "
      "parentheses)\n",
      host.name.c_str(), n);
  std::printf("%-22s %14s %14s %10s\n", "syscall", "daemon", "reference", "difference");
  for (const std::string& k : order) {
    const auto a = get(cd, k);
    const auto b = get(cf, k);
    char da[48], db[48];
    std::snprintf(da, sizeof da, "%.2f (%.2f)", a.first, a.second);
    std::snprintf(db, sizeof db, "%.2f (%.2f)", b.first, b.second);
    // The difference is daemon minus reference, e.g. 3.00 against 1.50 prints +1.50.
    std::printf("%-22s %14s %14s %+10.2f\n", k.c_str(), da, db, a.first - b.first);
  }
  return true;
}

}  // namespace

int CompareSyscalls(const Paths& paths, const std::vector<Host>& hosts) {
  for (const Host& h : hosts) {
    std::string error;
    // Hosts without a fixture get 50 scrapes and fixture hosts get 10. The first failing host ends
    // the run with status 1.
    if (!CompareHost(paths, h, h.fixture.empty() ? 50 : 10, error)) {
      std::fprintf(stderr, "e2e_scrape: system-call comparison on %s: %s\n", h.name.c_str(),
                   error.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace scrape
