/*
 * Tests DiskStatsCollector on hand-built trees, on fixture trees and on the running host. Each
 * fake setup combines a proc root holding diskstats, a sys root whose block/<device>/queue files
 * come from WriteQueue, and a udev data directory; the collector takes these three paths and runs
 * through test::Collect or test::Scrape. Reported, OfDevice and CountPrefix slice the collected
 * samples by info family, device label or name prefix. FixtureHostTest rebuilds the queue
 * directories for each test and captures the log, which several tests compare line by line.
 * RealHost checks one collection against two reads of the live /proc/diskstats taken around it.
 */
#include "metrics/diskstats.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/collect.h"
#include "support/temp_dir.h"
#include "support/testdata.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;
using test::Sample;

// The queue attributes WriteQueue creates for every device. All are first written as the number
// 4096; the last three are then rewritten as text.
const char* const kQueueSet[] = {"add_random",
                                 "dax",
                                 "discard_granularity",
                                 "discard_max_hw_bytes",
                                 "discard_max_bytes",
                                 "hw_sector_size",
                                 "io_poll",
                                 "io_timeout",
                                 "iostats",
                                 "logical_block_size",
                                 "max_hw_sectors_kb",
                                 "max_integrity_segments",
                                 "max_sectors_kb",
                                 "max_segments",
                                 "max_segment_size",
                                 "minimum_io_size",
                                 "nomerges",
                                 "nr_requests",
                                 "optimal_io_size",
                                 "physical_block_size",
                                 "read_ahead_kb",
                                 "rotational",
                                 "rq_affinity",
                                 "write_same_max_bytes",
                                 "nr_zones",
                                 "chunk_sectors",
                                 "fua",
                                 "max_discard_segments",
                                 "write_zeroes_max_bytes",
                                 "io_poll_delay",
                                 "wbt_lat_usec",
                                 "write_cache",
                                 "zoned",
                                 "scheduler"};

// Writes <sys>/block/<device>/queue/ with every member of the set ("4096", text members
// "none"), then applies `set`: an empty value removes the member.
void WriteQueue(const std::string& sys, const std::string& device,
                const std::map<std::string, std::string>& set) {
  // create_directories also makes block/<device>, so a device needs no other preparation in the
  // sys root.
  const fs::path dir = fs::path(sys) / "block" / device / "queue";
  fs::create_directories(dir);
  // Each temporary stream closes at the end of its statement, so every file is complete before the
  // collector reads it.
  for (const char* name : kQueueSet) std::ofstream(dir / name) << "4096\n";
  // These overwrite the 4096 just written for the three text members.
  for (const char* name : {"write_cache", "zoned", "scheduler"}) {
    std::ofstream(dir / name) << "none\n";
  }
  // Overrides are applied last, so they win over the defaults. A name outside kQueueSet simply
  // adds that file.
  for (const auto& [name, value] : set) {
    if (value.empty()) {
      fs::remove(dir / name);
    } else {
      std::ofstream(dir / name) << value << "\n";
    }
  }
}

// The names of the devices that have a node_disk_info sample.
std::set<std::string> Reported(const std::vector<Sample>& samples) {
  std::set<std::string> out;
  // A device is counted once even if it had several info samples. at() throws if an info sample
  // lacks a device label.
  for (const Sample& s : test::Family(samples, "node_disk_info")) out.insert(s.labels.at("device"));
  return out;
}

// Samples without a device label are skipped, so the result holds only per-device samples, in
// collection order.
std::vector<Sample> OfDevice(const std::vector<Sample>& samples, const std::string& device) {
  std::vector<Sample> out;
  for (const Sample& s : samples) {
    auto it = s.labels.find("device");
    if (it != s.labels.end() && it->second == device) out.push_back(s);
  }
  return out;
}

size_t CountPrefix(const std::vector<Sample>& samples, const std::string& prefix) {
  size_t n = 0;
  // The bool from starts_with adds 0 or 1.
  for (const Sample& s : samples) n += s.name.starts_with(prefix);
  return n;
}

