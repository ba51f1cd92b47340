#pragma once

// FilesystemCollector: size, free and available space, inode counts, read-only state and
// statistics errors of every mounted filesystem that is not excluded, as the
// node_filesystem_* families. The mounts come from <proc>/1/mountinfo (or
// <proc>/self/mountinfo when the first does not exist); the numbers come from statfs on each
// mount point, at most four calls at a time, each bounded (see statfs.h): a mount point whose
// call does not return within the bound is reported as failed, and stays so, without a new
// call, until that call returns. What is stuck is shared by every scrape of the collector,
// and the process builds one, so it is known process-wide.
//
// Read-only after construction; Collect and GetStats may run on several threads at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kstat/mountinfo.h"
#include "logger/collector_logger.h"
#include "metrics/statfs.h"
#include "prom/desc.h"
#include "utils/result.h"

namespace re2 {
class RE2;
}

namespace metrics {

// One mount table entry: its six label values.
using FilesystemLabels = kstat::MountInfo;

// The result for one mount. The statistics are 0 and device_error is 1 when statfs failed.
struct FilesystemStats {
  FilesystemLabels labels;
  double size = 0;
  double free = 0;
  double avail = 0;
  double files = 0;
  double files_free = 0;
  double ro = 0;
  double device_error = 0;
};

class FilesystemCollector final : public prom::Collector {
 public:
  // What one GetStats call reads and returns. stats borrow table; both stay valid until the
  // next GetStats with the same scratch. Reuse one to keep its buffers' capacity.
  struct Scratch {
    kstat::MountTable table;
    std::vector<FilesystemStats> stats;   // in completion order
    std::vector<uint32_t> measured;       // entries handed to statfs
    std::vector<std::string_view> paths;  // their mount points
    std::vector<uint32_t> seen;           // open-addressing set of entries, for duplicates
  };

  // proc_root is the proc filesystem, stat the statfs call and staleness_timeout the bound
  // on each call.
  explicit FilesystemCollector(const std::string& proc_root = "/proc",
                               StatfsFunc stat = SystemStatfs,
                               std::chrono::nanoseconds staleness_timeout = kStalenessTimeout);
  ~FilesystemCollector() override;

  void Describe(prom::DescChannel& ch) const override;
  void Collect(prom::Channel& ch) const override;

  // Reads the mount table and measures every entry that is not excluded. Fails only when
  // the mount table cannot be read.
  utils::Status GetStats(Scratch& s) const;

 private:
  utils::Status MountPointDetails(kstat::MountTable& table) const;
  // Drops an entry whose six label values repeat an earlier kept one (a repeated mount
  // table line would otherwise fail the whole gather). Returns whether entry i is new.
  bool Remember(Scratch& s, uint32_t i) const;
  FilesystemStats ProcessStat(const FilesystemLabels& labels, const StatfsOutcome& o) const;

  const logger::CollectorLogger& logger_;
  std::unique_ptr<const re2::RE2> ignored_mount_points_;
  std::unique_ptr<const re2::RE2> ignored_fs_types_;
  const std::string root_mounts_;  // <proc>/1/mountinfo
  const std::string self_mounts_;  // <proc>/self/mountinfo
  BoundedStatfs statfs_;           // bounded by stalenessTtimeout
  // Error texts of a call that outlived the bound, and of a mount point left stuck by one.
  const std::string timed_out_text_;
  const std::string stuck_text_;
  // size, free, avail, files, files_free, ro, device_error, mount_info: built once, and
  // borrowed by every sample.
  std::vector<prom::Desc> descs_;
};

// Builds the FilesystemCollector on the real /proc and statfs, with a 5 s bound.
std::shared_ptr<prom::Collector> NewFilesystemCollector();

}  // namespace metrics
