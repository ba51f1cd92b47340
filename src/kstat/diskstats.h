#pragma once

// /proc/diskstats: one record per block device with its I/O counters. A pure parser of the
// file's text and a thin reader that takes the /proc root.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace kstat {

// Counters a line may hold after major, minor and name.
inline constexpr size_t kDiskStatsCounters = 17;
// Items a line may hold: major, minor, name and the counters. Further items are ignored.
inline constexpr size_t kDiskStatsMaxFields = 3 + kDiskStatsCounters;
// Lines with fewer items than this are dropped.
inline constexpr size_t kDiskStatsMinFields = 14;

// One accepted line. The name borrows the text that was parsed.
struct DiskStats {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string_view device_name;
  // Kernel order: reads completed, reads merged, sectors read, ms reading, writes completed,
  // writes merged, sectors written, ms writing, I/Os in progress, ms doing I/O, weighted ms
  // doing I/O, discards completed, discards merged, sectors discarded, ms discarding, flush
  // requests completed, ms flushing. Counters beyond the field count are zero.
  std::array<uint64_t, kDiskStatsCounters> stats{};
  // Items parsed from the line, major, minor and name included: 14 to 20.
  uint32_t field_count = 0;
};

// Parses the text of /proc/diskstats into out (cleared first), in file order. Lines with
// fewer than 14 items are dropped; an item that is not a number where one is due, a number
// out of range, or a line over kMaxLineBytes fails the whole parse and leaves out empty.
utils::Status ParseDiskStats(std::string_view text, std::vector<DiskStats>& out);

// Reads <proc_root>/diskstats into buf (reused between calls) and parses it into out, whose
// names borrow buf.
utils::Status ReadDiskStats(const std::string& proc_root, std::string& buf,
                            std::vector<DiskStats>& out);

}  // namespace kstat
