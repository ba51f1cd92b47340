/*
 * Publishes Btrfs filesystem statistics as constant metrics on each scrape. The constructor builds
 * one descriptor per family, each with uuid as its first label, and opens the reader once. On each
 * Collect the reader returns fresh stats, and GetMetrics with GetAllocationStats turns one
 * filesystem into samples. Those samples point at the descriptors and borrow label text from the
 * stats record; UpdateBtrfsStats sends them while that record is still alive. If the reader could
 * not be opened or the stats call fails, a debug line is logged and nothing is sent.
 */
#include "metrics/btrfs.h"

#include <utility>

namespace metrics {
namespace {

prom::Desc NewDesc(std::string_view name, std::string help,
                   std::vector<std::string> extra_labels = {}) {
  // uuid is always the first label, so UpdateBtrfsStats can put the filesystem uuid ahead of each
  // sample's extra values.
  std::vector<std::string> labels{"uuid"};
  for (std::string& l : extra_labels) labels.push_back(std::move(l));
  return prom::Desc(prom::BuildFQName("node", "btrfs", name), std::move(help), std::move(labels));
}

}  // namespace

BtrfsCollector::BtrfsCollector(std::string sys_root)
    : logger_(logger::GetCollectorLogger()),
      info_(NewDesc("info", "Filesystem information", {"label"})),
      global_rsv_size_(NewDesc("global_rsv_size_bytes", "Size of global reserve.")),
      commits_(NewDesc("commits_total", "The total number of commits that have occurred.")),
      last_commit_(
          NewDesc("last_commit_seconds", "Duration of the most recent commit, in seconds.")),
      max_commit_(NewDesc("max_commit_seconds", "Duration of the slowest commit, in seconds.")),
      commit_seconds_(
          NewDesc("commit_seconds_total", "Sum of the duration of all commits, in seconds.")),
      reserved_(NewDesc("reserved_bytes", "Amount of space reserved for a data type",
                        {"block_group_type"})),
      used_(NewDesc("used_bytes", "Amount of used space by a layout/data type",
                    {"block_group_type", "mode"})),
      size_(NewDesc("size_bytes", "Amount of space allocated for a layout/data type",
                    {"block_group_type", "mode"})),
      ratio_(NewDesc("allocation_ratio", "Data allocation ratio for a layout/data type",
                     {"block_group_type", "mode"})),
      device_size_(NewDesc("device_size_bytes", "Size of a device that is part of the filesystem.",
                           {"device"})) {
  utils::Result<kstat::BtrfsReader> fs = kstat::BtrfsReader::Open(std::move(sys_root));
  if (fs.ok()) {
    fs_.emplace(std::move(*fs));
  } else {
    // An open failure is only logged at debug level; fs_ stays empty and every Collect returns
    // early.
    logger_.Debug("Failed to open Btrfs filesystem", {{"error", fs.error()}});
  }
}

void BtrfsCollector::Collect(prom::Channel& ch) const {
  if (!fs_) {
    logger_.Debug("Btrfs filesystem not available");
    return;
  }
  const utils::Result<std::vector<kstat::BtrfsStats>> stats = fs_->Stats();
  if (!stats.ok()) {
    logger_.Debug("Failed to retrieve Btrfs stats from procfs", {{"error", stats.error()}});
    return;
  }
  for (const kstat::BtrfsStats& fs : *stats) UpdateBtrfsStats(ch, fs);
}

std::vector<BtrfsMetric> BtrfsCollector::GetMetrics(const kstat::BtrfsStats& fs) const {
  using prom::ValueType;
  std::vector<BtrfsMetric> out;
  // Exact sample count: six fixed samples, one per device, and for each allocation one reserved
  // sample plus used, size and ratio for each profile. For example, three allocations with one
  // profile each and two devices give 6 + 2 + 3 × 4 = 20.
  size_t n = 6 + fs.devices.size();
  for (const kstat::BtrfsAllocation& a : fs.allocation) n += 1 + 3 * a.profiles.size();
  out.reserve(n);
  const auto u = [](uint64_t v) { return static_cast<double>(v); };
  const kstat::BtrfsCommitStats& c = fs.commit_stats;
  // Info carries the filesystem label as its one extra label value and always has value 1.
  out.push_back({&info_, ValueType::kGauge, 1, {fs.label}, 1});
  out.push_back({&global_rsv_size_, ValueType::kGauge, u(fs.global_rsv_size)});
  out.push_back({&commits_, ValueType::kCounter, u(c.commits)});
  // Commit times arrive in milliseconds and are divided by 1000, so last_commit_ms 1500 gives 1.5
  // seconds.
  out.push_back({&last_commit_, ValueType::kGauge, u(c.last_commit_ms) / 1000});
  out.push_back({&max_commit_, ValueType::kGauge, u(c.max_commit_ms) / 1000});
  out.push_back({&commit_seconds_, ValueType::kCounter, u(c.total_commit_ms) / 1000});
  for (size_t t = 0; t < fs.allocation.size(); ++t) {
    // The allocation at position t is named by the t-th block-group type, so allocation must
    // follow the order of kBtrfsBlockGroupTypes and be no longer than it.
    GetAllocationStats(kstat::kBtrfsBlockGroupTypes[t], fs.allocation[t], out);
  }
  for (const kstat::BtrfsDevice& d : fs.devices) {
    out.push_back({&device_size_, ValueType::kGauge, u(d.size_bytes), {d.name}, 1});
  }
  return out;
}

void BtrfsCollector::GetAllocationStats(std::string_view type, const kstat::BtrfsAllocation& alloc,
                                        std::vector<BtrfsMetric>& out) const {
  using prom::ValueType;
  out.push_back(
      {&reserved_, ValueType::kGauge, static_cast<double>(alloc.reserved_bytes), {type}, 1});
  for (const kstat::BtrfsProfile& p : alloc.profiles) {
    out.push_back(
        {&used_, ValueType::kGauge, static_cast<double>(p.used_bytes), {type, p.name}, 2});
    out.push_back(
        {&size_, ValueType::kGauge, static_cast<double>(p.total_bytes), {type, p.name}, 2});
    out.push_back({&ratio_, ValueType::kGauge, p.ratio, {type, p.name}, 2});
  }
}

void BtrfsCollector::UpdateBtrfsStats(prom::Channel& ch, const kstat::BtrfsStats& fs) const {
  for (const BtrfsMetric& m : GetMetrics(fs)) {
    // The array always has three slots, but the span below takes the uuid plus only
    // extra_label_count values. For example, used_bytes gets uuid, type and mode, while
    // commits_total gets the uuid alone.
    const std::array<std::string_view, 3> labels{fs.uuid, m.extra_label_values[0],
                                                 m.extra_label_values[1]};
    ch.Send(prom::MustNewConstMetric(
        *m.desc, m.metric_type, m.value,
        std::span<const std::string_view>(labels.data(), 1 + m.extra_label_count)));
  }
}

std::shared_ptr<prom::Collector> NewBtrfsCollector() {
  return std::make_shared<BtrfsCollector>("/sys");
}

}  // namespace metrics
