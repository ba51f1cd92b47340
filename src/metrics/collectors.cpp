// The collectors, constructed and registered while the program initialises, in this fixed
// order: Btrfs, block devices, filesystems, NFS mounts, XFS, ZFS. The order decides in which
// order the collectors run during a scrape (and so the order of their log lines); the
// exposition itself is sorted by name.
//
// This file is linked into the program as an object, not through a static library, so the
// linker cannot drop it.

#include "exporter/registry.h"
#include "metrics/btrfs.h"
#include "metrics/diskstats.h"
#include "metrics/filesystem.h"
#include "metrics/mountstats.h"
#include "metrics/xfs.h"
#include "metrics/zfs.h"

namespace metrics {
namespace {

[[maybe_unused]] const bool kRegistered = [] {
  exporter::Register(NewBtrfsCollector());
  exporter::Register(NewDiskStatsCollector());
  exporter::Register(NewFilesystemCollector());
  exporter::Register(NewMountStatsCollector());
  exporter::Register(NewXFSCollector());
  exporter::Register(NewZFSCollector());
  return true;
}();

}  // namespace
}  // namespace metrics