// Every name gets a 14-item line with major 8 and no queue or udev data, so only the device filter
// decides what is reported. The reported list holds near misses of the skipped patterns, such as
// sdaa1, sda1p and zzram0, plus ram and loop with no number; all of them must pass.
TEST(DiskStatsCollectorTest, DeviceFilter) {
  const std::vector<std::string> skipped = {"sda1",  "vdb2", "xvda1", "hdc3", "nvme0n1p1",
                                            "loop0", "ram0", "zram1", "fd0"};
  const std::vector<std::string> reported = {"sda", "nvme0n1",   "dm-0",   "md127",
                                             "sr0", "mmcblk0p1", "sdaa1",  "xvda",
                                             "ram", "loop",      "zzram0", "sda1p"};
  test::TempDir root;
  root.Mkdir("proc");
  root.Mkdir("sys");
  {
    std::ofstream f(root.path() + "/proc/diskstats");
    // Minors run on across both lists, 0 to 20 for the 21 names, so no two lines share a device
    // number.
    uint32_t minor = 0;
    for (const auto* names : {&skipped, &reported}) {
      for (const std::string& n : *names)
        f << "8 " << minor++ << " " << n << " 1 2 3 4 5 6 7 8 9 10 11\n";
    }
  }
  // The udev root is never created, which shows that missing udev data does not stop a device from
  // being reported.
  const DiskStatsCollector c(root.path() + "/proc", root.path() + "/sys", root.path() + "/udev");
  EXPECT_EQ(Reported(test::Collect(c)), std::set<std::string>(reported.begin(), reported.end()));
}

// The fixture host: /proc/diskstats and udev data from testdata, queue attributes written
// here. sda: 20 fields, full queue set. sdb: 18 fields, no io_timeout in its set.
// nvme0n1: 14 fields, no udev file. mmcblk0p1: a partition without queue directory.
// md127: 13 items. dm-0: a set member that does not parse. sr0: 17 fields, no udev file.
class FixtureHostTest : public ::testing::Test {
 protected:
  // rotational is set per device because the info label reads it. sdb loses io_timeout, and dm-0
  // gets a read_ahead_kb that does not parse.
  void SetUp() override {
    WriteQueue(sys_.path(), "sda", {{"rotational", "1"}});
    WriteQueue(sys_.path(), "sdb", {{"rotational", "1"}, {"io_timeout", ""}});
    WriteQueue(sys_.path(), "nvme0n1", {{"rotational", "0"}});
    // Only the device directory, with no queue directory beneath it.
    fs::create_directories(sys_.path() + "/block/mmcblk0p1");
    // md127 gets a full queue set even though its 13-item diskstats line keeps it out of every
    // family.
    WriteQueue(sys_.path(), "md127", {{"rotational", "0"}});
    WriteQueue(sys_.path(), "dm-0", {{"rotational", "1"}, {"read_ahead_kb", "lots"}});
    WriteQueue(sys_.path(), "sr0", {{"rotational", "1"}});
  }

  // proc names a testdata tree under diskstats. All trees share the host udev data and this
  // fixture's sys root, so queue files and udev data stay the same across the variants.
  DiskStatsCollector Host(const std::string& proc = "host") const {
    return DiskStatsCollector(test::TestData("diskstats/" + proc + "/proc"), sys_.path(),
                              test::TestData("diskstats/host/udev"));
  }

  test::TempDir sys_;
  test::LogCapture log_;  // from debug up; also keeps the error lines off the test output
};

