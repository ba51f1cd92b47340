/*
 * Reports space, inode and read-only figures for each mounted filesystem. GetStats reads the mount
 * table, with a fallback from PID 1's view to the process's own, into a reusable Scratch. It drops
 * entries whose mount point or type matches an ignore pattern, and those whose six labels repeat
 * an earlier kept entry, using an open-addressing set. The kept mount points go to BoundedStatfs,
 * and ProcessStat turns each outcome into a FilesystemStats, with device_error set on failure.
 * Collect, with per-thread scratch, sends eight gauge samples per kept mount, one per family in
 * kFamilies order.
 */
#include "metrics/filesystem.h"

#include <re2/re2.h>

#include <functional>
#include <string_view>
#include <utility>

#include "kstat/read.h"

namespace metrics {
namespace {

// Mount points and filesystem types that are never reported. /dev, /proc and /sys go with
// everything below them; /run/credentials/, /var/lib/docker/ and
// /var/lib/containers/storage/ only with what is below them.
constexpr char kIgnoredMountPoints[] =
    "^/(dev|proc|run/credentials/.+|sys|var/lib/docker/.+|var/lib/containers/storage/.+)($|/)";
// Matched against the whole type, as the pattern is anchored at both ends: cgroup and cgroup2 are
// ignored, while fuse.sshfs is not.
constexpr char kIgnoredFSTypes[] =
    "^(autofs|binfmt_misc|bpf|cgroup2?|configfs|debugfs|devpts|devtmpfs|fusectl|hugetlbfs|"
    "iso9660|mqueue|nsfs|overlay|proc|procfs|pstore|rpc_pipefs|securityfs|selinuxfs|squashfs|"
    "sysfs|tracefs)$";

// The eight families, in the order of descs_ and of the samples of one mount.
struct Family {
  const char* name;
  const char* help;
};
// The order here fixes the index of each descriptor in descs_, and the order of values in Collect
// must match it.
constexpr Family kFamilies[] = {
    {"size_bytes", "Filesystem size in bytes."},
    {"free_bytes", "Filesystem free space in bytes."},
    {"avail_bytes", "Filesystem space available to non-root users in bytes."},
    {"files", "Filesystem total file nodes."},
    {"files_free", "Filesystem total free file nodes."},
    {"readonly", "Filesystem read-only status."},
    {"device_error", "Whether an error occurred while getting statistics for the given device."},
    {"mount_info", "Filesystem mount information."},
};
constexpr size_t kFamilyCount = sizeof(kFamilies) / sizeof(kFamilies[0]);

// Marks a free slot of the duplicate set. Entry indexes stay below it, as a mount table never
// holds UINT32_MAX entries in practice.
constexpr uint32_t kEmpty = UINT32_MAX;

// Both ignore patterns are compiled once, in the constructor, and used read-only by every thread.
std::unique_ptr<const re2::RE2> Compile(const char* pattern) {
  // Latin-1 makes "." match any byte but a newline, as it matches any character but a
  // newline (an invalid UTF-8 byte counting as one character) in the patterns' own dialect.
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  return std::make_unique<const re2::RE2>(pattern, opts);
}

// "5s", "250ms": the bound as the error texts show it.
std::string FormatBound(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // The largest exact unit wins: 5 s gives "5s", 1500 ms gives "1500ms", and 1 ns gives "1ns".
  if (d % seconds(1) == nanoseconds(0)) return std::to_string(d / seconds(1)) + "s";
  if (d % milliseconds(1) == nanoseconds(0)) return std::to_string(d / milliseconds(1)) + "ms";
  if (d % microseconds(1) == nanoseconds(0)) return std::to_string(d / microseconds(1)) + "µs";
  return std::to_string(d.count()) + "ns";
}

// Whether the comma-separated options hold exactly "ro" (so errors=remount-ro does not count).
bool ReadOnly(std::string_view options) {
  // "rw,errors=remount-ro" splits into "rw" and "errors=remount-ro", so the result is false, while
  // "noatime,ro" matches on its second piece. An empty string yields false.
  while (true) {
    const size_t comma = options.find(',');
    if (options.substr(0, comma) == "ro") return true;
    if (comma == std::string_view::npos) return false;
    options.remove_prefix(comma + 1);
  }
}

// Combines the hashes of all six labels, so entries that differ in any one of them usually land in
// different slots. SameLabels settles ties exactly.
size_t HashLabels(const FilesystemLabels& l) {
  const std::hash<std::string_view> h;
  size_t x = h(l.device);
  for (const std::string_view v : {l.mount_point, l.fs_type, l.options, l.major, l.minor}) {
    x ^= h(v) + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
  }
  return x;
}

// Equality on the same six fields HashLabels uses. The two must stay in step, or duplicates could
// be missed.
bool SameLabels(const FilesystemLabels& a, const FilesystemLabels& b) {
  return a.device == b.device && a.mount_point == b.mount_point && a.fs_type == b.fs_type &&
         a.options == b.options && a.major == b.major && a.minor == b.minor;
}

}  // namespace

FilesystemCollector::FilesystemCollector(const std::string& proc_root, StatfsFunc stat,
                                         std::chrono::nanoseconds staleness_timeout)
    : logger_(logger::GetCollectorLogger()),
      ignored_mount_points_(Compile(kIgnoredMountPoints)),
      ignored_fs_types_(Compile(kIgnoredFSTypes)),
      root_mounts_(proc_root + "/1/mountinfo"),
      self_mounts_(proc_root + "/self/mountinfo"),
      statfs_(std::move(stat), staleness_timeout),
      timed_out_text_("statfs did not return within " + FormatBound(statfs_.bound())),
      stuck_text_("statfs not called: an earlier call has not returned within " +
                  FormatBound(statfs_.bound())) {
  // Every family carries the same six labels, in the order Collect passes the label values.
  const std::vector<std::string> labels = {"device",  "mountpoint", "fstype",
                                           "options", "major",      "minor"};
  descs_.reserve(kFamilyCount);
  for (const Family& f : kFamilies) {
    descs_.emplace_back(prom::BuildFQName("node", "filesystem", f.name), f.help, labels);
  }
}

FilesystemCollector::~FilesystemCollector() = default;

void FilesystemCollector::Describe(prom::DescChannel& ch) const {
  for (const prom::Desc& d : descs_) ch.Send(d);
}

void FilesystemCollector::Collect(prom::Channel& ch) const {
  // Per-thread scratch keeps buffer capacity across scrapes and keeps concurrent scrapes apart.
  thread_local Scratch s;
  if (const utils::Status st = GetStats(s); !st.ok()) {
    logger_.Debug("Error getting filesystem stats", {{"error", st.error()}});
    return;
  }
  for (const FilesystemStats& r : s.stats) {
    const FilesystemLabels& l = r.labels;
    // mount_info is always 1. It carries the labels only, so each kept mount sends eight samples,
    // failed or not.
    const double values[kFamilyCount] = {r.size,       r.free, r.avail,        r.files,
                                         r.files_free, r.ro,   r.device_error, 1};
    for (size_t i = 0; i < kFamilyCount; ++i) {
      ch.Send(prom::MustNewConstMetric(descs_[i], prom::ValueType::kGauge, values[i], l.device,
                                       l.mount_point, l.fs_type, l.options, l.major, l.minor));
    }
  }
}

utils::Status FilesystemCollector::MountPointDetails(kstat::MountTable& table) const {
  // Only a missing <proc>/1/mountinfo triggers the fallback. Other read errors, such as a
  // permission error, are returned as they are.
  utils::Status st = kstat::ReadMountInfo(root_mounts_, table);
  if (!st.ok() && st.error().IsNotExist()) {
    logger_.Debug("Reading root mounts failed, falling back to self mounts", {{"err", st.error()}});
    st = kstat::ReadMountInfo(self_mounts_, table);
  }
  return st;
}

bool FilesystemCollector::Remember(Scratch& s, uint32_t i) const {
  const std::vector<FilesystemLabels>& entries = s.table.entries;
  // The slot count is a power of two, so masking replaces a modulo. The probe always ends, because
  // GetStats keeps the set at most half full.
  const size_t mask = s.seen.size() - 1;
  for (size_t slot = HashLabels(entries[i]) & mask;; slot = (slot + 1) & mask) {
    if (s.seen[slot] == kEmpty) {
      s.seen[slot] = i;
      return true;
    }
    // seen stores entry indexes, so a match compares against the earlier kept entry itself. That
    // entry stays the one reported.
    if (SameLabels(entries[s.seen[slot]], entries[i])) return false;
  }
}

utils::Status FilesystemCollector::GetStats(Scratch& s) const {
  // Clearing keeps capacity. The earlier stats and paths are dropped before the table they borrow
  // from is reread.
  s.stats.clear();
  s.measured.clear();
  s.paths.clear();
  if (utils::Status st = MountPointDetails(s.table); !st.ok()) return st;
  const std::vector<FilesystemLabels>& entries = s.table.entries;

  // The set of kept entries never fills more than half of its slots.
  size_t slots = 16;
  while (slots < 2 * entries.size()) slots <<= 1;
  // With 20 entries, 16 doubles to 32 and then to 64, since 32 < 40. The set is rebuilt empty for
  // each scrape.
  s.seen.assign(slots, kEmpty);

  for (uint32_t i = 0; i < entries.size(); ++i) {
    const FilesystemLabels& e = entries[i];
    // The filters run in this order, so ignored entries never enter the duplicate set.
    if (re2::RE2::PartialMatch(e.mount_point, *ignored_mount_points_)) {
      logger_.Debug("Ignoring mount point", {{"mountpoint", e.mount_point}});
      continue;
    }
    if (re2::RE2::PartialMatch(e.fs_type, *ignored_fs_types_)) {
      logger_.Debug("Ignoring fs type", {{"type", e.fs_type}});
      continue;
    }
    if (!Remember(s, i)) {
      logger_.Debug("Ignoring duplicate mount", {{"mountpoint", e.mount_point}});
      continue;
    }
    // measured[k] and paths[k] describe the same entry. StatAll's callback uses k to find the
    // labels again.
    s.measured.push_back(i);
    s.paths.push_back(e.mount_point);
  }

  s.stats.reserve(s.measured.size());
  // Results arrive in completion order, not table order. The callback maps each one back through
  // measured[k].
  statfs_.StatAll(s.paths, [&](size_t k, const StatfsOutcome& o) {
    s.stats.push_back(ProcessStat(entries[s.measured[k]], o));
  });
  return utils::Ok();
}

FilesystemStats FilesystemCollector::ProcessStat(const FilesystemLabels& labels,
                                                 const StatfsOutcome& o) const {
  FilesystemStats r;
  r.labels = labels;
  r.ro = ReadOnly(labels.options) ? 1 : 0;
  if (o.kind == StatfsOutcome::Kind::kOk) {
    // f_bsize goes through int64_t and the counts through uint64_t before conversion to double.
    // Block size 4096 and 1000 blocks give size 4,096,000.
    const double bsize = static_cast<double>(static_cast<int64_t>(o.buf.f_bsize));
    r.size = bsize * static_cast<double>(static_cast<uint64_t>(o.buf.f_blocks));
    r.free = bsize * static_cast<double>(static_cast<uint64_t>(o.buf.f_bfree));
    r.avail = bsize * static_cast<double>(static_cast<uint64_t>(o.buf.f_bavail));
    r.files = static_cast<double>(static_cast<uint64_t>(o.buf.f_files));
    r.files_free = static_cast<double>(static_cast<uint64_t>(o.buf.f_ffree));
    return r;
  }
  r.device_error = 1;
  // The error text is built only when debug output is on. Without it, a failure costs only the
  // device_error flag.
  if (logger_.Enabled(logger::Level::kDebug)) {
    switch (o.kind) {
      case StatfsOutcome::Kind::kFailed: {
        const utils::Error err = utils::Error::FromErrno(o.err, "", "");
        logger_.Debug("Error on statfs() system call",
                      {{"mountpoint", labels.mount_point}, {"err", err}});
        break;
      }
      case StatfsOutcome::Kind::kTimedOut:
        logger_.Debug("Error on statfs() system call",
                      {{"mountpoint", labels.mount_point}, {"err", timed_out_text_}});
        break;
      // Neither kOk nor kFailed nor kTimedOut here: the mount point was not called at all, because
      // an earlier call still has not returned.
      default:
        logger_.Debug("Error on statfs() system call",
                      {{"mountpoint", labels.mount_point}, {"err", stuck_text_}});
        break;
    }
  }
  return r;
}

std::shared_ptr<prom::Collector> NewFilesystemCollector() {
  return std::make_shared<FilesystemCollector>();
}

}  // namespace metrics
