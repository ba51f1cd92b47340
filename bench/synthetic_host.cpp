/*
 * Builds a deterministic registry imitating a storage-heavy host. MakeDevices produces a fixed
 * device list, and NewSyntheticRegistry registers one SubsystemCollector per subsystem. Each
 * collector holds a family for every operation and statistic pair, labelled from a slice of the
 * device list and filled with generated values. All randomness comes from Lcg with fixed seeds, so
 * every call builds the same names, labels and values. Collect replays the stored values as
 * constant metrics, and wrong totals or a registration failure abort the process.
 */
#include "synthetic_host.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bench {
namespace {

// A small deterministic generator, so that every run sees the same host.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : x_(seed) {}
  // The state advances by a 64-bit multiply-add that wraps modulo 2^64. Shifting right by 11
  // returns only the top 53 bits.
  uint64_t Next() {
    x_ = x_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return x_ >> 11;
  }
  // n must be nonzero. The modulo gives a small bias towards low values.
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t x_;
};

std::string Hex(Lcg& rng, size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each digit is drawn separately, so one call consumes `digits` values from the generator.
  std::string s(digits, '0');
  for (char& c : s) c = kDigits[rng.Below(16)];
  return s;
}

std::string Uuid(Lcg& rng) {
  // Random hex in 8-4-4-4-12 groups. No version or variant digits are fixed.
  return Hex(rng, 8) + "-" + Hex(rng, 4) + "-" + Hex(rng, 4) + "-" + Hex(rng, 4) + "-" +
         Hex(rng, 12);
}

// One block device with the filesystem mounted from it.
struct Device {
  std::string name;
  std::string mountpoint;
  std::string fstype;
  std::string uuid;
};

// 96 devices in the order the kernel lists them in /proc/diskstats (by major number), which
// is not the byte order of their names.
std::vector<Device> MakeDevices() {
  // The device list has its own generator, so device UUIDs and overlay hashes do not depend on how
  // many metric values are drawn.
  Lcg rng(0x7e55e11a7);
  std::vector<Device> devs;
  const auto add = [&](std::string name, std::string mountpoint, std::string fstype) {
    devs.push_back(Device{std::move(name), std::move(mountpoint), std::move(fstype), Uuid(rng)});
  };
  // The loops add 8 + 12 × 3 + 8 + 16 + 4 × 5 + 1 + 7 = 96 devices.
  for (int i = 0; i < 8; ++i) {
    add("loop" + std::to_string(i), "/snap/core22/" + std::to_string(1380 + i * 17), "squashfs");
  }
  for (int d = 0; d < 12; ++d) {
    const std::string disk = std::string("sd") + static_cast<char>('a' + d);
    // sda, sdd, sdg and sdj get xfs.
    add(disk, "/srv/disk" + std::to_string(d), d % 3 == 0 ? "xfs" : "ext4");
    add(disk + "1", d == 0 ? "/boot" : "/srv/disk" + std::to_string(d) + "/part1", "ext4");
    // Only sda2 is "/". The other second partitions get overlay paths with a 64-digit hex
    // directory.
    add(disk + "2", d == 0 ? "/" : "/var/lib/docker/overlay2/" + Hex(rng, 64) + "/merged",
        d == 0 ? "ext4" : "overlay");
  }
  for (int i = 0; i < 8; ++i) {
    // One mountpoint with a space and one with a backslash, so the escaping path runs.
    std::string mp = i == 3   ? "/media/backup disk"
                     : i == 5 ? "/mnt/odd\\name"
                              : "/srv/raid" + std::to_string(i);
    add("md" + std::to_string(i), std::move(mp), "xfs");
  }
  for (int i = 0; i < 16; ++i) {
    // dm-0, dm-4, dm-8 and dm-12 get long kubelet paths built from two UUIDs. Even indices use
    // ext4 and odd ones use btrfs.
    add("dm-" + std::to_string(i),
        i % 4 == 0 ? "/var/lib/kubelet/pods/" + Uuid(rng) + "/volumes/kubernetes.io~csi/pvc-" +
                         Uuid(rng) + "/mount"
                   : "/data/vg0/lv" + std::to_string(i),
        i % 2 == 0 ? "ext4" : "btrfs");
  }
  for (int n = 0; n < 4; ++n) {
    const std::string disk = "nvme" + std::to_string(n) + "n1";
    add(disk, "/srv/nvme" + std::to_string(n), "xfs");
    for (int p = 1; p <= 4; ++p) {
      // nvme0n1p1 is the vfat /boot/efi. Every other partition uses btrfs when its number is even
      // and xfs when it is odd.
      add(disk + "p" + std::to_string(p),
          n == 0 && p == 1 ? "/boot/efi"
                           : "/srv/nvme" + std::to_string(n) + "/p" + std::to_string(p),
          n == 0 && p == 1 ? "vfat" : (p % 2 == 0 ? "btrfs" : "xfs"));
    }
  }
  add("sr0", "/media/cdrom0", "iso9660");
  for (int i = 0; i < 7; ++i)
    add("nbd" + std::to_string(i), "/mnt/nbd" + std::to_string(i), "ext4");
  return devs;
}