TEST_F(FixtureHostTest, StatisticsFollowTheFieldCount) {
  const DiskStatsCollector c = Host();
  const std::vector<Sample> samples = test::Collect(c);
  EXPECT_EQ(Reported(samples),
            (std::set<std::string>{"sda", "sdb", "nvme0n1", "mmcblk0p1", "dm-0", "sr0"}));
  // Statistics per device are the item count minus the three identifying items: 20 gives 17, 18
  // gives 15, 14 gives 11 and 17 gives 14. md127, with 13 items, gets nothing, not even an info
  // sample.
  for (const auto& [device, stats] : std::map<std::string, size_t>{
           {"sda", 17}, {"sdb", 15}, {"nvme0n1", 11}, {"sr0", 14}, {"md127", 0}}) {
    const std::vector<Sample> dev = OfDevice(samples, device);
    size_t n = 0;
    for (const Sample& s : dev) {
      // Counts only statistics: ATA families and every family whose name contains _info (disk,
      // filesystem and device mapper info) are excluded.
      n += !s.name.starts_with("node_disk_ata_") && s.name.find("_info") == std::string::npos;
    }
    EXPECT_EQ(n, stats) << device;
    if (device == "md127") {
      EXPECT_TRUE(dev.empty());
    }
  }

  // sda's line: 250 20 1000 1500 400 30 2048 2500 2 3000 4000 10 11 8 9 12 13.
  const struct {
    const char* name;
    prom::ValueType type;
    double value;
  } want[] = {
      {"node_disk_reads_completed_total", prom::ValueType::kCounter, 250},
      {"node_disk_reads_merged_total", prom::ValueType::kCounter, 20},
      {"node_disk_read_bytes_total", prom::ValueType::kCounter, 512000},
      {"node_disk_read_time_seconds_total", prom::ValueType::kCounter, 1.5},
      {"node_disk_writes_completed_total", prom::ValueType::kCounter, 400},
      {"node_disk_writes_merged_total", prom::ValueType::kCounter, 30},
      {"node_disk_written_bytes_total", prom::ValueType::kCounter, 2048 * 512},
      {"node_disk_write_time_seconds_total", prom::ValueType::kCounter, 2.5},
      {"node_disk_io_now", prom::ValueType::kGauge, 2},
      {"node_disk_io_time_seconds_total", prom::ValueType::kCounter, 3},
      {"node_disk_io_time_weighted_seconds_total", prom::ValueType::kCounter, 4},
      {"node_disk_discards_completed_total", prom::ValueType::kCounter, 10},
      {"node_disk_discards_merged_total", prom::ValueType::kCounter, 11},
      {"node_disk_discarded_sectors_total", prom::ValueType::kCounter, 8},
      {"node_disk_discard_time_seconds_total", prom::ValueType::kCounter, 9 * 0.001},
      {"node_disk_flush_requests_total", prom::ValueType::kCounter, 12},
      {"node_disk_flush_requests_time_seconds_total", prom::ValueType::kCounter, 13 * 0.001},
  };
  // Sector fields are multiplied by 512 (1000 sectors give 512000 bytes) and millisecond fields by
  // 0.001 (1500 gives 1.5 s). discarded_sectors stays a plain sector count.
  const std::vector<Sample> sda = OfDevice(samples, "sda");
  for (const auto& w : want) {
    EXPECT_EQ(test::Value(sda, w.name), w.value) << w.name;
    const std::vector<Sample> f = test::Family(sda, w.name);
    // The type is compared only when the family holds exactly one sample, so f[0] is always in
    // range.
    if (f.size() == 1) {
      EXPECT_EQ(f[0].type, w.type) << w.name;
    }
  }
  // The 18-field line stops before the flush counters; the 14-field one before discards.
  EXPECT_EQ(test::Value(samples, "node_disk_discard_time_seconds_total", {{"device", "sdb"}}),
            0.002);
  // sdb's 18 items end with discard time (scaled from milliseconds like sda's), so no flush family
  // follows.
  EXPECT_TRUE(test::Family(OfDevice(samples, "sdb"), "node_disk_flush_requests_total").empty());
  // nvme0n1's 14 items end with the weighted I/O time, held in milliseconds and reported as 0.021
  // s.
  EXPECT_EQ(
      test::Value(samples, "node_disk_io_time_weighted_seconds_total", {{"device", "nvme0n1"}}),
      0.021);
  EXPECT_TRUE(
      test::Family(OfDevice(samples, "nvme0n1"), "node_disk_discards_completed_total").empty());
  // sr0's 17 items reach discarded sectors, here zero, but stop before discard time.
  EXPECT_EQ(test::Value(samples, "node_disk_discarded_sectors_total", {{"device", "sr0"}}), 0);
  EXPECT_TRUE(
      test::Family(OfDevice(samples, "sr0"), "node_disk_discard_time_seconds_total").empty());
}

