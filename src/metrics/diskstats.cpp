/*
 * Turns each /proc/diskstats line into the node_disk_* samples of one block device. The
 * constructor compiles the device filter, opens the proc and sys roots, and builds every
 * descriptor once. Each Collect calls updateDiskStats, which parses /proc/diskstats into
 * per-thread scratch buffers. For every device the filter does not skip, it reads the device's
 * udev properties and its rotational flag, and hands all three to sendDevice. sendDevice emits the
 * info sample, the counters the line holds, and the filesystem, device-mapper and ATA samples
 * whose udev properties are present.
 */
#include "metrics/diskstats.h"

#include <re2/re2.h>

#include <array>
#include <charconv>

#include "kstat/text.h"

namespace metrics {
namespace {

// Every family name starts with node_disk_, as BuildFQName joins these two with the family's own
// name.
constexpr std::string_view kNamespace = "node";
constexpr std::string_view kSubsystem = "disk";

// Bytes per kernel sector, whatever the device's own block size.
constexpr double kSectorBytes = 512.0;
// The kernel counts times in milliseconds.
constexpr double kMillis = 0.001;

// One row of kStats. factor turns the kernel's unit into the exported one: 8 sectors read become 8
// × 512 = 4096 read_bytes_total, and 1500 ms become 1.5 read_time_seconds_total.
struct StatSpec {
  const char* name;
  const char* help;
  prom::ValueType type;
  double factor;
};

// The counters of a /proc/diskstats line, in the kernel's order.
constexpr std::array<StatSpec, kstat::kDiskStatsCounters> kStats{{
    {"reads_completed_total", "The total number of reads completed successfully.",
     prom::ValueType::kCounter, 1},
    {"reads_merged_total", "The total number of reads merged.", prom::ValueType::kCounter, 1},
    {"read_bytes_total", "The total number of bytes read successfully.", prom::ValueType::kCounter,
     kSectorBytes},
    {"read_time_seconds_total", "The total number of seconds spent by all reads.",
     prom::ValueType::kCounter, kMillis},
    {"writes_completed_total", "The total number of writes completed successfully.",
     prom::ValueType::kCounter, 1},
    {"writes_merged_total", "The number of writes merged.", prom::ValueType::kCounter, 1},
    {"written_bytes_total", "The total number of bytes written successfully.",
     prom::ValueType::kCounter, kSectorBytes},
    {"write_time_seconds_total", "This is the total number of seconds spent by all writes.",
     prom::ValueType::kCounter, kMillis},
    {"io_now", "The number of I/Os currently in progress.", prom::ValueType::kGauge, 1},
    {"io_time_seconds_total", "Total seconds spent doing I/Os.", prom::ValueType::kCounter,
     kMillis},
    {"io_time_weighted_seconds_total", "The weighted # of seconds spent doing I/Os.",
     prom::ValueType::kCounter, kMillis},
    {"discards_completed_total", "The total number of discards completed successfully.",
     prom::ValueType::kCounter, 1},
    {"discards_merged_total", "The total number of discards merged.", prom::ValueType::kCounter, 1},
    {"discarded_sectors_total", "The total number of sectors discarded successfully.",
     prom::ValueType::kCounter, 1},
    {"discard_time_seconds_total", "This is the total number of seconds spent by all discards.",
     prom::ValueType::kCounter, kMillis},
    {"flush_requests_total", "The total number of flush requests completed successfully",
     prom::ValueType::kCounter, 1},
    {"flush_requests_time_seconds_total",
     "This is the total number of seconds spent by all flush requests.", prom::ValueType::kCounter,
     kMillis},
}};

// Builds a node_disk_<name> descriptor of gauge type, used for the info families and the ATA
// families.
typedDesc Gauge(std::string_view name, std::string help, std::vector<std::string> labels) {
  return typedDesc(prom::Desc(prom::BuildFQName(kNamespace, kSubsystem, name), std::move(help),
                              std::move(labels)),
                   prom::ValueType::kGauge);
}

// What one scrape reads, kept per thread so that its memory is reused by the next scrape on
// the same thread while concurrent scrapes stay apart.
struct Scratch {
  // Raw /proc/diskstats text. records views into it, so it must outlive every use of records
  // within a scrape.
  std::string diskstats;
  std::vector<kstat::DiskStats> records;  // names borrow diskstats
  // Raw udev database file of the current device. It is overwritten for each device, so udev is
  // only valid until the next device is read.
  std::string udev_text;
  kstat::UdevProperties udev;  // borrows udev_text
  kstat::BlockQueueStats queue;
};

// Decimal (or binary) digits of v in buf, without allocation.
std::string_view Digits(char (&buf)[64], uint64_t v, int base = 10) {
  // Sixty-four chars hold the longest uint64_t even in base 2 (64 digits), so to_chars cannot run
  // out of room here and r.ptr always marks the end of the digits.
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, base);
  return {buf, static_cast<size_t>(r.ptr - buf)};
}

}  // namespace

