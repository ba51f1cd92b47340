#pragma once

// Btrfs statistics under <sys>/fs/btrfs/: one record per mounted filesystem, read afresh on
// every call, with the commit_stats parser and the RAID allocation ratio as pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace kstat {

// Transaction commit statistics; the durations are in milliseconds.
struct BtrfsCommitStats {
  uint64_t commits = 0;
  uint64_t last_commit_ms = 0;
  uint64_t max_commit_ms = 0;
  uint64_t total_commit_ms = 0;
};

// One RAID profile of a block-group type (a subdirectory of allocation/<type>/).
struct BtrfsProfile {
  std::string name;
  uint64_t used_bytes = 0;
  uint64_t total_bytes = 0;
  double ratio = 0;
};

// The allocation of one block-group type; profiles in lexical order of name.
struct BtrfsAllocation {
  uint64_t reserved_bytes = 0;
  std::vector<BtrfsProfile> profiles;
};

struct BtrfsDevice {
  std::string name;  // as listed under devices/
  uint64_t size_bytes = 0;
};

// The block-group types, in the order of BtrfsStats::allocation.
inline constexpr std::array<std::string_view, 3> kBtrfsBlockGroupTypes = {"data", "metadata",
                                                                          "system"};

struct BtrfsStats {
  std::string uuid;  // metadata_uuid, or the directory's name when that is empty
  std::string label;
  uint64_t global_rsv_size = 0;
  std::array<BtrfsAllocation, 3> allocation;  // data, metadata, system
  std::vector<BtrfsDevice> devices;           // lexical order of name
  BtrfsCommitStats commit_stats;
};

// Parses the text of commit_stats: lines of exactly two fields, a name and an unsigned decimal
// 64-bit number; names other than commits, last_commit_ms, max_commit_ms and total_commit_ms
// are ignored. Errors: "invalid commit_stats line \"<line>\"" (a blank line included),
// "error parsing commit_stats line: <why>", "error scanning commit_stats file: line too long".
utils::Result<BtrfsCommitStats> ParseBtrfsCommitStats(std::string_view text);

// The allocation ratio of a RAID profile on a filesystem of n devices: 1 for single and raid0,
// 2 for dup, raid1 and raid10, n/(n-1) for raid5, n/(n-2) for raid6 (in floating point), and
// 0 for any other name.
double BtrfsRaidRatio(std::string_view profile, size_t devices);

// A reader rooted at a sysfs directory. Immutable; Stats may run on several threads at once.
class BtrfsReader {
 public:
  // An empty root means "/sys". Fails with "could not read \"<root>\": <why>" or
  // "mount point \"<root>\" is not a directory".
  static utils::Result<BtrfsReader> Open(std::string sys_root);

  // Every filesystem directory of <root>/fs/btrfs/ whose name contains "-", in lexical order
  // of name; none when there is no such directory. One failing filesystem fails the whole
  // reading: there is no partial result.
  utils::Result<std::vector<BtrfsStats>> Stats() const;

  const std::string& root() const { return root_; }

 private:
  explicit BtrfsReader(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

}  // namespace kstat