TEST_F(FixtureHostTest, InformationLabels) {
  const DiskStatsCollector c = Host();
  const std::vector<Sample> samples = test::Collect(c);
  using Labels = std::map<std::string, std::string>;
  // Returns a copy of the labels, or an empty map when the info sample is missing, so the []
  // lookups below yield an empty string instead of failing.
  const auto info = [&](const std::string& device) {
    const std::vector<Sample> f = test::Family(OfDevice(samples, device), "node_disk_info");
    EXPECT_EQ(f.size(), 1u) << device;
    return f.empty() ? Labels{} : f[0].labels;
  };
  // Each device carries all nine labels; whatever udev lacks appears as an empty value rather than
  // being left out, as sdb and nvme0n1 show.
  EXPECT_EQ(info("sda"), (Labels{{"device", "sda"},
                                 {"major", "8"},
                                 {"minor", "0"},
                                 {"path", "pci-0000:00:1f.2-ata-1"},
                                 {"wwn", "0x5000c500a1b2c3d4"},
                                 {"model", "A=B"},
                                 {"serial", "S1"},
                                 {"revision", "CC43"},
                                 {"rotational", "1"}}));
  // An empty SCSI_IDENT_SERIAL falls back to ID_SERIAL_SHORT. The queue set lacks io_timeout
  // (as on kernels without it), yet the disk's own rotational file says 1.
  EXPECT_EQ(info("sdb"), (Labels{{"device", "sdb"},
                                 {"major", "8"},
                                 {"minor", "16"},
                                 {"path", ""},
                                 {"wwn", ""},
                                 {"model", "Other Disk"},
                                 {"serial", "XYZ"},
                                 {"revision", ""},
                                 {"rotational", "1"}}));
  // No udev file: empty udev labels.
  EXPECT_EQ(info("nvme0n1"), (Labels{{"device", "nvme0n1"},
                                     {"major", "259"},
                                     {"minor", "0"},
                                     {"path", ""},
                                     {"wwn", ""},
                                     {"model", ""},
                                     {"serial", ""},
                                     {"revision", ""},
                                     {"rotational", "0"}}));
  // With no queue directory, rotational falls back to 0, while the serial still comes from udev.
  EXPECT_EQ(info("mmcblk0p1")["rotational"], "0");
  EXPECT_EQ(info("mmcblk0p1")["serial"], "0x1234abcd");
  // A member of the set does not parse; rotational still comes from its own file.
  EXPECT_EQ(info("dm-0")["rotational"], "1");
  // The invalid byte is kept as is in the collected label; only the scrape output repairs it, as
  // ScrapePassesTheGatherChecks expects.
  EXPECT_EQ(info("dm-0")["model"], "caf\xc3\xa9 \xff");

  // Only mmcblk0p1 and dm-0 get filesystem info; dm-0's type is checked at the end.
  EXPECT_EQ(test::Family(samples, "node_disk_filesystem_info").size(), 2u);
  EXPECT_EQ(test::Family(OfDevice(samples, "mmcblk0p1"), "node_disk_filesystem_info")[0].labels,
            (Labels{{"device", "mmcblk0p1"},
                    {"type", "vfat"},
                    {"usage", "filesystem"},
                    {"uuid", "1A2B-3C4D"},
                    {"version", "FAT32"}}));
  // Exactly one device mapper sample, for dm-0, with value 1 and lv_layer present though empty.
  const std::vector<Sample> dm = test::Family(samples, "node_disk_device_mapper_info");
  ASSERT_EQ(dm.size(), 1u);
  EXPECT_EQ(dm[0].labels, (Labels{{"device", "dm-0"},
                                  {"name", "vg0-root"},
                                  {"uuid", "LVM-abcdef"},
                                  {"vg_name", "vg0"},
                                  {"lv_name", "root"},
                                  {"lv_layer", ""}}));
  EXPECT_EQ(dm[0].value, 1);
  EXPECT_EQ(test::Family(OfDevice(samples, "dm-0"), "node_disk_filesystem_info")[0].labels["type"],
            "ext4");
}

TEST_F(FixtureHostTest, ATAFamilies) {
  const DiskStatsCollector c = Host();
  const std::vector<Sample> samples = test::Collect(c);
  // sda has all three ATA values: a write cache of 1, an enabled flag of 0 and 7200 rpm.
  EXPECT_EQ(test::Value(samples, "node_disk_ata_write_cache", {{"device", "sda"}}), 1);
  EXPECT_EQ(test::Value(samples, "node_disk_ata_write_cache_enabled", {{"device", "sda"}}), 0);
  EXPECT_EQ(test::Value(samples, "node_disk_ata_rotation_rate_rpm", {{"device", "sda"}}), 7200);
  // sdb: write cache absent, rotation rate "abc"; mmcblk0p1 has an empty ID_ATA.
  EXPECT_EQ(test::Value(samples, "node_disk_ata_write_cache_enabled", {{"device", "sdb"}}), 1);
  // Three samples from sda plus sdb's enabled flag. sdb's failed rate parse and absent cache
  // attribute add none, and neither does mmcblk0p1's empty ID_ATA.
  EXPECT_EQ(CountPrefix(samples, "node_disk_ata_"), 4u);
  // The failed rate parse is logged at error level, the missing attribute only at debug.
  EXPECT_EQ(log_.Matching("Failed to parse ATA value"),
            std::vector<std::string>{
                "ERROR Failed to parse ATA value err=\"parsing \\\"abc\\\": invalid syntax\""});
  EXPECT_EQ(log_.Matching("Udev attribute does not exist"),
            std::vector<std::string>{"DEBUG Udev attribute does not exist "
                                     "attribute=ID_ATA_WRITE_CACHE"});
}