// Failures here are only logged. A bad filter leaves device_filter_ null, and an unusable root
// leaves fs_ empty; the object is built either way.
DiskStatsCollector::DiskStatsCollector(std::string proc_root, std::string sys_root,
                                       std::string udev_root)
    : logger_(logger::GetCollectorLogger()),
      udev_root_(std::move(udev_root)),
      info_desc_(Gauge("info", "Info of /sys/block/<block_device>.",
                       {"device", "major", "minor", "path", "wwn", "model", "serial", "revision",
                        "rotational"})),
      filesystem_info_desc_(Gauge("filesystem_info", "Info about disk filesystem.",
                                  {"device", "type", "usage", "uuid", "version"})),
      device_mapper_info_desc_(
          Gauge("device_mapper_info", "Info about disk device mapper.",
                {"device", "name", "uuid", "vg_name", "lv_name", "lv_layer"})) {
  // With log errors off, a pattern that does not compile is reported only through the Debug line
  // below. In that case no device is filtered out.
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto filter = std::make_unique<re2::RE2>(kDiskStatsDeviceExclude, opts);
  if (filter->ok()) {
    device_filter_ = std::move(filter);
  } else {
    logger_.Debug("Failed to compile device filter regex", {{"error", filter->error()}});
  }

  // When this fails, every later scrape returns early from updateDiskStats with an error and sends
  // no sample.
  utils::Result<kstat::BlockDeviceFS> fs =
      kstat::BlockDeviceFS::Open(std::move(proc_root), std::move(sys_root));
  if (fs.ok()) {
    fs_.emplace(std::move(*fs));
  } else {
    logger_.Debug("Failed to open blockdevice FS", {{"error", fs.error()}});
  }

  // descs_ is built in kStats order, so descs_[i] and kStats[i].factor always describe the same
  // counter in sendDevice.
  descs_.reserve(kStats.size());
  for (const StatSpec& s : kStats) {
    descs_.emplace_back(
        prom::Desc(prom::BuildFQName(kNamespace, kSubsystem, s.name), s.help, {"device"}), s.type);
  }
  ata_descs_.reserve(3);
  // Each pair maps a udev property name to its family. sendDevice walks the pairs in this order
  // and looks each property up by its first member.
  ata_descs_.emplace_back("ID_ATA_WRITE_CACHE",
                          Gauge("ata_write_cache", "ATA disk has a write cache.", {"device"}));
  ata_descs_.emplace_back(
      "ID_ATA_WRITE_CACHE_ENABLED",
      Gauge("ata_write_cache_enabled", "ATA disk has its write cache enabled.", {"device"}));
  ata_descs_.emplace_back(
      "ID_ATA_ROTATION_RATE_RPM",
      Gauge("ata_rotation_rate_rpm", "ATA disk rotation rate in RPMs (0 for SSDs).", {"device"}));
}

DiskStatsCollector::~DiskStatsCollector() = default;

// The order here is the order the header lists. Each descriptor is sent once, whatever devices
// exist.
void DiskStatsCollector::Describe(prom::DescChannel& ch) const {
  ch.Send(info_desc_.desc);
  for (const typedDesc& d : descs_) ch.Send(d.desc);
  ch.Send(filesystem_info_desc_.desc);
  ch.Send(device_mapper_info_desc_.desc);
  for (const auto& [property, d] : ata_descs_) ch.Send(d.desc);
}

// Errors stay inside the collector. A failed scrape yields a debug line and no samples, never a
// failure of the whole gather.
void DiskStatsCollector::Collect(prom::Channel& ch) const {
  if (utils::Status st = updateDiskStats(ch); !st.ok()) {
    logger_.Debug("Error updating disk stats", {{"error", st.error()}});
  }
}

utils::Status DiskStatsCollector::getUdevDeviceProperties(uint32_t major, uint32_t minor,
                                                          std::string& buf,
                                                          kstat::UdevProperties& out) const {
  return kstat::ReadUdevDeviceProperties(udev_root_, major, minor, buf, out);
}

uint64_t DiskStatsCollector::readRotational(std::string_view device,
                                            kstat::BlockQueueStats& queue) const {
  // The whole queue attribute set is read into the caller's reusable queue. Only its rotational
  // member is used.
  const utils::Status st = fs_->SysBlockDeviceQueueStats(device, queue);
  if (st.ok()) return queue.rotational;
  // A missing queue directory is expected for some devices and is not logged. Other errors are
  // logged before the fallback.
  if (!st.error().IsNotExist()) {
    logger_.Debug("Failed to get block device queue stats",
                  {{"device", device}, {"err", st.error()}});
  }
  // Kernels differ in the members of the set (virtio disks lack io_timeout on some), and a
  // set that fails to read in full would make every such disk look non-rotational. The
  // attribute has a file of its own: believe it whenever it reads.
  utils::Result<uint64_t> own = fs_->SysBlockDeviceQueueUint64(device, "rotational");
  // When neither source reads, the device is reported with rotational 0.
  return own.ok() ? *own : 0;
}

