// The end-to-end scrape benchmark: the real tessellor binary scraped over loopback HTTP, on
// this machine as it is and on the large fixture host, against the reference reader
// (bench/floor) measured in the same run. See bench/README.md for what each figure means.
//
// Usage: e2e_scrape --daemon <tessellor> --floor <floor_reader> [--fixture <dir>]
//                   [--repetitions N] [--seconds S] [--workdir <dir>] [--header] [--strace]
//                   [--serve this|large] [--run-on this|large -- <program> <args>]
//
// Prints one table row per figure (the columns of scripts/run-bench); --header prints the
// column header first. --strace runs the one-off system-call comparison instead. --serve
// starts the daemon on one host and prints its pid and port, for a profiler, until standard
// input ends. --run-on runs any program on a host (the reference reader, for a profiler).

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hosts.h"
#include "launch.h"
#include "load.h"
#include "procstat.h"
#include "table.h"

namespace scrape {

int CompareSyscalls(const Paths& paths, const std::vector<Host>& hosts);

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
  Paths paths;
  std::string fixture;
  int repetitions = 3;
  double seconds = 3;
  std::string workdir;  // empty: a temporary directory of our own
  std::string serve;    // host to serve on until standard input ends (for profiling)
  std::string run_on;   // host to run command on (for profiling the reference reader)
  std::vector<std::string> command;
  bool header = false;
  bool strace = false;
};

void Progress(const std::string& text) { std::fprintf(stderr, "e2e_scrape: %s\n", text.c_str()); }

// Samples in a plain text body: lines that are neither empty nor comments.
size_t CountSamples(const std::string& body) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    if (end > pos && body[pos] != '#') ++n;
    pos = end + 1;
  }
  return n;
}

