#pragma once

// The block device statistics source: /proc/diskstats and the queue attributes under
// /sys/block/<device>/queue/, read from the roots it was opened with.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kstat/diskstats.h"
#include "utils/result.h"

namespace kstat {

// The attributes of /sys/block/<device>/queue/, read as one set.
struct BlockQueueStats {
  // Unsigned decimal.
  uint64_t add_random = 0;
  uint64_t dax = 0;
  uint64_t discard_granularity = 0;
  uint64_t discard_max_hw_bytes = 0;
  uint64_t discard_max_bytes = 0;
  uint64_t hw_sector_size = 0;
  uint64_t io_poll = 0;
  uint64_t io_timeout = 0;
  uint64_t iostats = 0;
  uint64_t logical_block_size = 0;
  uint64_t max_hw_sectors_kb = 0;
  uint64_t max_integrity_segments = 0;
  uint64_t max_sectors_kb = 0;
  uint64_t max_segments = 0;
  uint64_t max_segment_size = 0;
  uint64_t minimum_io_size = 0;
  uint64_t nomerges = 0;
  uint64_t nr_requests = 0;
  uint64_t optimal_io_size = 0;
  uint64_t physical_block_size = 0;
  uint64_t read_ahead_kb = 0;
  uint64_t rotational = 0;
  uint64_t rq_affinity = 0;
  uint64_t write_same_max_bytes = 0;
  uint64_t nr_zones = 0;
  uint64_t chunk_sectors = 0;
  uint64_t fua = 0;
  uint64_t max_discard_segments = 0;
  uint64_t write_zeroes_max_bytes = 0;
  // Signed decimal.
  int64_t io_poll_delay = 0;
  int64_t wbt_lat_usec = 0;
  // Text, without surrounding white space.
  std::string write_cache;
  std::string zoned;
  std::string scheduler;
  // Optional: zero when absent or unreadable.
  uint64_t throttle_sample_time = 0;

  // Zero and empty everything (the strings keep their capacity for reuse).
  void Clear();
};

// Reads the queue attribute set of device under <sys_root>/block/<device>/queue/ into out.
// Each number is the file's content without surrounding white space, in base 10. If any
// member but throttle_sample_time is missing or does not parse, the read fails with that
// member's error (the first in the order of the struct) and out is all zero; a missing file
// (or queue directory) gives an error for which IsNotExist() holds. out's strings keep their
// capacity, so a reused out allocates nothing once grown.
utils::Status ReadBlockQueueStats(const std::string& sys_root, std::string_view device,
                                  BlockQueueStats& out);

// Reads one unsigned decimal queue attribute, <sys_root>/block/<device>/queue/<attribute>.
utils::Result<uint64_t> ReadBlockQueueUint64(const std::string& sys_root, std::string_view device,
                                             std::string_view attribute);

// A source rooted at a /proc and a /sys directory.
class BlockDeviceFS {
 public:
  // Fails unless both roots exist and are directories; the error names the root (see
  // CheckRoot).
  static utils::Result<BlockDeviceFS> Open(std::string proc_root = "/proc",
                                           std::string sys_root = "/sys");

  const std::string& proc_root() const { return proc_root_; }
  const std::string& sys_root() const { return sys_root_; }

  // /proc/diskstats; see ReadDiskStats.
  utils::Status ProcDiskstats(std::string& buf, std::vector<DiskStats>& out) const {
    return ReadDiskStats(proc_root_, buf, out);
  }
  // The queue attribute set of a device; see ReadBlockQueueStats.
  utils::Status SysBlockDeviceQueueStats(std::string_view device, BlockQueueStats& out) const {
    return ReadBlockQueueStats(sys_root_, device, out);
  }
  // One unsigned queue attribute of a device; see ReadBlockQueueUint64.
  utils::Result<uint64_t> SysBlockDeviceQueueUint64(std::string_view device,
                                                    std::string_view attribute) const {
    return ReadBlockQueueUint64(sys_root_, device, attribute);
  }

 private:
  BlockDeviceFS(std::string proc_root, std::string sys_root)
      : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)) {}

  std::string proc_root_;
  std::string sys_root_;
};

}  // namespace kstat