enum class Kind { kCount, kBytes, kSeconds, kSmallGauge, kLatency };

struct Stat {
  std::string_view name;
  prom::ValueType type;
  Kind kind;
};

constexpr std::array<std::string_view, 8> kSubsystems = {"disk", "filesystem", "mdraid", "dm",
                                                         "nvme", "btrfs",      "xfs",    "nfs"};
constexpr std::array<std::string_view, 5> kOps = {"read", "write", "discard", "flush", "sync"};
constexpr std::array<Stat, 10> kStats = {{
    {"operations", prom::ValueType::kCounter, Kind::kCount},
    {"merged", prom::ValueType::kCounter, Kind::kCount},
    {"bytes", prom::ValueType::kCounter, Kind::kBytes},
    {"sectors", prom::ValueType::kCounter, Kind::kBytes},
    {"errors", prom::ValueType::kCounter, Kind::kCount},
    {"retries", prom::ValueType::kCounter, Kind::kCount},
    {"time_seconds", prom::ValueType::kCounter, Kind::kSeconds},
    {"queue_depth", prom::ValueType::kGauge, Kind::kSmallGauge},
    {"inflight", prom::ValueType::kGauge, Kind::kSmallGauge},
    {"latency_seconds", prom::ValueType::kGauge, Kind::kLatency},
}};

// Label names by label count, in descriptor order (deliberately not always sorted).
const std::vector<std::string>& LabelNames(size_t n) {
  // Index n - 1 must be below 4, so n ranges from 1 to 4.
  static const std::array<std::vector<std::string>, 4> kNames = {{
      {"device"},
      {"mountpoint", "device"},
      {"device", "mountpoint", "fstype"},
      {"uuid", "device", "fstype", "mountpoint"},
  }};
  return kNames[n - 1];
}

std::string_view LabelValue(const Device& d, std::string_view name) {
  if (name == "device") return d.name;
  if (name == "mountpoint") return d.mountpoint;
  if (name == "fstype") return d.fstype;
  // Any name other than the three above yields the UUID.
  return d.uuid;
}

