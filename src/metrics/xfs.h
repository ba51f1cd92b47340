#pragma once

// The XFSCollector: the 39 node_xfs_* counter families of every XFS filesystem, read from
// <sys>/fs/xfs/*/stats/stats afresh on every scrape. Read-only after construction; Collect
// may run on several threads at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kstat/xfs.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"

namespace metrics {

// Builds the XFSCollector on /proc and /sys. Never fails.
std::shared_ptr<prom::Collector> NewXFSCollector();

class XFSCollector final : public prom::Collector {
 public:
  // A root that cannot be opened is logged ("Failed to open XFS filesystem"); the collector
  // then sends nothing.
  explicit XFSCollector(std::string proc_root = "/proc", std::string sys_root = "/sys");

  void Describe(prom::DescChannel&) const override {}
  void Collect(prom::Channel& ch) const override;

  // Sends the 39 samples of one device, in family-table order.
  void UpdateXFSStats(prom::Channel& ch, const kstat::XfsStats& stats) const;

 private:
  std::optional<kstat::XfsReader> fs_;
  const logger::CollectorLogger& logger_;
  // One per row of the family table, made once: a sample borrows its descriptor.
  std::vector<prom::Desc> descs_;
};

}  // namespace metrics
