/*
 * Exports the NFS client statistics of /proc/self/mountstats as the node_mountstats_nfs_*
 * families. The constructor opens the process's own proc entry and builds one descriptor per
 * Family value, with a fourth label, operation, only on the operation families. Each Collect reads
 * and parses the file into per-thread buffers, then walks every mount's transports. It sends one
 * sample set per distinct export, protocol and mount address, and skips repeats. UpdateNFSStats
 * sends the mount, transport, operation and event values of a set by relabelling a single metric
 * in place, choosing each descriptor by its Family index.
 */
#include "metrics/mountstats.h"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

#include "prom/desc.h"

namespace metrics {
namespace {

using prom::ValueType;

// The families in the order of their descriptors.
enum Family : size_t {
  // Mount families.
  kNFSAgeSecondsTotal,
  // Enum values double as indexes into kFamilyDefs and descs_. Here they run from 0 for age to 8
  // for write pages.
  kNFSReadBytesTotal,
  kNFSWriteBytesTotal,
  kNFSDirectReadBytesTotal,
  kNFSDirectWriteBytesTotal,
  kNFSTotalReadBytesTotal,
  kNFSTotalWriteBytesTotal,
  kNFSReadPagesTotal,
  kNFSWritePagesTotal,
  // Operation families (a fourth label, operation).
  kNFSOperationsRequestsTotal,
  // Operation families take the indexes 9 to 16, the only range IsOperationFamily accepts.
  kNFSOperationsTransmissionsTotal,
  kNFSOperationsMajorTimeoutsTotal,
  kNFSOperationsSentBytesTotal,
  kNFSOperationsReceivedBytesTotal,
  kNFSOperationsQueueTimeSecondsTotal,
  kNFSOperationsResponseTimeSecondsTotal,
  kNFSOperationsRequestTimeSecondsTotal,
  // Transport families.
  kNFSTransportBindTotal,
  // Transport families take the indexes 17 to 26.
  kNFSTransportConnectTotal,
  kNFSTransportIdleTimeSeconds,
  kNFSTransportSendsTotal,
  kNFSTransportReceivesTotal,
  kNFSTransportBadTransactionIDsTotal,
  kNFSTransportBacklogQueueTotal,
  kNFSTransportMaximumRPCSlots,
  kNFSTransportSendingQueueTotal,
  kNFSTransportPendingQueueTotal,
  // Event families; the first is event 1.
  kNFSEventInodeRevalidateTotal,
  // The event families span 26 indexes, 27 to 52, but only their first and last have names. The
  // family for event n is found through kEventNumbers, not by adding n.
  kNFSEventPNFSWriteTotal = kNFSEventInodeRevalidateTotal + 25,
  // The number of families, 53, which sizes kFamilyDefs and the descs_ reserve.
  kFamilies,
};

struct FamilyDef {
  const char* name;
  ValueType type;
  const char* help;
};

constexpr ValueType kCounter = ValueType::kCounter;
constexpr ValueType kGauge = ValueType::kGauge;

// Rows must stay in Family order, since the constructor reads row f for family f.
constexpr std::array<FamilyDef, kFamilies> kFamilyDefs = {{
    {"age_seconds_total", kCounter, "The age of the NFS mount in seconds."},
    {"read_bytes_total", kCounter, "Number of bytes read using the read() syscall."},
    {"write_bytes_total", kCounter, "Number of bytes written using the write() syscall."},
    {"direct_read_bytes_total", kCounter,
     "Number of bytes read using the read() syscall in O_DIRECT mode."},
    {"direct_write_bytes_total", kCounter,
     "Number of bytes written using the write() syscall in O_DIRECT mode."},
    {"total_read_bytes_total", kCounter, "Number of bytes read from the NFS server, in total."},
    {"total_write_bytes_total", kCounter, "Number of bytes written to the NFS server, in total."},
    {"read_pages_total", kCounter, "Number of pages read directly via mmap()'d files."},
    {"write_pages_total", kCounter, "Number of pages written directly via mmap()'d files."},

    {"operations_requests_total", kCounter, "Number of requests performed for a given operation."},
    {"operations_transmissions_total", kCounter,
     "Number of times an actual RPC request has been transmitted for a given operation."},
    {"operations_major_timeouts_total", kCounter,
     "Number of times a request has had a major timeout for a given operation."},
    {"operations_sent_bytes_total", kCounter,
     "Number of bytes sent for a given operation, including RPC headers and payload."},
    {"operations_received_bytes_total", kCounter,
     "Number of bytes received for a given operation, including RPC headers and payload."},
    {"operations_queue_time_seconds_total", kCounter,
     "Duration all requests spent queued for transmission for a given operation before they "
     "were sent, in seconds."},
    {"operations_response_time_seconds_total", kCounter,
     "Duration all requests took to get a reply back after a request for a given operation was "
     "transmitted, in seconds."},
    {"operations_request_time_seconds_total", kCounter,
     "Duration all requests took from when a request was enqueued to when it was completely "
     "handled for a given operation, in seconds."},

    {"transport_bind_total", kCounter,
     "Number of times the client has had to establish a connection from scratch to the NFS "
     "server."},
    {"transport_connect_total", kCounter,
     "Number of times the client has made a TCP connection to the NFS server."},
    {"transport_idle_time_seconds", kGauge,
     "Duration since the NFS mount last saw any RPC traffic, in seconds."},
    {"transport_sends_total", kCounter,
     "Number of RPC requests for this mount sent to the NFS server."},
    {"transport_receives_total", kCounter,
     "Number of RPC responses for this mount received from the NFS server."},
    {"transport_bad_transaction_ids_total", kCounter,
     "Number of times the NFS server sent a response with a transaction ID unknown to this "
     "client."},
    {"transport_backlog_queue_total", kCounter,
     "Total number of items added to the RPC backlog queue."},
    {"transport_maximum_rpc_slots", kGauge,
     "Maximum number of simultaneously active RPC requests ever used."},
    {"transport_sending_queue_total", kCounter,
     "Total number of items added to the RPC transmission sending queue."},
    {"transport_pending_queue_total", kCounter,
     "Total number of items added to the RPC transmission pending queue."},

    {"event_inode_revalidate_total", kCounter,
     "Number of times cached inode attributes are re-validated from the server."},
    {"event_dnode_revalidate_total", kCounter,
     "Number of times cached dentry nodes are re-validated from the server."},
    {"event_data_invalidate_total", kCounter, "Number of times an inode cache is cleared."},
    {"event_attribute_invalidate_total", kCounter,
     "Number of times cached inode attributes are invalidated."},
    {"event_vfs_open_total", kCounter, "Number of times files or directories have been opened."},
    {"event_vfs_lookup_total", kCounter, "Number of times a directory lookup has occurred."},
    {"event_vfs_access_total", kCounter, "Number of times permissions have been checked."},
    {"event_vfs_update_page_total", kCounter, "Number of updates (and potential writes) to pages."},
    {"event_vfs_read_page_total", kCounter, "Number of times a single page has been read."},
    {"event_vfs_read_pages_total", kCounter, "Number of times a group of pages have been read."},
    {"event_vfs_write_page_total", kCounter, "Number of times a single page has been written."},
    {"event_vfs_write_pages_total", kCounter,
     "Number of times a group of pages have been written."},
    {"event_vfs_getdents_total", kCounter,
     "Number of times directory entries have been read with getdents()."},
    {"event_vfs_setattr_total", kCounter, "Number of times file attributes have been changed."},
    {"event_vfs_flush_total", kCounter,
     "Number of pending writes that have been forcefully flushed to the server."},
    {"event_vfs_fsync_total", kCounter,
     "Number of times fsync() has been called on directories and files."},
    {"event_vfs_lock_total", kCounter, "Number of times locking has been attempted on a file."},
    {"event_vfs_file_release_total", kCounter,
     "Number of times files have been closed and released."},
    {"event_truncation_total", kCounter, "Number of times files have been truncated."},
    {"event_write_extension_total", kCounter,
     "Number of times a file has been grown due to writes beyond its existing end."},
    {"event_silly_rename_total", kCounter,
     "Number of times a file was removed while still open by another process."},
    {"event_short_read_total", kCounter,
     "Number of times the NFS server gave less data than expected while reading."},
    {"event_short_write_total", kCounter,
     "Number of times the NFS server wrote less data than expected while writing."},
    {"event_jukebox_delay_total", kCounter,
     "Number of times the NFS server indicated EJUKEBOX; retrieving data from offline storage."},
    {"event_pnfs_read_total", kCounter, "Number of NFS v4.1+ pNFS reads."},
    {"event_pnfs_write_total", kCounter, "Number of NFS v4.1+ pNFS writes."},
}};

// The event behind each event family, in family order: event 19 (congestion waits) has none.
constexpr std::array<uint8_t, 26> kEventNumbers = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 22, 23, 24, 25, 26, 27};
// Keeps the event table and the event index range the same length at compile time.
static_assert(kEventNumbers.size() == kFamilies - kNFSEventInodeRevalidateTotal);

// Decides which families get the operation label in the constructor. UpdateNFSStats must send
// these only while label_count is 4.
bool IsOperationFamily(size_t f) {
  return f >= kNFSOperationsRequestsTotal && f <= kNFSOperationsRequestTimeSecondsTotal;
}

// The de-duplication key of one scrape; the views point into that scrape's file buffer.
struct NFSDeviceIdentifier {
  // All three views point into the thread's mountstats buffer. The set holding them is local to
  // Collect, so it never outlives that buffer.
  std::string_view device;
  std::string_view protocol;
  std::string_view mount_address;
  bool operator==(const NFSDeviceIdentifier&) const = default;
};

// Multiplies by 31 between the three string hashes, so that swapped field values usually hash
// differently.
struct NFSDeviceIdentifierHash {
  size_t operator()(const NFSDeviceIdentifier& id) const {
    const std::hash<std::string_view> h;
    size_t v = h(id.device);
    v = v * 31 + h(id.protocol);
    return v * 31 + h(id.mount_address);
  }
};

// Clamps at UINT64_MAX instead of wrapping, so a sum of huge counters never comes out smaller than
// its parts.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// One sample set's transport values: the mount's entries of one protocol taken together, as
// several connections of one mount (nconnect) give several entries. Counters add up; the idle
// time is the shortest (the latest traffic on any connection) and the slots the most used.
struct TransportTotals {
  // idle_time_seconds starts at UINT64_MAX so that the first Add's min takes that transport's
  // value.
  uint64_t bind = 0, connect = 0, idle_time_seconds = UINT64_MAX, sends = 0, receives = 0,
           bad_transaction_ids = 0, backlog = 0, maximum_rpc_slots = 0, sending_queue = 0,
           pending_queue = 0;