std::map<std::string, std::string> ReadInfo(const std::string& fixture) {
  std::map<std::string, std::string> kv;
  std::ifstream in(fixture + "/host.info");
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// One repetition on one host; adds its figures to the table. False on a failure that makes
// the rest of the host's figures meaningless.
bool RunHost(const Options& o, const Host& host, Table& t, std::vector<std::string>& notes,
             std::string& error) {
  const std::string& h = host.name;
  const bool large = !host.fixture.empty();
  std::vector<std::string> stuck;

  // Daemon A: start, idle memory, a cold scrape, then the four timed phases.
  std::optional<Daemon> d = Daemon::Start(o.paths, host, error);
  if (!d) return false;
  t.Add(h, "start to first /healthz answer", "ms", d->start_to_health_ms(), Goal::AtMost(30));
  const std::optional<Memory> idle = ReadMemory(d->pid());
  if (!idle) {
    error = "cannot read the daemon's memory";
    return false;
  }
  t.Add(h, "idle RSS (after start, before any scrape)", "MiB", idle->rss / kMiB, Goal::AtMost(6));

  {
    Client c(d->port(), std::chrono::seconds(60));
    Reply reply;
    const auto t0 = std::chrono::steady_clock::now();
    if (!c.Fetch(MetricsRequest(d->port(), false), reply, true, error)) return false;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (reply.status != 200) {
      error = "first scrape: status " + std::to_string(reply.status) + ": " + reply.body;
      return false;
    }
    t.Add(h, "first scrape latency (cold daemon), plain", "ms", ms);
    const size_t samples = CountSamples(reply.body);
    t.Add(h, "samples per scrape", "", static_cast<double>(samples));
    if (!large) {
      stuck = StuckMountPoints(reply.body);
      for (const std::string& m : stuck) {
        notes.push_back("this machine: statfs on " + m +
                        " does not return (a file server that does not answer): the daemon "
                        "reports it failed after 5 s and then no longer calls it, the reference "
                        "reader skips it; the first scrape waited for it");
      }
    } else {
      const std::string expected = ReadInfo(host.fixture)["samples"];
      if (std::to_string(samples) != expected) {
        error = "the daemon sent " + std::to_string(samples) + " samples, the fixture host has " +
                expected + ": it did not read the whole fixture";
        return false;
      }
    }
  }

  // The reference reader right before and right after the 1-client plain phase: the ratio
  // takes their mean, so that both see the same state of a shared machine.
  const double floor_seconds = large ? 3 : 2;
  std::vector<FloorResult> floors;
  const auto run_floor = [&]() {
    Progress(h + ": reference reader");
    const std::optional<FloorResult> f = RunFloor(o.paths, host, floor_seconds, stuck, error);
    if (f) floors.push_back(*f);
    return f.has_value();
  };
  if (!run_floor()) return false;

  PhaseResult phases[2][2];  // [gzip][clients == 16]
  for (const int clients : {1, 16}) {
    for (const bool gzip : {false, true}) {
      PhaseOptions po;
      po.clients = clients;
      po.gzip = gzip;
      po.min_seconds = o.seconds;
      po.min_scrapes = clients == 1 ? 30 : 64;
      po.max_seconds = std::max(60.0, 10 * o.seconds);
      const std::string what = std::string(gzip ? "gzip" : "plain") + ", " +
                               std::to_string(clients) + (clients == 1 ? " client" : " clients");
      Progress(h + ": " + what);
      PhaseResult r = RunPhase(d->pid(), d->port(), po);
      if (!r.error.empty()) {
        error = what + ": " + r.error;
        return false;
      }
      const double n = static_cast<double>(r.latency_ms.size());
      t.Add(h, what + ": latency p50", "ms", Quantile(r.latency_ms, 0.5));
      t.Add(h, what + ": latency p99", "ms", Quantile(r.latency_ms, 0.99));
      t.Add(h, what + ": CPU per scrape", "ms", r.cpu_seconds * 1000 / n);
      if (clients == 1 && !gzip) {
        t.Add(h, what + ": of which user CPU", "ms", r.cpu_user_seconds * 1000 / n);
        t.Add(h, what + ": of which system CPU", "ms",
              (r.cpu_seconds - r.cpu_user_seconds) * 1000 / n);
      }
      t.Add(h, what + ": bytes per scrape", "B", r.body_bytes);
      t.Add(h, what + ": scrapes timed", "", n);
      phases[gzip][clients == 16] = std::move(r);
      if (clients == 1 && !gzip && !run_floor()) return false;
    }
  }
  const auto cpu_ms = [&](bool gzip, bool many) {
    return phases[gzip][many].cpu_seconds * 1000 /
           static_cast<double>(phases[gzip][many].latency_ms.size());
  };
  for (const bool gzip : {false, true}) {
    t.Add(h, std::string(gzip ? "gzip" : "plain") + ": p99 with 16 clients / p50 with 1 client",
          "x",
          Quantile(phases[gzip][1].latency_ms, 0.99) / Quantile(phases[gzip][0].latency_ms, 0.5),
          Goal::AtMost(3));
  }

  // The cost of gzip from adjacent single requests (see RunPaired).
  Progress(h + ": alternating plain and gzip scrapes");
  const PairedResult paired =
      RunPaired(d->pid(), d->port(), large ? 15 : 200, std::chrono::milliseconds(large ? 50 : 3));
  if (!paired.error.empty()) {
    error = paired.error;
    return false;
  }
  std::vector<double> added;
  for (size_t i = 0; i < paired.plain_cpu_ms.size(); ++i) {
    added.push_back(paired.gzip_cpu_ms[i] - paired.plain_cpu_ms[i]);
  }
  t.Add(h, "alternating scrapes: CPU per plain scrape", "ms", Quantile(paired.plain_cpu_ms, 0.5));
  t.Add(h, "alternating scrapes: CPU per gzip scrape", "ms", Quantile(paired.gzip_cpu_ms, 0.5));
  t.Add(h, "gzip CPU added per MiB of plain body", "ms/MiB",
        Quantile(added, 0.5) / (paired.plain_bytes / kMiB), Goal::AtMost(0.6));

  // The ratio to the reference reader once more, from interleaved single runs of both, which
  // no drift of the machine's speed between the two measurements can bias.
  Progress(h + ": interleaved single scrapes of the daemon and the reference reader");
  const std::optional<std::vector<double>> ratios =
      InterleavedRatios(o.paths, host, d->pid(), d->port(), large ? 10 : 150,
                        std::chrono::milliseconds(large ? 50 : 3), stuck, error);
  if (!ratios) return false;
  t.Add(h, "interleaved single scrapes: daemon CPU / reader CPU", "x", Quantile(*ratios, 0.5));

  if (const std::optional<Memory> m = ReadMemory(d->pid())) {
    t.Add(h, "peak RSS after the 1- and 16-client phases", "MiB", m->hwm / kMiB);
    t.Add(h, "RSS kept after them (VmRSS, idle again)", "MiB", m->rss / kMiB);
  }
  d.reset();
  const double plain_bytes = phases[0][0].body_bytes;

  // Fresh daemons for the memory of many scrapes in flight.
  const int burst = large ? 8 : 64;
  for (const bool gzip : {false, true}) {
    std::optional<Daemon> b = Daemon::Start(o.paths, host, error);
    if (!b) return false;
    t.Add(h, "start to first /healthz answer", "ms", b->start_to_health_ms(), Goal::AtMost(30));
    const std::optional<Memory> m0 = ReadMemory(b->pid());
    Progress(h + ": " + std::to_string(burst) + " concurrent scrapes, " +
             (gzip ? "gzip" : "plain"));
    const BurstResult r = RunBurst(b->port(), burst, gzip, large ? 2 : 3);
    const std::optional<Memory> m1 = ReadMemory(b->pid());
    if (!r.error.empty() || !m0 || !m1) {
      error = "concurrent scrapes: " + (r.error.empty() ? "cannot read the memory" : r.error);
      return false;
    }
    const std::string what =
        std::to_string(burst) + " concurrent scrapes, " + (gzip ? "gzip" : "plain");
    if (large) {
      t.Add(h, "peak RSS, " + what, "MiB", m1->hwm / kMiB);
      // Growth from idle to peak, per scrape in flight, against twice the plain body.
      t.Add(h,
            "RSS growth per scrape in flight, " + std::to_string(burst) + " concurrent, " +
                (gzip ? "gzip" : "plain"),
            "MiB", (static_cast<double>(m1->hwm) - static_cast<double>(m0->rss)) / burst / kMiB,
            Goal::AtMost(2 * plain_bytes / kMiB, "2 x body"));
    } else {
      t.Add(h, "peak RSS, " + what, "MiB", m1->hwm / kMiB, Goal::AtMost(24));
    }
  }

  FloorResult f;
  for (const FloorResult& x : floors) {
    f.cpu_ms_per_scrape += x.cpu_ms_per_scrape / static_cast<double>(floors.size());
    f.user_ms_per_scrape += x.user_ms_per_scrape / static_cast<double>(floors.size());
    f.samples = x.samples;
    f.bytes = x.bytes;
  }
  t.Add(h, "reference reader: CPU per scrape", "ms", f.cpu_ms_per_scrape);
  t.Add(h, "reference reader: of which user CPU", "ms", f.user_ms_per_scrape);
  t.Add(h, "reference reader: of which system CPU", "ms",
        f.cpu_ms_per_scrape - f.user_ms_per_scrape);
  t.Add(h, "reference reader: samples per scrape", "", f.samples);
  t.Add(h, "reference reader: bytes per scrape", "B", f.bytes);
  t.Add(h, "plain CPU per scrape, 1 client / reference reader", "x",
        cpu_ms(false, false) / f.cpu_ms_per_scrape, Goal::AtMost(1.3));
  return true;
}

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "e2e_scrape: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--daemon") {
      o.paths.daemon = next();
    } else if (a == "--floor") {
      o.paths.floor = next();
    } else if (a == "--fixture") {
      o.fixture = next();
    } else if (a == "--repetitions") {
      o.repetitions = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--seconds") {
      o.seconds = std::atof(next().c_str());
    } else if (a == "--workdir") {
      o.workdir = next();
    } else if (a == "--serve") {
      o.serve = next();
    } else if (a == "--header") {
      o.header = true;
    } else if (a == "--strace") {
      o.strace = true;
    } else if (a == "--run-on" && i + 2 < argc && std::string(argv[i + 2]) == "--") {
      o.run_on = argv[i + 1];
      o.command.assign(argv + i + 3, argv + argc);
      break;
    } else {
      std::fprintf(stderr,
                   "usage: e2e_scrape --daemon <tessellor> --floor <floor_reader> [--fixture "
                   "<dir>] [--repetitions N] [--seconds S] [--workdir <dir>] [--header] "
                   "[--strace] [--serve this|large] [--run-on this|large -- <program> <args>]\n");
      return 2;
    }
  }
  if (o.paths.daemon.empty() || o.paths.floor.empty()) {
    std::fprintf(stderr, "e2e_scrape: --daemon and --floor are required\n");
    return 2;
  }
  o.paths.daemon = std::filesystem::absolute(o.paths.daemon).string();
  o.paths.floor = std::filesystem::absolute(o.paths.floor).string();

  std::string tmpl =
      (o.workdir.empty() ? std::string("/tmp") : o.workdir) + "/tessellor-e2e-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("e2e_scrape: mkdtemp");
    return 1;
  }
  o.paths.workdir = tmpl;
  ::mkdir((o.paths.workdir + "/log").c_str(), 0755);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{o.paths.workdir};

  std::vector<Host> hosts = {{"this", ""}};
  std::vector<std::string> notes;
  if (!o.fixture.empty()) {
    std::string why;
    if (CanMakeNamespaces(why)) {
      hosts.push_back({"large", std::filesystem::absolute(o.fixture).string()});
    } else {
      notes.push_back("large fixture host skipped (" + why +
                      "): it needs root for the mount and PID namespaces and the bind mounts; "
                      "figures of this machine only");
    }
  } else {
    notes.push_back("no fixture host given (--fixture): figures of this machine only");
  }

  if (o.strace) return CompareSyscalls(o.paths, hosts);
  if (!o.run_on.empty()) {
    const auto host =
        std::find_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.name == o.run_on; });
    if (host == hosts.end() || o.command.empty()) {
      std::fprintf(stderr, "e2e_scrape: no host %s, or no program\n", o.run_on.c_str());
      return 2;
    }
    Program prog;
    prog.argv = o.command;
    prog.fixture = host->fixture;
    prog.stdin_fd = 0;
    prog.stdout_fd = 1;
    std::string error;
    const std::optional<Child> c = Launch(prog, error);
    if (!c) {
      std::fprintf(stderr, "e2e_scrape: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "e2e_scrape: pid %d\n", static_cast<int>(c->pid));
    const int status = WaitFor(c->pid, std::chrono::hours(1));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (!o.serve.empty()) {
    // The daemon on one host, for a profiler to attach to: its pid and port on standard
    // output, stopped when standard input ends.
    const auto host =
        std::find_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.name == o.serve; });
    if (host == hosts.end()) {
      std::fprintf(stderr, "e2e_scrape: no host %s\n", o.serve.c_str());
      return 2;
    }
    std::string error;
    std::optional<Daemon> d = Daemon::Start(o.paths, *host, error);
    if (!d) {
      std::fprintf(stderr, "e2e_scrape: %s\n", error.c_str());
      return 1;
    }
    std::printf("pid=%d port=%u\n", static_cast<int>(d->pid()), d->port());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }

  const std::string load_before = LoadAverage();
  Table t;
  for (int rep = 0; rep < o.repetitions; ++rep) {
    for (const Host& host : hosts) {
      Progress("run " + std::to_string(rep + 1) + "/" + std::to_string(o.repetitions) + ", " +
               (host.fixture.empty() ? "this machine" : "large fixture host"));
      std::string error;
      if (!RunHost(o, host, t, notes, error)) {
        std::fprintf(stderr, "e2e_scrape: %s: %s\n", host.name.c_str(), error.c_str());
        return 1;
      }
    }
  }
  notes.push_back("load average before " + load_before + ", after " + LoadAverage() + "; " +
                  std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs; " +
                  std::to_string(o.repetitions) + " runs, value = median, detail = min..max");
  if (o.header) PrintHeader();
  t.Print("scrape:");
  std::vector<std::string> printed;
  for (const std::string& n : notes) {
    if (std::find(printed.begin(), printed.end(), n) != printed.end()) continue;
    printed.push_back(n);
    std::printf("note: %s\n", n.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace scrape

int main(int argc, char** argv) { return scrape::Main(argc, argv); }