double MakeValue(Lcg& rng, Kind kind) {
  switch (kind) {
    case Kind::kCount:  // from a handful to hundreds of millions: plain and exponent forms
      // The bound is 2^4 to 2^28, so counts range from 0 up to 268,435,455.
      return static_cast<double>(rng.Below(uint64_t{1} << (4 + rng.Below(25))));
    // Below 2^44, with the low 9 bits cleared to give a multiple of 512.
    case Kind::kBytes: return static_cast<double>(rng.Below(uint64_t{1} << 44) & ~uint64_t{511});
    // From 0 to 99,999.999 seconds in millisecond steps.
    case Kind::kSeconds: return static_cast<double>(rng.Below(100'000'000)) / 1000.0;
    case Kind::kSmallGauge: return static_cast<double>(rng.Below(64));
    // From 1e-7 s to 50,000 × 1e-7 = 0.005 s.
    case Kind::kLatency: return static_cast<double>(1 + rng.Below(50'000)) * 1e-7;
  }
  return 0;
}

class SubsystemCollector final : public prom::Collector {
 public:
  // Sample j's label values sit at positions j × n to j × n + n - 1 of labels, where n is the
  // descriptor's label count.
  struct Family {
    prom::Desc desc;
    prom::ValueType type;
    std::vector<std::string> labels;  // label values of every sample, flattened
    std::vector<double> values;
  };

  void Describe(prom::DescChannel& ch) const override {
    for (const Family& f : families_) ch.Send(f.desc);
  }

  void Collect(prom::Channel& ch) const override {
    // Four slots cover the largest label count that LabelNames gives. Each sample overwrites the
    // first n slots and passes only those.
    std::array<std::string_view, 4> lv;
    for (const Family& f : families_) {
      const size_t n = f.desc.label_names().size();
      for (size_t j = 0; j < f.values.size(); ++j) {
        for (size_t k = 0; k < n; ++k) lv[k] = f.labels[j * n + k];
        ch.Send(prom::MustNewConstMetric(f.desc, f.type, f.values[j],
                                         std::span<const std::string_view>(lv.data(), n)));
      }
    }
  }

  // A deque: descriptors must not move once samples borrow them.
  std::deque<Family> families_;
};

}  // namespace

std::shared_ptr<prom::Registry> NewSyntheticRegistry() {
  // Label counts cycle with every family, while sample counts change every fourth family. So each
  // run of 16 families covers all 16 pairs. The loops make 8 × 5 × 10 = 400 families and 400 × 50
  // = 20,000 samples.
  static constexpr std::array<size_t, 4> kCounts = {10, 30, 70, 90};  // mean 50
  const std::vector<Device> devs = MakeDevices();
  Lcg rng(20'000);
  auto registry = std::make_shared<prom::Registry>();
  size_t family = 0;
  size_t samples = 0;
  for (const std::string_view sub : kSubsystems) {
    auto c = std::make_shared<SubsystemCollector>();
    for (const std::string_view op : kOps) {
      for (const Stat& st : kStats) {
        std::string name =
            prom::BuildFQName("tessellor", sub, std::string(op) + "_" + std::string(st.name));
        // Counter families get the _total suffix; gauges do not.
        if (st.type == prom::ValueType::kCounter) name += "_total";
        std::string help = "Synthetic " + std::string(sub) + " statistic: " + std::string(op) +
                           " " + std::string(st.name) + ".";
        const std::vector<std::string>& names = LabelNames(family % 4 + 1);
        SubsystemCollector::Family& f = c->families_.emplace_back(SubsystemCollector::Family{
            prom::Desc(std::move(name), std::move(help), names), st.type, {}, {}});
        const size_t count = kCounts[(family / 4) % 4];
        // The device window starts at family × 7 mod 96 and wraps around the list. E.g. family 20
        // starts at device 44; with 90 samples it takes devices 44 to 95 and then 0 to 37.
        const size_t first = (family * 7) % devs.size();
        for (size_t j = 0; j < count; ++j) {
          const Device& d = devs[(first + j) % devs.size()];
          for (const std::string& ln : names) f.labels.emplace_back(LabelValue(d, ln));
          f.values.push_back(MakeValue(rng, st.kind));
        }
        samples += count;
        ++family;
      }
    }
    // Registration happens once per subsystem, after all its families are filled. A failure prints
    // the registry's message and aborts.
    if (const utils::Status s = registry->Register(std::move(c)); !s.ok()) {
      std::fprintf(stderr, "synthetic host: %s\n", s.error().message().c_str());
      std::abort();
    }
  }
  // The counts built by the loops must match the declared totals exactly, or the process aborts.
  if (family != kFamilies || samples != kSamples) {
    std::fprintf(stderr, "synthetic host: %zu families and %zu samples\n", family, samples);
    std::abort();
  }
  return registry;
}

}  // namespace bench