utils::Status DiskStatsCollector::updateDiskStats(prom::Channel& ch) const {
  // fs_ is checked here, so readRotational may dereference it without a check of its own.
  if (!fs_) return utils::Error("blockdevice filesystem not available");
  // One Scratch per thread: two scrapes on different threads never share buffers, while repeat
  // scrapes on one thread reuse the capacity.
  thread_local Scratch s;
  if (utils::Status st = fs_->ProcDiskstats(s.diskstats, s.records); !st.ok()) {
    return st.error().Wrap("couldn't get diskstats");
  }
  for (const kstat::DiskStats& rec : s.records) {
    // A null filter, after a failed compile, lets every device through. PartialMatch with the
    // anchored pattern still matches whole names only: sda1 is skipped and sda is kept.
    if (device_filter_ && re2::RE2::PartialMatch(rec.device_name, *device_filter_)) continue;
    // A failed udev read is only logged. The device is still sent, with whatever s.udev holds
    // after the failed read.
    if (utils::Status st = getUdevDeviceProperties(rec.major, rec.minor, s.udev_text, s.udev);
        !st.ok()) {
      logger_.Debug("Failed to parse udev info", {{"err", st.error()}});
    }
    // The rotational flag is read per device, after the udev read, and passed as a number for the
    // info sample's last label.
    sendDevice(ch, rec, s.udev, readRotational(rec.device_name, s.queue));
  }
  return utils::Ok();
}

void DiskStatsCollector::sendDevice(prom::Channel& ch, const kstat::DiskStats& rec,
                                    const kstat::UdevProperties& info, uint64_t rotational) const {
  const std::string_view dev = rec.device_name;
  // SCSI_IDENT_SERIAL takes precedence, and ID_SERIAL_SHORT is used only when the first is empty
  // or absent.
  std::string_view serial = info.Value("SCSI_IDENT_SERIAL");
  if (serial.empty()) serial = info.Value("ID_SERIAL_SHORT");
  // Separate buffers are needed because all three views must stay alive until mustNewConstMetric
  // has used them. Rotational goes out in base 2, which for 0 or 1 is the same text as decimal.
  char major[64], minor[64], rot[64];
  ch.Send(info_desc_.mustNewConstMetric(1.0, dev, Digits(major, rec.major),
                                        Digits(minor, rec.minor), info.Value("ID_PATH"),
                                        info.Value("ID_WWN"), info.Value("ID_MODEL"), serial,
                                        info.Value("ID_REVISION"), Digits(rot, rotational, 2)));

  // Older kernels have fewer counters; only those the line held are sent.
  for (size_t i = 0; i < descs_.size() && i + 3 < rec.field_count; ++i) {
    // Counter i is sent while i + 3 < field_count. A record with field_count 14 sends counters 0
    // to 10, ending at io_time_weighted_seconds_total, while 20 sends all 17.
    ch.Send(
        descs_[i].mustNewConstMetric(static_cast<double>(rec.stats[i]) * kStats[i].factor, dev));
  }

  // The filesystem info sample appears only for devices whose udev data names a filesystem type.
  // The other three labels may be empty.
  if (!info.Value("ID_FS_TYPE").empty()) {
    ch.Send(filesystem_info_desc_.mustNewConstMetric(
        1.0, dev, info.Value("ID_FS_TYPE"), info.Value("ID_FS_USAGE"), info.Value("ID_FS_UUID"),
        info.Value("ID_FS_VERSION")));
  }

  // The device-mapper sample is likewise gated on DM_NAME alone.
  if (!info.Value("DM_NAME").empty()) {
    ch.Send(device_mapper_info_desc_.mustNewConstMetric(
        1.0, dev, info.Value("DM_NAME"), info.Value("DM_UUID"), info.Value("DM_VG_NAME"),
        info.Value("DM_LV_NAME"), info.Value("DM_LV_LAYER")));
  }

  // The ATA families are tried only for devices udev marks with ID_ATA. Each property is handled
  // on its own, so one missing or bad value skips just that family.
  if (!info.Value("ID_ATA").empty()) {
    for (const auto& [property, desc] : ata_descs_) {
      // Get distinguishes an absent property (nullopt, logged and skipped) from one that is
      // present but empty. An empty value goes on to ParseFloat64.
      const std::optional<std::string_view> text = info.Get(property);
      if (!text) {
        logger_.Debug("Udev attribute does not exist", {{"attribute", property}});
        continue;
      }
      // A value that does not parse is logged at error level, unlike the other problems here, and
      // only that sample is dropped.
      utils::Result<double> v = kstat::ParseFloat64(*text);
      if (!v.ok()) {
        logger_.Error("Failed to parse ATA value", {{"err", v.error()}});
        continue;
      }
      ch.Send(desc.mustNewConstMetric(*v, dev));
    }
  }
}

// Uses the default roots /proc, /sys and /run/udev/data.
std::shared_ptr<prom::Collector> NewDiskStatsCollector() {
  return std::make_shared<DiskStatsCollector>();
}

}  // namespace metrics