  void Add(const kstat::NFSTransportStats& t) {
    bind = SaturatingAdd(bind, t.bind);
    connect = SaturatingAdd(connect, t.connect);
    // Two connections idle 5 s and 12 s give 5, while their slots used, 3 and 7, give 7 through
    // max below, and sends of 100 and 50 give 150.
    idle_time_seconds = std::min(idle_time_seconds, t.idle_time_seconds);
    sends = SaturatingAdd(sends, t.sends);
    receives = SaturatingAdd(receives, t.receives);
    bad_transaction_ids = SaturatingAdd(bad_transaction_ids, t.bad_transaction_ids);
    backlog = SaturatingAdd(backlog, t.cumulative_backlog);
    maximum_rpc_slots = std::max(maximum_rpc_slots, t.maximum_rpc_slots_used);
    sending_queue = SaturatingAdd(sending_queue, t.cumulative_sending_queue);
    pending_queue = SaturatingAdd(pending_queue, t.cumulative_pending_queue);
  }
};

// Seconds of a duration as whole seconds plus the fraction, so that whole seconds stay exact.
double Seconds(std::chrono::nanoseconds d) {
  // For 90,061.25 s the whole part 90,061 converts exactly and 0.25 is added. Converting the full
  // nanosecond count at once could round at this size.
  const int64_t whole = d.count() / 1'000'000'000;
  const int64_t fraction = d.count() % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(fraction) / 1e9;
}

}  // namespace

