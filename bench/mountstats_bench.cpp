// The NFS mount statistics collector on a generated host: 100 NFS mounts with 60 operations
// each among 30 other mounts, in a proc tree in a temporary directory. One Collect sends
// 100 x (9 + 10 + 60 x 8 + 26) = 52,500 samples.
//
// Items are samples; `per_mount` is the CPU time of one iteration divided by the 100 NFS
// mounts (Google Benchmark prints it in seconds with an SI prefix: "5.1u" is 5.1 µs).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kstat/mountstats.h"
#include "metrics/mountstats.h"
#include "prom/registry.h"
#include "prom/snapshot.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMounts = 100;
constexpr int kOperations = 60;
constexpr int kOtherMounts = 30;
constexpr int64_t kSamples = int64_t{kMounts} * (9 + 10 + kOperations * 8 + 26);

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_mountstats: %s\n", what.c_str());
  std::exit(1);
}

// The mountstats text of the host, in the kernel's layout.
std::string HostText() {
  std::string out;
  for (int i = 0; i < kOtherMounts; ++i) {
    out += "device tmpfs mounted on /run/user/" + std::to_string(i) + " with fstype tmpfs\n";
  }
  for (int m = 0; m < kMounts; ++m) {
    const std::string server = "10.20." + std::to_string(m / 50) + "." + std::to_string(m % 50);
    out += "device " + server + ":/export/project" + std::to_string(m) + " mounted on /mnt/p" +
           std::to_string(m) + " with fstype nfs4 statvers=1.1\n";
    out +=
        "\topts:\trw,vers=4.2,rsize=1048576,wsize=1048576,namlen=255,acregmin=3,acregmax=60,"
        "acdirmin=30,acdirmax=60,hard,proto=tcp,timeo=600,retrans=2,sec=sys,clientaddr=10.1."
        "1.1,local_lock=none,addr=" +
        server + "\n";
    out += "\tage:\t" + std::to_string(86400 + m) + "\n";
    out += "\timpl_id:\tname='',domain='',date='0,0'\n";
    out += "\tcaps:\tcaps=0x3ffbffff,wtmult=512,dtsize=1048576,bsize=0,namlen=255\n";
    out +=
        "\tnfsv4:\tbm0=0xfdffbfff,bm1=0xf9be3e,bm2=0x68800,acl=0x3,sessions,pnfs=not "
        "configured,lease_time=90,lease_expired=0\n";
    out += "\tsec:\tflavor=1,pseudoflavor=1\n";
    out += "\tevents:\t";
    for (int e = 1; e <= 27; ++e) out += std::to_string(e * 123457 + m) + " ";
    out += "\n\tbytes:\t";
    for (int b = 1; b <= 8; ++b) out += std::to_string(b * 98765432101ULL + m) + " ";
    out += "\n\tRPC iostats version: 1.1  p/v: 100003/4 (nfs)\n";
    out += "\txprt:\ttcp 875 1 1 0 3 94857281 94857280 0 1234567890 0 64 8123456 1234\n";
    out += "\tper-op statistics\n";
    for (int o = 0; o < kOperations; ++o) {
      char line[160];
      std::snprintf(line, sizeof line, "\t%12s: %d %d 0 %d %d %d %d %d 0\n",
                    ("OP_" + std::to_string(o)).c_str(), 1000 + o * 7, 1000 + o * 7,
                    (1000 + o) * 180, (1000 + o) * 120, o * 3, o * 900 + 11, o * 905 + 17);
      out += line;
    }
    out += "\n";
  }
  return out;
}

// The generated proc tree, made once and removed at exit.
struct Host {
  std::string root;
  std::string text;
  std::shared_ptr<metrics::MountStatsCollector> collector;

  Host() {
    std::string tmpl = (fs::temp_directory_path() / "bench-mountstats-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp failed");
    root = tmpl;
    fs::create_directory(root + "/4242");
    fs::create_symlink("4242", root + "/self");
    text = HostText();
    std::ofstream(root + "/4242/mountstats", std::ios::binary) << text;
    collector = std::make_shared<metrics::MountStatsCollector>(root);
  }
  ~Host() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Host& TheHost() {
  static const Host host;
  return host;
}

class CountingChannel final : public prom::Channel {
 public:
  void Send(const prom::Metric& m) override {
    ++count;
    sum += m.value + static_cast<double>(m.labels[0].size());
  }
  int64_t count = 0;
  double sum = 0;
};

void Report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.counters["per_mount"] = benchmark::Counter(
      kMounts, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Collect alone: read the file, parse it, build and send every sample into a channel that
// only counts (the cost of the collector itself).
void BM_MountStatsCollect(benchmark::State& state) {
  const Host& host = TheHost();
  {
    CountingChannel ch;
    host.collector->Collect(ch);
    if (ch.count != kSamples) Fail("unexpected sample count " + std::to_string(ch.count));
  }
  for (auto _ : state) {
    CountingChannel ch;
    host.collector->Collect(ch);
    benchmark::DoNotOptimize(ch.sum);
  }
  Report(state);
}

// The parser alone, on the text in memory.
void BM_MountStatsParse(benchmark::State& state) {
  const Host& host = TheHost();
  kstat::MountStats ms;
  if (!kstat::ParseMountStats(host.text, ms).ok()) Fail("parse failed");
  for (auto _ : state) {
    if (!kstat::ParseMountStats(host.text, ms).ok()) Fail("parse failed");
    benchmark::DoNotOptimize(ms.mounts().data());
  }
  Report(state);
}

// A gather of the collector through a registry into a reused snapshot: the collector plus
// the metrics layer's copies, checks and ordering.
void BM_MountStatsGather(benchmark::State& state) {
  const Host& host = TheHost();
  prom::Registry reg;
  if (!reg.Register(host.collector).ok()) Fail("register failed");
  prom::Snapshot snap;
  if (const utils::Status st = reg.Gather(snap); !st.ok()) Fail(st.error().message());
  if (snap.sample_count() != static_cast<size_t>(kSamples)) Fail("unexpected sample count");
  for (auto _ : state) {
    if (!reg.Gather(snap).ok()) Fail("gather failed");
    benchmark::DoNotOptimize(&snap);
  }
  Report(state);
}

BENCHMARK(BM_MountStatsCollect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MountStatsParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MountStatsGather)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
