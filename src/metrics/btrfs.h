#pragma once

// The BtrfsCollector: the node_btrfs_* families of every mounted Btrfs filesystem, read from
// <sys>/fs/btrfs/ afresh on every scrape. Read-only after construction; Collect may run on
// several threads at once.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kstat/btrfs.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"

namespace metrics {

// Builds the BtrfsCollector on /sys. Never fails.
std::shared_ptr<prom::Collector> NewBtrfsCollector();

// One sample of a filesystem waiting to be sent: its labels are the filesystem's uuid followed
// by extra_label_values (which borrow from the filesystem record).
struct BtrfsMetric {
  const prom::Desc* desc = nullptr;
  prom::ValueType metric_type = prom::ValueType::kGauge;
  double value = 0;
  std::array<std::string_view, 2> extra_label_values{};
  size_t extra_label_count = 0;
};

class BtrfsCollector final : public prom::Collector {
 public:
  // A root that cannot be opened is logged ("Failed to open Btrfs filesystem"); the collector
  // then sends nothing.
  explicit BtrfsCollector(std::string sys_root = "/sys");

  void Describe(prom::DescChannel&) const override {}
  void Collect(prom::Channel& ch) const override;

  // The samples of one filesystem in sending order; they borrow from fs.
  std::vector<BtrfsMetric> GetMetrics(const kstat::BtrfsStats& fs) const;
  // The samples of one block-group type, appended to out.
  void GetAllocationStats(std::string_view type, const kstat::BtrfsAllocation& alloc,
                          std::vector<BtrfsMetric>& out) const;
  void UpdateBtrfsStats(prom::Channel& ch, const kstat::BtrfsStats& fs) const;

 private:
  std::optional<kstat::BtrfsReader> fs_;
  const logger::CollectorLogger& logger_;
  // Made once: a sample borrows its descriptor.
  prom::Desc info_, global_rsv_size_, commits_, last_commit_, max_commit_, commit_seconds_,
      reserved_, used_, size_, ratio_, device_size_;
};

}  // namespace metrics