MountStatsCollector::MountStatsCollector(std::string proc_root)
    : logger_(logger::GetCollectorLogger()) {
  // On any failure proc_ stays empty and descs_ is never built. Describe then sends nothing, and
  // Collect returns at its first check.
  const auto fs = kstat::ProcFS::Open(std::move(proc_root));
  if (!fs.ok()) {
    logger_.Debug("failed to open procfs for mountstats", {{"error", fs.error()}});
    return;
  }
  auto self = fs->Self();
  if (!self.ok()) {
    logger_.Debug("failed to open /proc/self for mountstats", {{"error", self.error()}});
    return;
  }
  proc_ = std::move(*self);
  descs_.reserve(kFamilies);
  for (size_t f = 0; f < kFamilies; ++f) {
    // The first three labels are shared by every family. The operation label goes last, matching
    // labels[3] in UpdateNFSStats.
    std::vector<std::string> labels = {"export", "protocol", "mountaddr"};
    if (IsOperationFamily(f)) labels.emplace_back("operation");
    descs_.emplace_back(prom::BuildFQName("node", "mountstats_nfs", kFamilyDefs[f].name),
                        kFamilyDefs[f].help, std::move(labels));
  }
}

void MountStatsCollector::Describe(prom::DescChannel& ch) const {
  for (const prom::Desc& d : descs_) ch.Send(d);
}

