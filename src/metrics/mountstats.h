#pragma once

// The NFS client statistics of the service's own mount namespace, from
// /proc/<pid>/mountstats of the service's own process: the 53 node_mountstats_nfs_ families.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kstat/mountstats.h"
#include "kstat/proc.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"

namespace metrics {

// Reads the statistics file afresh on every Collect. Read-only after construction, so Collect
// may run on several threads at once. Every problem ends in a debug line on the collector
// logger and fewer samples, never in an error of the scrape.
class MountStatsCollector final : public prom::Collector {
 public:
  // Opens proc_root and resolves the own process through <proc_root>/self. When either fails
  // (logged), the collector has no process handle and no descriptors, and reports nothing.
  explicit MountStatsCollector(std::string proc_root = kstat::kDefaultProcRoot);

  // The 53 descriptors: the 9 mount, 8 operation, 10 transport and 26 event families, in
  // that order; nothing without a process handle.
  void Describe(prom::DescChannel& ch) const override;
  void Collect(prom::Channel& ch) const override;

 private:
  // Sends the samples of one (export, protocol, mountaddr): the mount families, the transport
  // families from the mount's transports of that protocol, the operation families per
  // operation and the event families.
  void UpdateNFSStats(prom::Channel& ch, const kstat::NFSStats& s, std::string_view export_,
                      std::string_view protocol, std::string_view mountaddr) const;

  std::vector<prom::Desc> descs_;  // in family order; empty without a process handle
  std::optional<kstat::Proc> proc_;
  const logger::CollectorLogger& logger_;
};

// Builds the MountStatsCollector on the real /proc. Never fails.
std::shared_ptr<prom::Collector> NewMountStatsCollector();

}  // namespace metrics
