// The filesystem collector on a generated host: a mount table of 5,000 entries whose mount
// points are real directories in a temporary tree (so every statfs succeeds, on whatever
// filesystem holds the temporary directory), read through a proc root of its own.
//
// BM_GetStats: read and parse the table, exclusions and duplicates, 5,000 bounded statfs
//   calls on at most four workers, results in completion order.
// BM_Collect: the same plus the 40,000 samples sent to a channel that drops them.
// BM_ParseMountInfo: the parser alone on the table's text.
// BM_StatfsAlone: the 5,000 statfs calls one after the other on one thread, for comparison.
//
// Each reports us_per_mount, wall-clock microseconds per mount table entry, and
// cpu_us_per_mount, CPU microseconds of the whole process (the workers run on other threads,
// so the CPU time Google Benchmark shows, the calling thread's, undercounts).

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "kstat/mountinfo.h"
#include "metrics/filesystem.h"

namespace {

namespace fs = std::filesystem;
constexpr int kMounts = 5000;

[[noreturn]] void Fail(std::string_view what) {
  std::fprintf(stderr, "bench_filesystem: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

struct Host {
  std::string dir;   // the temporary tree, removed at the end
  std::string proc;  // <dir>/proc, whose 1/mountinfo lists <dir>/mnt/vol-NNNNN
  std::string text;  // that mount table
};

Host* host = nullptr;

const Host& TheHost() {
  if (host != nullptr) return *host;
  host = new Host;
  std::string tmpl = (fs::temp_directory_path() / "tessellor-fs-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp failed");
  host->dir = tmpl;
  host->proc = host->dir + "/proc";
  fs::create_directories(host->proc + "/1");
  fs::create_directories(host->dir + "/mnt");
  for (int i = 0; i < kMounts; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/mnt/vol-%05d", i);
    const std::string path = host->dir + name;
    if (::mkdir(path.c_str(), 0755) != 0) Fail("mkdir failed");
    const std::string id = std::to_string(100 + i);
    host->text += id + " 1 253:" + std::to_string(i) + " / " + path +
                  " rw,nosuid,nodev,relatime shared:" + id + " - xfs /dev/mapper/vg0-lv" +
                  std::to_string(i) + " rw,seclabel,attr2,inode64,logbufs=8,noquota\n";
  }
  std::ofstream(host->proc + "/1/mountinfo") << host->text;
  return *host;
}

void RemoveHost() {
  if (host == nullptr) return;
  std::error_code ec;
  fs::remove_all(host->dir, ec);
}

// CPU time of the whole process (all threads), in microseconds.
double ProcessCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// us_per_mount: wall-clock time per entry; cpu_us_per_mount: CPU time of every thread of
// the process (workers included) per entry, from cpu_start on.
void ReportPerMount(benchmark::State& state, std::chrono::steady_clock::duration total,
                    double cpu_start) {
  const double cpu = ProcessCpuMicros() - cpu_start;
  const double us = std::chrono::duration<double, std::micro>(total).count();
  state.counters["us_per_mount"] =
      benchmark::Counter(us / kMounts, benchmark::Counter::kAvgIterations);
  state.counters["cpu_us_per_mount"] =
      benchmark::Counter(cpu / kMounts, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kMounts);
}

void BM_GetStats(benchmark::State& state) {
  const Host& h = TheHost();
  const metrics::FilesystemCollector c(h.proc);
  metrics::FilesystemCollector::Scratch s;
  // Once before timing, so the buffers have their size, and to check the host.
  if (!c.GetStats(s).ok() || s.stats.size() != kMounts) Fail("GetStats did not see the host");
  for (const metrics::FilesystemStats& r : s.stats) {
    if (r.device_error != 0) Fail("a statfs call failed");
  }
  std::chrono::steady_clock::duration total{};
  const double cpu_start = ProcessCpuMicros();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const utils::Status st = c.GetStats(s);
    total += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(s.stats.data());
  }
  ReportPerMount(state, total, cpu_start);
}

class DropChannel final : public prom::Channel {
 public:
  void Send(const prom::Metric& m) override {
    ++count;
    benchmark::DoNotOptimize(m.value);
  }
  size_t count = 0;
};

void BM_Collect(benchmark::State& state) {
  const Host& h = TheHost();
  const metrics::FilesystemCollector c(h.proc);
  DropChannel first;
  c.Collect(first);
  if (first.count != 8u * kMounts) Fail("Collect did not send eight samples per mount");
  std::chrono::steady_clock::duration total{};
  const double cpu_start = ProcessCpuMicros();
  for (auto _ : state) {
    DropChannel ch;
    const auto start = std::chrono::steady_clock::now();
    c.Collect(ch);
    total += std::chrono::steady_clock::now() - start;
  }
  ReportPerMount(state, total, cpu_start);
}

void BM_ParseMountInfo(benchmark::State& state) {
  const Host& h = TheHost();
  kstat::MountTable t;
  std::chrono::steady_clock::duration total{};
  const double cpu_start = ProcessCpuMicros();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const utils::Status st = kstat::ParseMountInfo(h.text, t.entries, t.decoded);
    total += std::chrono::steady_clock::now() - start;
    if (!st.ok() || t.entries.size() != kMounts) Fail("the table did not parse");
  }
  ReportPerMount(state, total, cpu_start);
}

// The system calls alone, one after the other on one thread: the floor under BM_GetStats.
void BM_StatfsAlone(benchmark::State& state) {
  const Host& h = TheHost();
  std::vector<std::string> paths;
  for (int i = 0; i < kMounts; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/mnt/vol-%05d", i);
    paths.push_back(h.dir + name);
  }
  std::chrono::steady_clock::duration total{};
  const double cpu_start = ProcessCpuMicros();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& p : paths) {
      struct statfs buf {};
      if (metrics::SystemStatfs(p.c_str(), &buf) != 0) Fail("statfs failed");
      benchmark::DoNotOptimize(buf);
    }
    total += std::chrono::steady_clock::now() - start;
  }
  ReportPerMount(state, total, cpu_start);
}

BENCHMARK(BM_GetStats)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Collect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMountInfo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatfsAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RemoveHost();
  return 0;
}