void MountStatsCollector::Collect(prom::Channel& ch) const {
  // Set only when the constructor got through, which also means descs_ holds every family.
  if (!proc_) {
    logger_.Debug("No valid proc available for mountstats");
    return;
  }
  // The file and its records, reused by every scrape on this thread; the records point into
  // the buffer and are dropped before Collect returns.
  thread_local std::string buf;
  thread_local kstat::MountStats stats;
  // The destructor clears the parsed records on every return path, early ones included, so no
  // views into buf survive the scrape.
  struct Drop {
    ~Drop() { stats.Clear(); }
  } drop;

  if (const utils::Status st = kstat::ReadMountStats(*proc_, buf, stats); !st.ok()) {
    logger_.Debug("Error parsing mount stats", {{"error", st.error()}});
    return;
  }
  // A mount with two connections of one protocol (nconnect) lists that protocol twice. The second
  // insert fails and is skipped, as the first call already sums both.
  std::unordered_set<NFSDeviceIdentifier, NFSDeviceIdentifierHash> seen;
  for (const kstat::Mount& m : stats.mounts()) {
    if (!m.has_stats) {
      logger_.Debug("Mount has no stats", {{"mount", m.device}});
      continue;
    }
    // The mount address comes from the mount's addr option. A mount that repeats another's export,
    // protocol and address is skipped in the same way.
    const std::string_view mountaddr = m.stats.Option("addr");
    for (const kstat::NFSTransportStats& t : m.stats.transports) {
      if (!seen.insert({m.device, t.protocol, mountaddr}).second) {
        logger_.Debug("Skipping duplicate NFS mount",
                      {{"device", m.device}, {"protocol", t.protocol}, {"mountaddr", mountaddr}});
        continue;
      }
      // Passes the whole mount statistics, not just t, so the call can total every transport of
      // that protocol.
      UpdateNFSStats(ch, m.stats, m.device, t.protocol, mountaddr);
    }
  }
}

