/*
 * Exports three ZFS ARC statistics (hits, misses and size) without labels. Each Collect runs
 * UpdateZFSStats, which opens arcstats under the normalised proc root and reads it whole into a
 * per-thread buffer. It then sends a sample for each line the parser recognises, using the
 * descriptor indexed by that line's stat. Collect only logs errors, with a shorter message when
 * the file could not be opened.
 */
#include "metrics/zfs.h"

#include "kstat/arcstats.h"
#include "kstat/read.h"
#include "kstat/text.h"

namespace metrics {

const utils::ErrorCode kZFSNotAvailable{"ZFS / ZFS statistics are not available"};

namespace {

constexpr std::string_view kArcstats = "spl/kstat/zfs/arcstats";

prom::Desc NewDesc(std::string_view name, std::string help) {
  return prom::Desc(prom::BuildFQName("node", "zfs", name), std::move(help), {});
}

}  // namespace

// Trailing slashes are stripped except for a lone root: "/proc//" becomes "/proc" and "/" stays
// "/", so Join adds exactly one separator.
ZFSCollector::ZFSCollector(std::string proc_root)
    : proc_root_(std::move(proc_root)),
      logger_(logger::GetCollectorLogger()),
      descs_{NewDesc("arc_hits_total", "Total number of ZFS ARC hits."),
             NewDesc("arc_misses_total", "Total number of ZFS ARC misses."),
             NewDesc("arc_size_bytes", "Size of ZFS ARC in bytes.")} {
  while (proc_root_.size() > 1 && proc_root_.back() == '/') proc_root_.pop_back();
}

void ZFSCollector::Describe(prom::DescChannel& ch) const {
  for (const prom::Desc& d : descs_) ch.Send(d);
}

void ZFSCollector::Collect(prom::Channel& ch) const {
  const utils::Status st = UpdateZFSStats(ch);
  if (st.ok()) return;
  if (st.error().Is(kZFSNotAvailable)) {
    logger_.Debug("ZFS not available");
    return;
  }
  logger_.Debug("Error reading ZFS stats", {{"error", st.error()}});
}

std::string ZFSCollector::Join(std::string_view rel) const {
  std::string path = proc_root_;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(rel);
  return path;
}

utils::Result<utils::UniqueFd> ZFSCollector::OpenProcFile(std::string_view rel) const {
  const std::string path = Join(rel);
  auto fd = kstat::OpenFile(path);
  if (!fd.ok()) {
    // The cause is deliberately not reported: every failure means the same to the caller.
    logger_.Debug("Cannot open file for reading", {{"path", path}});
    // Every open failure maps to kZFSNotAvailable, which Collect tests with Is.
    return utils::Error(kZFSNotAvailable);
  }
  return std::move(*fd);
}

utils::Status ZFSCollector::UpdateZFSStats(prom::Channel& ch) const {
  utils::Result<utils::UniqueFd> fd = OpenProcFile(kArcstats);
  if (!fd.ok()) return fd.error();

  // Reused by every scrape on this thread.
  thread_local std::string buf;
  // The read status is kept rather than returned, so that the lines already in buf are still
  // parsed and sent.
  utils::Status read = kstat::ReadAll(fd->get(), Join(kArcstats), buf);

  // The lines read before a failure are still sent, as a line scanner would hand them over.
  utils::Status st = kstat::ForEachLine(buf, [&](std::string_view line) {
    if (const std::optional<kstat::ArcStatValue> v = kstat::ParseArcstatsLine(line)) {
      const prom::ValueType type =
          v->stat == kstat::ArcStat::kSize ? prom::ValueType::kGauge : prom::ValueType::kCounter;
      // Casting the stat to an index relies on ArcStat's values matching the descriptor order
      // hits, misses, size.
      ch.Send(prom::MustNewConstMetric(descs_[static_cast<size_t>(v->stat)], type, v->value));
    }
    return utils::Ok();
  });
  // A parse error takes precedence over a read error.
  if (!st.ok()) return st;
  return read;
}

std::shared_ptr<prom::Collector> NewZFSCollector() {
  return std::make_shared<ZFSCollector>("/proc");
}

}  // namespace metrics