TEST_F(FixtureHostTest, LogLines) {
  const DiskStatsCollector c = Host();
  (void)test::Collect(c);
  const std::string udev = test::TestData("diskstats/host/udev");
  // Only dm-0's read_ahead_kb fails to parse, and the message carries the full path of that file.
  const std::string q = sys_.path() + "/block/dm-0/queue/read_ahead_kb";
  // Nothing for sdb's missing member nor for the partition without queue directory.
  EXPECT_EQ(log_.Matching("queue"),
            std::vector<std::string>{"DEBUG Failed to get block device queue stats device=dm-0 "
                                     "err=\"" +
                                     q + ": parsing \\\"lots\\\": invalid syntax\""});
  // udev files are named b<major>:<minor>; 259:0 and 11:0 are nvme0n1 and sr0, the two devices
  // without one. The missing files are logged but do not drop either device.
  EXPECT_EQ(log_.Matching("udev info"),
            (std::vector<std::string>{"DEBUG Failed to parse udev info err=\"open " + udev +
                                          "/b259:0: no such file or directory\"",
                                      "DEBUG Failed to parse udev info err=\"open " + udev +
                                          "/b11:0: no such file or directory\""}));
  EXPECT_TRUE(log_.Matching("Error updating").empty());
  EXPECT_EQ(log_.lines().size(), 5u);  // the two udev lines, the queue line and two ATA lines
}

// A statistic that is not a number fails the scrape of every device.
TEST_F(FixtureHostTest, NonNumericStatistic) {
  // The nonnumeric tree has a diskstats value that does not parse. The whole read fails, so no
  // device gets info or statistics, and one line names the bad value.
  const DiskStatsCollector c = Host("nonnumeric");
  EXPECT_TRUE(test::Collect(c).empty());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "DEBUG Error updating disk stats error=\"couldn't get diskstats: "
                              "parsing \\\"x700\\\": invalid syntax\""});
}

TEST_F(FixtureHostTest, ScrapePassesTheGatherChecks) {
  const DiskStatsCollector c = Host();
  const std::string text = test::Scrape(c);
  // The HELP text is matched word for word, the same text Describe sends.
  EXPECT_NE(text.find("# HELP node_disk_flush_requests_total The total number of flush requests "
                      "completed successfully\n"),
            std::string::npos)
      << text;
  // The model of dm-0 is not valid UTF-8: repaired, and the device is still reported.
  EXPECT_NE(text.find("model=\"caf\xc3\xa9 \xef\xbf\xbd\""), std::string::npos) << text;
  // 512000 is sda's 1000 read sectors at 512 bytes each.
  EXPECT_NE(text.find("node_disk_read_bytes_total{device=\"sda\"} 512000\n"), std::string::npos);
}

