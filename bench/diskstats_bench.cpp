// The block device collector's Collect over a generated host of 1,000 devices, each with a
// 20-field /proc/diskstats line, a udev data file and a full queue attribute directory. The
// tree is written into a temporary directory when the binary starts and removed at exit.
//
// Reports items = devices, so Google Benchmark's items/s gives devices per second; the
// us_per_device counter is the CPU time of one Collect divided by the devices.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "metrics/diskstats.h"
#include "prom/desc.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDevices = 1000;

[[noreturn]] void Fail(std::string_view what) {
  std::fprintf(stderr, "bench_diskstats: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// The queue attribute set of a SATA disk.
constexpr std::pair<const char*, const char*> kQueue[] = {
    {"add_random", "0"},
    {"dax", "0"},
    {"discard_granularity", "4096"},
    {"discard_max_hw_bytes", "2147450880"},
    {"discard_max_bytes", "2147450880"},
    {"hw_sector_size", "512"},
    {"io_poll", "0"},
    {"io_timeout", "30000"},
    {"iostats", "1"},
    {"logical_block_size", "512"},
    {"max_hw_sectors_kb", "32767"},
    {"max_integrity_segments", "0"},
    {"max_sectors_kb", "1280"},
    {"max_segments", "168"},
    {"max_segment_size", "65536"},
    {"minimum_io_size", "4096"},
    {"nomerges", "0"},
    {"nr_requests", "64"},
    {"optimal_io_size", "0"},
    {"physical_block_size", "4096"},
    {"read_ahead_kb", "128"},
    {"rotational", "1"},
    {"rq_affinity", "1"},
    {"write_same_max_bytes", "0"},
    {"nr_zones", "0"},
    {"chunk_sectors", "0"},
    {"fua", "0"},
    {"max_discard_segments", "1"},
    {"write_zeroes_max_bytes", "0"},
    {"io_poll_delay", "-1"},
    {"wbt_lat_usec", "75000"},
    {"write_cache", "write back"},
    {"zoned", "none"},
    {"scheduler", "none [mq-deadline] kyber bfq"},
};

// sda .. sdz, sdaa ... : whole disks, which the filter lets through.
std::string DiskName(int i) {
  std::string suffix;
  for (int n = i;; n = n / 26 - 1) {
    suffix.insert(suffix.begin(), static_cast<char>('a' + n % 26));
    if (n < 26) break;
  }
  return "sd" + suffix;
}

class Host {
 public:
  Host() {
    std::string tmpl = (fs::temp_directory_path() / "bench_diskstats.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("cannot make a temporary directory");
    root_ = tmpl;
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "udev");
    std::ofstream diskstats(root_ / "proc" / "diskstats");
    for (int i = 0; i < kDevices; ++i) {
      const std::string name = DiskName(i);
      const int major = 8 + 57 * (i / 16);  // as the sd driver hands out majors
      const int minor = (i % 16) * 16;
      diskstats << "   " << major << "     " << minor << " " << name;
      for (int k = 0; k < 17; ++k) diskstats << " " << (1000003ULL * (i + 1) * (k + 7)) % 987654321;
      diskstats << "\n";
      const fs::path queue = root_ / "sys" / "block" / name / "queue";
      fs::create_directories(queue);
      for (const auto& [attr, value] : kQueue) std::ofstream(queue / attr) << value << "\n";
      std::ofstream udev(root_ / "udev" /
                         ("b" + std::to_string(major) + ":" + std::to_string(minor)));
      udev << "S:disk/by-id/ata-EXAMPLE_HDD_" << i << "\nS:disk/by-path/pci-0000:00:17.0-ata-" << i
           << "\nW:3\nI:1712345678\nE:ID_ATA=1\nE:ID_TYPE=disk\nE:ID_BUS=ata\n"
           << "E:ID_MODEL=EXAMPLE_HDD_4TB\nE:ID_MODEL_ENC=EXAMPLE\\x20HDD\\x204TB\n"
           << "E:ID_REVISION=CC43\nE:ID_SERIAL=EXAMPLE_HDD_4TB_ZC" << i << "\nE:ID_SERIAL_SHORT=ZC"
           << i << "\nE:ID_WWN=0x5000c500" << 10000000 + i
           << "\nE:ID_ATA_WRITE_CACHE=1\nE:ID_ATA_WRITE_CACHE_ENABLED=1\n"
           << "E:ID_ATA_ROTATION_RATE_RPM=7200\nE:ID_PATH=pci-0000:00:17.0-ata-" << i
           << "\nE:ID_PATH_TAG=pci-0000_00_17_0-ata-" << i
           << "\nE:ID_PART_TABLE_TYPE=gpt\nE:ID_PART_TABLE_UUID=3f1a2b3c-0000-4000-8000-"
           << 100000000000 + i
           << "\nE:DEVTYPE=disk\nE:SUBSYSTEM=block\nE:USEC_INITIALIZED=2345678\n"
           << "G:systemd\nQ:systemd\nV:1\n";
    }
  }
  ~Host() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string proc() const { return (root_ / "proc").string(); }
  std::string sys() const { return (root_ / "sys").string(); }
  std::string udev() const { return (root_ / "udev").string(); }

 private:
  fs::path root_;
};

// Counts samples, as cheaply as a channel can.
class Counter final : public prom::Channel {
 public:
  void Send(const prom::Metric&) override { ++n; }
  size_t n = 0;
};

// Counts the devices reported (their node_disk_info samples).
class InfoCounter final : public prom::Channel {
 public:
  void Send(const prom::Metric& m) override { devices += m.desc->fq_name() == "node_disk_info"; }
  size_t devices = 0;
};

void BM_Collect(benchmark::State& state) {
  static const Host host;
  const metrics::DiskStatsCollector c(host.proc(), host.sys(), host.udev());
  Counter first;
  c.Collect(first);  // also warms the reused buffers
  // Per device: info, 17 statistics, three ATA families.
  if (first.n != static_cast<size_t>(kDevices) * (1 + 17 + 3)) Fail("unexpected sample count");
  for (auto _ : state) {
    Counter ch;
    c.Collect(ch);
    benchmark::DoNotOptimize(ch.n);
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
  state.counters["us_per_device"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDevices / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMillisecond);

// The same on this host's own /proc, /sys and /run/udev/data, for comparison: sysfs
// attributes cost more to open than files on a disk filesystem.
void BM_CollectThisHost(benchmark::State& state) {
  const metrics::DiskStatsCollector c;
  InfoCounter first;
  c.Collect(first);
  if (first.devices == 0) {
    state.SkipWithError("no device of this host passes the filter");
    return;
  }
  for (auto _ : state) {
    Counter ch;
    c.Collect(ch);
    benchmark::DoNotOptimize(ch.n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(first.devices));
  state.counters["us_per_device"] =
      benchmark::Counter(static_cast<double>(state.iterations() * first.devices) / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CollectThisHost)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
