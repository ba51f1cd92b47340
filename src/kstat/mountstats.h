#pragma once

// The kernel's per-process mount statistics (/proc/<pid>/mountstats): a pure parser of its
// text and a thin reader. Records hold string views into the parsed text, so they are valid
// only while that text is; one MountStats is meant to be reused from one read to the next,
// keeping the capacity of its lists.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kstat/proc.h"
#include "utils/result.h"

namespace kstat {

// The counters of one "per-op" line; the three times are in milliseconds.
struct NFSOperationStats {
  std::string_view operation;  // without the trailing ":"
  uint64_t requests = 0;
  uint64_t transmissions = 0;
  uint64_t major_timeouts = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t cumulative_queue_milliseconds = 0;
  uint64_t cumulative_total_response_milliseconds = 0;
  uint64_t cumulative_total_request_milliseconds = 0;
  uint64_t errors = 0;  // 0 when the line has no ninth value
};

// The number of RDMA-only counters kept of an rdma "xprt:" line (values 11 to 31).
inline constexpr size_t kRDMACounters = 21;

// The counters of one "xprt:" line. Counters the protocol lacks are 0.
struct NFSTransportStats {
  std::string_view protocol;  // "tcp", "udp" or "rdma"
  uint64_t port = 0;
  uint64_t bind = 0;
  uint64_t connect = 0;
  uint64_t connect_idle_time = 0;
  uint64_t idle_time_seconds = 0;
  uint64_t sends = 0;
  uint64_t receives = 0;
  uint64_t bad_transaction_ids = 0;
  uint64_t cumulative_active_requests = 0;
  uint64_t cumulative_backlog = 0;
  uint64_t maximum_rpc_slots_used = 0;
  uint64_t cumulative_sending_queue = 0;
  uint64_t cumulative_pending_queue = 0;
  std::array<uint64_t, kRDMACounters> rdma{};  // values 11 on of an rdma line; extra ignored
};

// The "bytes:" line, in its order.
struct NFSBytesStats {
  uint64_t read = 0;
  uint64_t write = 0;
  uint64_t direct_read = 0;
  uint64_t direct_write = 0;
  uint64_t read_total = 0;
  uint64_t write_total = 0;
  uint64_t read_pages = 0;
  uint64_t write_pages = 0;
};

// The number of values of an "events:" line.
inline constexpr size_t kNFSEvents = 27;

// The statistics block of one NFS mount.
struct NFSStats {
  std::string_view stat_version;  // "1.1", without "statvers="
  std::string_view opts;          // the raw option list of the "opts:" line; see Option
  std::chrono::nanoseconds age{0};
  NFSBytesStats bytes;
  std::array<uint64_t, kNFSEvents> events{};  // event n is events[n - 1]
  std::span<const NFSOperationStats> operations;
  std::span<const NFSTransportStats> transports;

  // The value of option name, as if the option list were a map: items are split at ",",
  // an item with exactly one "=" is name=value, any other item is a name with an empty
  // value, and a later item wins. Empty when absent.
  std::string_view Option(std::string_view name) const;
};

// One mount line and, for an NFS mount with a statistics version, its statistics.
struct Mount {
  std::string_view device;  // unchanged: escapes are not decoded
  std::string_view mount_point;
  std::string_view type;
  bool has_stats = false;
  NFSStats stats;  // meaningful only when has_stats
};

// The mounts of one mountstats text, in file order. Not copyable: the records' spans point
// into its own lists (moving keeps them valid).
class MountStats {
 public:
  MountStats() = default;
  MountStats(const MountStats&) = delete;
  MountStats& operator=(const MountStats&) = delete;
  MountStats(MountStats&&) = default;
  MountStats& operator=(MountStats&&) = default;

  std::span<const Mount> mounts() const { return mounts_; }
  // Drops the records, keeping the capacity.
  void Clear();

 private:
  friend class MountStatsParser;
  // Where each mount's operations and transports start in the lists, parallel to mounts_;
  // the spans of the records are set from these once the whole text is parsed.
  struct Ranges {
    size_t operations = 0;
    size_t transports = 0;
  };
  std::vector<Mount> mounts_;
  std::vector<Ranges> ranges_;
  std::vector<NFSOperationStats> operations_;
  std::vector<NFSTransportStats> transports_;
};

// Parses mountstats text into out (cleared first). Any line that breaks the format fails the
// whole parse; out then holds no mounts.
utils::Status ParseMountStats(std::string_view text, MountStats& out);

// Reads <root>/<pid>/mountstats of proc into buf (reused) and parses it into out, whose
// records then point into buf.
utils::Status ReadMountStats(const Proc& proc, std::string& buf, MountStats& out);

}  // namespace kstat