TEST_F(FixtureHostTest, ConcurrentScrapesAgree) {
  const DiskStatsCollector c = Host();
  const std::string want = test::Scrape(c);
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::string& out : got) {
    threads.emplace_back([&c, &out, &want] {
      // The loop stops at the first scrape that differs, leaving that text in out, or after 20
      // matching ones. Each thread writes only its own string.
      for (int i = 0; i < 20 && (out.empty() || out == want); ++i) out = test::Scrape(c);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& out : got) EXPECT_EQ(out, want);
}

TEST(DiskStatsCollectorTest, UnusableRoots) {
  const std::string proc = test::TestData("diskstats/host/proc");
  const std::string file = proc + "/diskstats";
  // Two ways the open fails: a proc root that does not exist, and a sys root that is the diskstats
  // file itself, a regular file rejected as not a directory.
  const struct {
    std::string proc, sys, error;
  } cases[] = {
      {"/nonexistent/proc", "/sys",
       "could not read \\\"/nonexistent/proc\\\": stat /nonexistent/proc: no such file or "
       "directory"},
      {proc, file, "mount point \\\"" + file + "\\\" is not a directory"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps each case's two lines apart from the other's.
    const test::LogCapture log;
    const DiskStatsCollector collector(c.proc, c.sys, "/nonexistent/udev");
    EXPECT_TRUE(test::Collect(collector).empty());
    // Two lines per case: the open failure, then the update error saying the block device
    // filesystem is not available.
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "DEBUG Failed to open blockdevice FS error=\"" + c.error + "\"",
            "DEBUG Error updating disk stats error=\"blockdevice filesystem not available\""}));
  }
  // The source opens, but /proc/diskstats is missing.
  const test::LogCapture log;
  // "/" opens as a proc root but holds no diskstats. The path gains a second slash, as the
  // expected message shows, and only the update error is logged.
  const DiskStatsCollector collector("/", "/sys", "/nonexistent/udev");
  EXPECT_TRUE(test::Collect(collector).empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "DEBUG Error updating disk stats error=\"couldn't get diskstats: "
                             "open //diskstats: no such file or directory\""});
}

// Records each Desc as name{labels} help, with the label names joined by commas in their declared
// order.
class DescRecorder final : public prom::DescChannel {
 public:
  void Send(const prom::Desc& d) override {
    std::string labels;
    for (const std::string& l : d.label_names()) labels += (labels.empty() ? "" : ",") + l;
    out.push_back(d.fq_name() + "{" + labels + "} " + d.help());
  }
  std::vector<std::string> out;
};

// Fixes the order in which Describe sends the descriptions, each family's label names in order and
// the exact help texts, from node_disk_info through the ATA families.
TEST(DiskStatsCollectorTest, Describe) {
  const DiskStatsCollector c("/proc", "/sys", "/run/udev/data");
  DescRecorder r;
  c.Describe(r);
  EXPECT_EQ(
      r.out,
      (std::vector<std::string>{
          "node_disk_info{device,major,minor,path,wwn,model,serial,revision,rotational} Info of "
          "/sys/block/<block_device>.",
          "node_disk_reads_completed_total{device} The total number of reads completed "
          "successfully.",
          "node_disk_reads_merged_total{device} The total number of reads merged.",
          "node_disk_read_bytes_total{device} The total number of bytes read successfully.",
          "node_disk_read_time_seconds_total{device} The total number of seconds spent by all "
          "reads.",
          "node_disk_writes_completed_total{device} The total number of writes completed "
          "successfully.",
          "node_disk_writes_merged_total{device} The number of writes merged.",
          "node_disk_written_bytes_total{device} The total number of bytes written successfully.",
          "node_disk_write_time_seconds_total{device} This is the total number of seconds spent by "
          "all writes.",
          "node_disk_io_now{device} The number of I/Os currently in progress.",
          "node_disk_io_time_seconds_total{device} Total seconds spent doing I/Os.",
          "node_disk_io_time_weighted_seconds_total{device} The weighted # of seconds spent doing "
          "I/Os.",
          "node_disk_discards_completed_total{device} The total number of discards completed "
          "successfully.",
          "node_disk_discards_merged_total{device} The total number of discards merged.",
          "node_disk_discarded_sectors_total{device} The total number of sectors discarded "
          "successfully.",
          "node_disk_discard_time_seconds_total{device} This is the total number of seconds spent "
          "by "
          "all discards.",
          "node_disk_flush_requests_total{device} The total number of flush requests completed "
          "successfully",
          "node_disk_flush_requests_time_seconds_total{device} This is the total number of seconds "
          "spent by all flush requests.",
          "node_disk_filesystem_info{device,type,usage,uuid,version} Info about disk filesystem.",
          "node_disk_device_mapper_info{device,name,uuid,vg_name,lv_name,lv_layer} Info about disk "
          "device mapper.",
          "node_disk_ata_write_cache{device} ATA disk has a write cache.",
          "node_disk_ata_write_cache_enabled{device} ATA disk has its write cache enabled.",
          "node_disk_ata_rotation_rate_rpm{device} ATA disk rotation rate in RPMs (0 for SSDs).",
      }));
}

