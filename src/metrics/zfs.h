#pragma once

// The ZFSCollector: hits, misses and size of the ZFS adaptive replacement cache, read from
// <proc>/spl/kstat/zfs/arcstats on every scrape. Read-only after construction; Collect may
// run on several threads at once.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "utils/result.h"
#include "utils/unique_fd.h"

namespace metrics {

// Builds the ZFSCollector on /proc. Never fails.
std::shared_ptr<prom::Collector> NewZFSCollector();

// What OpenProcFile returns for every failure to open, whatever its cause.
extern const utils::ErrorCode kZFSNotAvailable;  // "ZFS / ZFS statistics are not available"

class ZFSCollector final : public prom::Collector {
 public:
  explicit ZFSCollector(std::string proc_root = "/proc");

  // Sends the three descriptors.
  void Describe(prom::DescChannel& ch) const override;
  void Collect(prom::Channel& ch) const override;

  // Reads the ARC statistics and sends a sample for each hits, misses and size line, in the
  // order of the lines. Samples sent before a read failure stay sent.
  utils::Status UpdateZFSStats(prom::Channel& ch) const;
  // Opens <proc>/<rel> for reading, or logs "Cannot open file for reading" and returns
  // kZFSNotAvailable.
  utils::Result<utils::UniqueFd> OpenProcFile(std::string_view rel) const;

 private:
  std::string Join(std::string_view rel) const;

  std::string proc_root_;
  const logger::CollectorLogger& logger_;
  // Indexed by kstat::ArcStat: hits, misses, size. Made once: a sample borrows its descriptor.
  std::array<prom::Desc, 3> descs_;
};

}  // namespace metrics
