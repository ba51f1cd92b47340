/*
 * Exports XFS statistics as Prometheus counters labelled by device. A constant table maps each
 * metric to a statistics line and a position on that line. The constructor builds one descriptor
 * per table row, in table order, so descs_[i] always describes kFamilies[i]; it also opens the
 * reader once. Each Collect asks that reader for fresh statistics and hands every returned entry
 * to UpdateXFSStats, which walks the table and reads each value by line and position. A failure to
 * open or to read is only logged at debug level, and that call then sends nothing.
 */
#include "metrics/xfs.h"

#include <array>
#include <string_view>

namespace metrics {
namespace {

using kstat::XfsStat;

// One row of the table: the name part after node_xfs_, the help text, and where the value sits in
// a device's statistics.
struct Family {
  std::string_view name;
  std::string_view help;
  XfsStat line;
  uint8_t pos;  // counted from 1 after the keyword
};

// The row order fixes both the descriptor index and the order in which each device's samples are
// sent. The declared size must equal the number of rows, because with fewer initialisers the
// remaining elements would be value-initialised with empty names. Row 0, for example, becomes
// node_xfs_extent_allocation_extents_allocated_total with the value Get(kExtentAlloc, 1).
constexpr std::array<Family, 39> kFamilies = {{
    {"extent_allocation_extents_allocated_total", "Number of extents allocated for a filesystem.",
     XfsStat::kExtentAlloc, 1},
    {"extent_allocation_blocks_allocated_total", "Number of blocks allocated for a filesystem.",
     XfsStat::kExtentAlloc, 2},
    {"extent_allocation_extents_freed_total", "Number of extents freed for a filesystem.",
     XfsStat::kExtentAlloc, 3},
    {"extent_allocation_blocks_freed_total", "Number of blocks freed for a filesystem.",
     XfsStat::kExtentAlloc, 4},
    {"allocation_btree_lookups_total", "Number of allocation B-tree lookups for a filesystem.",
     XfsStat::kAbt, 1},
    {"allocation_btree_compares_total", "Number of allocation B-tree compares for a filesystem.",
     XfsStat::kAbt, 2},
    {"allocation_btree_records_inserted_total",
     "Number of allocation B-tree records inserted for a filesystem.", XfsStat::kAbt, 3},
    {"allocation_btree_records_deleted_total",
     "Number of allocation B-tree records deleted for a filesystem.", XfsStat::kAbt, 4},
    {"block_mapping_reads_total", "Number of block map for read operations for a filesystem.",
     XfsStat::kBlkMap, 1},
    {"block_mapping_writes_total", "Number of block map for write operations for a filesystem.",
     XfsStat::kBlkMap, 2},
    {"block_mapping_unmaps_total", "Number of block unmaps (deletes) for a filesystem.",
     XfsStat::kBlkMap, 3},
    {"block_mapping_extent_list_insertions_total",
     "Number of extent list insertions for a filesystem.", XfsStat::kBlkMap, 4},
    {"block_mapping_extent_list_deletions_total",
     "Number of extent list deletions for a filesystem.", XfsStat::kBlkMap, 5},
    {"block_mapping_extent_list_lookups_total", "Number of extent list lookups for a filesystem.",
     XfsStat::kBlkMap, 6},
    {"block_mapping_extent_list_compares_total", "Number of extent list compares for a filesystem.",
     XfsStat::kBlkMap, 7},
    {"block_map_btree_lookups_total", "Number of block map B-tree lookups for a filesystem.",
     XfsStat::kBmbt, 1},
    {"block_map_btree_compares_total", "Number of block map B-tree compares for a filesystem.",
     XfsStat::kBmbt, 2},
    {"block_map_btree_records_inserted_total",
     "Number of block map B-tree records inserted for a filesystem.", XfsStat::kBmbt, 3},
    {"block_map_btree_records_deleted_total",
     "Number of block map B-tree records deleted for a filesystem.", XfsStat::kBmbt, 4},
    {"directory_operation_lookup_total",
     "Number of file name directory lookups which miss the operating systems directory name "
     "lookup cache.",
     XfsStat::kDir, 1},
    {"directory_operation_create_total",
     "Number of times a new directory entry was created for a filesystem.", XfsStat::kDir, 2},
    {"directory_operation_remove_total",
     "Number of times an existing directory entry was removed for a filesystem.", XfsStat::kDir, 3},
    {"directory_operation_getdents_total",
     "Number of times the directory getdents operation was performed for a filesystem.",
     XfsStat::kDir, 4},
    {"inode_operation_attempts_total",
     "Number of times the OS looked for an XFS inode in the inode cache.", XfsStat::kIg, 1},
    {"inode_operation_found_total",
     "Number of times the OS looked for and found an XFS inode in the inode cache.", XfsStat::kIg,
     2},
    {"inode_operation_recycled_total",
     "Number of times the OS found an XFS inode in the cache, but could not use it as it was "
     "being recycled.",
     XfsStat::kIg, 3},
    {"inode_operation_missed_total",
     "Number of times the OS looked for an XFS inode in the cache, but did not find it.",
     XfsStat::kIg, 4},
    {"inode_operation_duplicates_total",
     "Number of times the OS tried to add a missing XFS inode to the inode cache, but found it "
     "had already been added by another process.",
     XfsStat::kIg, 5},
    {"inode_operation_reclaims_total",
     "Number of times the OS reclaimed an XFS inode from the inode cache to free memory for "
     "another purpose.",
     XfsStat::kIg, 6},
    {"inode_operation_attribute_changes_total",
     "Number of times the OS explicitly changed the attributes of an XFS inode.", XfsStat::kIg, 7},
    // The rw line counts write calls first and read calls second.
    {"read_calls_total", "Number of read(2) system calls made to files in a filesystem.",
     XfsStat::kRw, 2},
    {"write_calls_total", "Number of write(2) system calls made to files in a filesystem.",
     XfsStat::kRw, 1},
    {"vnode_active_total", "Number of vnodes not on free lists for a filesystem.", XfsStat::kVnodes,
     1},
    {"vnode_allocate_total", "Number of times vn_alloc called for a filesystem.", XfsStat::kVnodes,
     2},
    {"vnode_get_total", "Number of times vn_get called for a filesystem.", XfsStat::kVnodes, 3},
    {"vnode_hold_total", "Number of times vn_hold called for a filesystem.", XfsStat::kVnodes, 4},
    {"vnode_release_total", "Number of times vn_rele called for a filesystem.", XfsStat::kVnodes,
     5},
    {"vnode_reclaim_total", "Number of times vn_reclaim called for a filesystem.", XfsStat::kVnodes,
     6},
    {"vnode_remove_total", "Number of times vn_remove called for a filesystem.", XfsStat::kVnodes,
     7},
}};

}  // namespace

XFSCollector::XFSCollector(std::string proc_root, std::string sys_root)
    : logger_(logger::GetCollectorLogger()) {
  // descs_ is filled here and never changed afterwards, so the descriptors that samples point at
  // keep their addresses for the collector's life.
  descs_.reserve(kFamilies.size());
  for (const Family& f : kFamilies) {
    // Every descriptor has the single variable label device, which UpdateXFSStats fills with the
    // entry's device.
    descs_.emplace_back(prom::BuildFQName("node", "xfs", f.name), std::string(f.help),
                        std::vector<std::string>{"device"});
  }
  utils::Result<kstat::XfsReader> fs =
      kstat::XfsReader::Open(std::move(proc_root), std::move(sys_root));
  // A failed open leaves fs_ empty but still yields a usable collector, because Collect checks fs_
  // before each use.
  if (fs.ok()) {
    fs_.emplace(std::move(*fs));
  } else {
    logger_.Debug("Failed to open XFS filesystem", {{"error", fs.error()}});
  }
}

void XFSCollector::Collect(prom::Channel& ch) const {
  // The constructor could not open the reader, so this log repeats on every scrape.
  if (!fs_) {
    logger_.Debug("XFS filesystem not available");
    return;
  }
  // Statistics are read afresh on each call, and one failure drops the whole scrape, so no device
  // gets samples.
  const utils::Result<std::vector<kstat::XfsStats>> stats = fs_->Stats();
  if (!stats.ok()) {
    logger_.Debug("Failed to retrieve XFS stats", {{"error", stats.error()}});
    return;
  }
  for (const kstat::XfsStats& s : *stats) UpdateXFSStats(ch, s);
}

void XFSCollector::UpdateXFSStats(prom::Channel& ch, const kstat::XfsStats& stats) const {
  for (size_t i = 0; i < kFamilies.size(); ++i) {
    // Each value is converted to double, the one value type a sample carries.
    const double v = static_cast<double>(stats.Get(kFamilies[i].line, kFamilies[i].pos));
    // The sample points at descs_[i], so the collector must outlive the gather that holds it;
    // device is the only label value.
    ch.Send(prom::MustNewConstMetric(descs_[i], prom::ValueType::kCounter, v, stats.device));
  }
}

// Uses the fixed roots /proc and /sys; an open failure shows only in the debug log at
// construction.
std::shared_ptr<prom::Collector> NewXFSCollector() {
  return std::make_shared<XFSCollector>("/proc", "/sys");
}

}  // namespace metrics
