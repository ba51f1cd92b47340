#pragma once

// The block device statistics collector: the node_disk_* families from /proc/diskstats, with
// an information sample per device whose labels come from the udev database and the device's
// queue attributes in sysfs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kstat/blockdevice.h"
#include "kstat/udev.h"
#include "logger/collector_logger.h"
#include "metrics/typed_desc.h"
#include "prom/desc.h"
#include "utils/result.h"

namespace re2 {
class RE2;
}

namespace metrics {

// Names of the devices the collector skips: ram, zram, loop and fd devices and the numbered
// partitions of hd, sd, vd, xvd and NVMe disks.
inline constexpr std::string_view kDiskStatsDeviceExclude =
    R"(^(z?ram|loop|fd|(h|s|v|xv)d[a-z]|nvme\d+n\d+p)\d+$)";

// Reads every source afresh at each Collect and keeps nothing between scrapes. Read-only after
// construction, so Collect may run on several threads at once. Problems never reach the
// caller: they end in a line on the collector logger and fewer samples.
class DiskStatsCollector final : public prom::Collector {
 public:
  DiskStatsCollector(std::string proc_root = "/proc", std::string sys_root = "/sys",
                     std::string udev_root = "/run/udev/data");
  ~DiskStatsCollector() override;
  DiskStatsCollector(const DiskStatsCollector&) = delete;
  DiskStatsCollector& operator=(const DiskStatsCollector&) = delete;

  // infoDesc, the 17 statistics in order, filesystem info, device-mapper info, the ATA ones.
  void Describe(prom::DescChannel& ch) const override;
  void Collect(prom::Channel& ch) const override;

  // One scrape: sends the samples of every device that passes the filter, or sends nothing
  // and returns an error when the source is missing or /proc/diskstats cannot be read.
  utils::Status updateDiskStats(prom::Channel& ch) const;

  // The udev properties of device major:minor, read into buf (which out borrows). A file that
  // cannot be opened is an error, and out is empty.
  utils::Status getUdevDeviceProperties(uint32_t major, uint32_t minor, std::string& buf,
                                        kstat::UdevProperties& out) const;

 private:
  void sendDevice(prom::Channel& ch, const kstat::DiskStats& rec, const kstat::UdevProperties& info,
                  uint64_t rotational) const;
  // rotational of the device: from the queue attribute set, or from its own file when the
  // set cannot be read in full.
  uint64_t readRotational(std::string_view device, kstat::BlockQueueStats& queue) const;

  const logger::CollectorLogger& logger_;
  std::unique_ptr<re2::RE2> device_filter_;  // null when the pattern did not compile
  std::optional<kstat::BlockDeviceFS> fs_;   // empty when a root was unusable
  std::string udev_root_;
  typedDesc info_desc_;
  std::vector<typedDesc> descs_;  // the 17 I/O statistics, in /proc/diskstats order
  typedDesc filesystem_info_desc_;
  typedDesc device_mapper_info_desc_;
  std::vector<std::pair<std::string, typedDesc>> ata_descs_;  // udev property -> family
};

// Builds the DiskStatsCollector on the real /proc, /sys and /run/udev/data. Never fails.
std::shared_ptr<prom::Collector> NewDiskStatsCollector();

}  // namespace metrics