void MountStatsCollector::UpdateNFSStats(prom::Channel& ch, const kstat::NFSStats& s,
                                         std::string_view export_, std::string_view protocol,
                                         std::string_view mountaddr) const {
  // One sample, relabelled in place: only the descriptor, type and value change between
  // samples of a set, so the label values are written once.
  const std::array<std::string_view, 4> labels = {export_, protocol, mountaddr, {}};
  // Built against descs_[0] with three labels. Every later send overwrites the descriptor, type
  // and value before sending.
  prom::Metric m =
      prom::MustNewConstMetric(descs_[0], ValueType::kCounter, 0, std::span(labels).first(3));
  // Type comes from kFamilyDefs, so the gauges idle time and RPC slots go out as gauges even
  // though m started as a counter.
  const auto send = [&](size_t f, double value) {
    m.desc = &descs_[f];
    m.type = kFamilyDefs[f].type;
    m.value = value;
    ch.Send(m);
  };
  const auto num = [](uint64_t v) { return static_cast<double>(v); };

  send(kNFSAgeSecondsTotal, Seconds(s.age));
  send(kNFSReadBytesTotal, num(s.bytes.read));
  send(kNFSWriteBytesTotal, num(s.bytes.write));
  send(kNFSDirectReadBytesTotal, num(s.bytes.direct_read));
  send(kNFSDirectWriteBytesTotal, num(s.bytes.direct_write));
  send(kNFSTotalReadBytesTotal, num(s.bytes.read_total));
  send(kNFSTotalWriteBytesTotal, num(s.bytes.write_total));
  send(kNFSReadPagesTotal, num(s.bytes.read_pages));
  send(kNFSWritePagesTotal, num(s.bytes.write_pages));

  // At least one transport matches, since protocol was taken from one of s's own transports. The
  // idle time therefore never stays at UINT64_MAX.
  TransportTotals x;
  for (const kstat::NFSTransportStats& t : s.transports) {
    if (t.protocol == protocol) x.Add(t);
  }
  send(kNFSTransportBindTotal, num(x.bind));
  send(kNFSTransportConnectTotal, num(x.connect));
  send(kNFSTransportIdleTimeSeconds, num(x.idle_time_seconds));
  send(kNFSTransportSendsTotal, num(x.sends));
  send(kNFSTransportReceivesTotal, num(x.receives));
  send(kNFSTransportBadTransactionIDsTotal, num(x.bad_transaction_ids));
  send(kNFSTransportBacklogQueueTotal, num(x.backlog));
  send(kNFSTransportMaximumRPCSlots, num(x.maximum_rpc_slots));
  send(kNFSTransportSendingQueueTotal, num(x.sending_queue));
  send(kNFSTransportPendingQueueTotal, num(x.pending_queue));

  // Switches to four labels for the operation families only. Each operation sets its own name in
  // the fourth slot.
  m.label_count = 4;
  for (const kstat::NFSOperationStats& op : s.operations) {
    m.labels[3] = op.operation;
    send(kNFSOperationsRequestsTotal, num(op.requests));
    send(kNFSOperationsTransmissionsTotal, num(op.transmissions));
    send(kNFSOperationsMajorTimeoutsTotal, num(op.major_timeouts));
    send(kNFSOperationsSentBytesTotal, num(op.bytes_sent));
    send(kNFSOperationsReceivedBytesTotal, num(op.bytes_received));
    // The kernel counts these times in milliseconds: 2500 gives 2.5 s.
    send(kNFSOperationsQueueTimeSecondsTotal, num(op.cumulative_queue_milliseconds) / 1000.0);
    send(kNFSOperationsResponseTimeSecondsTotal,
         num(op.cumulative_total_response_milliseconds) / 1000.0);
    send(kNFSOperationsRequestTimeSecondsTotal,
         num(op.cumulative_total_request_milliseconds) / 1000.0);
  }
  // Back to three labels, so the event samples match their descriptors. The fourth slot is cleared
  // of the last operation name.
  m.label_count = 3;
  m.labels[3] = {};

  for (size_t i = 0; i < kEventNumbers.size(); ++i) {
    // Family index i reads event kEventNumbers[i]. For i = 18 that is event 20, so s.events[19],
    // and s.events[18], event 19, is never sent.
    send(kNFSEventInodeRevalidateTotal + i, num(s.events[kEventNumbers[i] - 1]));
  }
}

// Opens /proc by default. A failed open still yields a collector, one that sends nothing.
std::shared_ptr<prom::Collector> NewMountStatsCollector() {
  return std::make_shared<MountStatsCollector>();
}

}  // namespace metrics