// /proc/diskstats as this test reads it: device -> items of its line.
std::map<std::string, std::vector<std::string>> ReadHostDiskstats() {
  std::map<std::string, std::vector<std::string>> out;
  std::ifstream f("/proc/diskstats");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<std::string> items;
    for (std::string item; in >> item;) items.push_back(item);
    // Lines shorter than 14 items are dropped, the same cutoff the fixture's md127 shows. items[2]
    // is the device name, and a repeated name keeps its last line.
    if (items.size() >= 14) out[items[2]] = items;
  }
  return out;
}

// This host: every device of /proc/diskstats that passes the filter is reported, with the
// values the file held (counters may move forward between the reads around the scrape).
TEST(DiskStatsCollectorTest, RealHost) {
  // The two reads bracket the collection, so every counter the collector reports must lie between
  // them.
  const auto before = ReadHostDiskstats();
  const std::vector<Sample> samples = test::Collect(*NewDiskStatsCollector());
  const auto after = ReadHostDiskstats();
  // Needs a host with a readable /proc/diskstats; with nothing read the test stops here.
  ASSERT_FALSE(before.empty());

  // PartialMatch looks for the exclusion pattern anywhere in the name unless the pattern anchors
  // itself. Devices missing from the second read are not required in the result.
  const re2::RE2 filter{std::string(kDiskStatsDeviceExclude)};
  std::set<std::string> want;
  for (const auto& [device, items] : before) {
    if (!re2::RE2::PartialMatch(device, filter) && after.count(device)) want.insert(device);
  }
  EXPECT_EQ(Reported(samples), want);

  const char* const names[] = {"reads_completed_total",
                               "reads_merged_total",
                               "read_bytes_total",
                               "read_time_seconds_total",
                               "writes_completed_total",
                               "writes_merged_total",
                               "written_bytes_total",
                               "write_time_seconds_total",
                               "io_now",
                               "io_time_seconds_total",
                               "io_time_weighted_seconds_total",
                               "discards_completed_total",
                               "discards_merged_total",
                               "discarded_sectors_total",
                               "discard_time_seconds_total",
                               "flush_requests_total",
                               "flush_requests_time_seconds_total"};
  // Parallel to names: 512 for sector fields, 0.001 for millisecond fields and 1 for plain counts.
  const double factor[] = {1,     1,     512, 0.001, 1, 1,     512, 0.001, 1,
                           0.001, 0.001, 1,   1,     1, 0.001, 1,   0.001};
  for (const std::string& device : want) {
    SCOPED_TRACE(device);
    const auto& lo = before.at(device);
    const auto& hi = after.at(device);
    const std::vector<Sample> dev = OfDevice(samples, device);
    const std::vector<Sample> info = test::Family(dev, "node_disk_info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].labels.at("major"), lo[0]);
    EXPECT_EQ(info[0].labels.at("minor"), lo[1]);
    // If the file is missing, the read fails and rotational keeps 0, the value the collector
    // reports for a device without a queue directory.
    std::ifstream rot("/sys/block/" + device + "/queue/rotational");
    std::string rotational = "0";
    rot >> rotational;
    EXPECT_EQ(info[0].labels.at("rotational"), rotational);
    for (size_t i = 0; i < 17; ++i) {
      const std::string name = std::string("node_disk_") + names[i];
      const std::vector<Sample> f = test::Family(dev, name);
      // Statistic i is item i + 3. A 14-item line stops at i = 10, so its discard and flush
      // families must be absent.
      if (i + 3 >= lo.size()) {
        EXPECT_TRUE(f.empty()) << name;
        continue;
      }
      ASSERT_EQ(f.size(), 1u) << name;
      const double a = std::stod(lo[i + 3]) * factor[i];
      const double b = std::stod(hi[i + 3]) * factor[i];
      // Index 8 is io_now, the only gauge, so it has no bounds to keep.
      if (i == 8) {
        EXPECT_GE(f[0].value, 0) << name;  // a gauge: may go either way
      } else {
        // Counters only grow, so the scraped value must fall between the value before and the
        // value after, both scaled by the same factor.
        EXPECT_GE(f[0].value, a) << name;
        EXPECT_LE(f[0].value, b) << name;
      }
    }
  }
}

}  // namespace
}  // namespace metrics
