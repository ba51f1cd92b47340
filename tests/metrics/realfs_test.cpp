// Real XFS and Btrfs filesystems on loop devices: the collectors scrape the real /sys and
// their samples are checked against the files the kernel wrote. Needs root, loop devices,
// xfsprogs, btrfs-progs and util-linux; skipped otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "metrics/btrfs.h"
#include "metrics/xfs.h"
#include "support/collect.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string Which(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

struct RunResult {
  bool ok = false;
  std::string output;  // standard output, then standard error
};

// Runs a program from the system directories, bounded in time.
RunResult RunTool(std::vector<std::string> argv, seconds timeout = seconds(120)) {
  RunResult r;
  const std::string path = Which(argv[0]);
  if (path.empty()) {
    r.output = argv[0] + " is not installed";
    return r;
  }
  argv[0] = path;
  test::Process p(argv);
  const std::optional<int> status = p.Wait(timeout);
  r.output = p.Stdout() + p.Stderr();
  if (!status) r.output += "(timed out)";
  r.ok = status == 0;
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r;
}

// The number in a sysfs attribute.
double Number(const std::string& path) {
  std::istringstream in(test::ReadFile(path));
  uint64_t v = 0;
  in >> v;
  return static_cast<double>(v);
}

std::string Trim(std::string s) {
  const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  while (!s.empty() && space(s.front())) s.erase(0, 1);
  return s;
}

// Sparse image files attached to loop devices and the filesystems mounted from them, all in a
// temporary directory; everything is unmounted, detached and removed when the object goes,
// on failure too.
class Scratch {
 public:
  Scratch() = default;
  ~Scratch() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      if (!RunTool({"umount", *it}, seconds(60)).ok) RunTool({"umount", "-l", *it}, seconds(60));
    }
    for (const std::string& dev : loops_) {
      // Drop the kernel's record of a Btrfs member device before the device goes.
      if (btrfs_) RunTool({"btrfs", "device", "scan", "--forget", dev}, seconds(30));
      RunTool({"losetup", "-d", dev}, seconds(30));
    }
    // dir_, a member, goes after this body: once nothing is mounted from it.
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& dir() const { return dir_.path(); }
  void MarkBtrfs() { btrfs_ = true; }

  // A sparse file of size bytes attached to a free loop device: its path, or "" with why.
  std::string Attach(const std::string& name, off_t size, std::string& why) {
    const std::string image = dir_ / name;
    const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, size) != 0) {
      if (fd >= 0) ::close(fd);
      why = "cannot create " + image;
      return "";
    }
    ::close(fd);
    RunResult r = RunTool({"losetup", "--find", "--show", image});
    if (!r.ok) {
      why = "losetup refused: " + r.output;
      return "";
    }
    loops_.push_back(Trim(r.output));
    return loops_.back();
  }

  // Mounts with the given mount arguments at <dir>/<name>: the mount point, or "" with why.
  std::string Mount(std::vector<std::string> args, const std::string& name, std::string& why) {
    const std::string point = dir_ / name;
    fs::create_directory(point);
    args.insert(args.begin(), "mount");
    args.push_back(point);
    RunResult r = RunTool(args);
    if (!r.ok) {
      why = "mount refused: " + r.output;
      return "";
    }
    mounts_.push_back(point);
    return point;
  }

 private:
  test::TempDir dir_;
  std::vector<std::string> loops_;
  std::vector<std::string> mounts_;
  bool btrfs_ = false;
};

// Writes a few files through write(2), one call per chunk, and flushes everything.
void WriteData(const std::string& dir, int writes) {
  fs::create_directory(dir + "/data");
  const std::string chunk(64 * 1024, 'x');
  for (int f = 0; f < 2; ++f) {
    const std::string path = dir + "/data/file" + std::to_string(f);
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (int i = 0; i < writes; ++i) {
      ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  ::sync();
}

// The key of a sample: its name and its labels other than the filesystem's own.
std::string Key(const test::Sample& s, const std::string& own_label) {
  std::string key = s.name;
  for (const auto& [k, v] : s.labels) {
    if (k != own_label) key += " " + k + "=" + v;
  }
  return key;
}

// Checks the samples against two readings of the kernel's files taken before and after the
// scrape: a value read twice alike must be matched exactly, a value that moved must lie
// between its two readings.
void ExpectMatches(const std::map<std::string, double>& scraped,
                   const std::map<std::string, double>& before,
                   const std::map<std::string, double>& after) {
  std::set<std::string> keys;
  for (const auto& [k, v] : scraped) keys.insert(k);
  std::set<std::string> want;
  for (const auto& [k, v] : before) want.insert(k);
  EXPECT_EQ(keys, want);
  for (const auto& [k, v] : scraped) {
    if (!before.contains(k) || !after.contains(k)) continue;
    const double lo = std::min(before.at(k), after.at(k));
    const double hi = std::max(before.at(k), after.at(k));
    EXPECT_TRUE(v >= lo && v <= hi) << k << " = " << v << ", sysfs " << lo << " .. " << hi;
  }
}

// Scrapes until a scrape falls between two equal readings (the files are quiet), at most a
// few times; the last attempt is checked in any case.
template <typename Read, typename Scrape>
void ScrapeAndCompare(Read read, Scrape scrape) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::map<std::string, double> before = read();
    const std::map<std::string, double> scraped = scrape();
    const std::map<std::string, double> after = read();
    if (before == after || attempt == 4) {
      ExpectMatches(scraped, before, after);
      return;
    }
  }
}

#define SKIP_UNLESS(cond, why) \
  if (!(cond)) GTEST_SKIP() << (why)

TEST(RealFilesystemTest, XFSOnALoopDevice) {
  SKIP_UNLESS(::geteuid() == 0, "real XFS test skipped: needs root to attach loop devices");
  for (const char* tool : {"losetup", "mkfs.xfs", "mount", "umount"}) {
    SKIP_UNLESS(!Which(tool).empty(), std::string("real XFS test skipped: no ") + tool);
  }
  Scratch scratch;
  ASSERT_FALSE(scratch.dir().empty());
  std::string why;
  const std::string dev = scratch.Attach("xfs.img", 300 << 20, why);
  SKIP_UNLESS(!dev.empty(), "real XFS test skipped: " + why);
  const RunResult mkfs = RunTool({"mkfs.xfs", "-q", "-f", dev});
  SKIP_UNLESS(mkfs.ok, "real XFS test skipped: mkfs.xfs refused: " + mkfs.output);
  const std::string mnt = scratch.Mount({"-t", "xfs", dev}, "xfs", why);
  SKIP_UNLESS(!mnt.empty(), "real XFS test skipped: " + why);
  ASSERT_NO_FATAL_FAILURE(WriteData(mnt, 8));

  const std::string device = fs::path(dev).filename();
  const std::string stats = "/sys/fs/xfs/" + device + "/stats/stats";
  ASSERT_TRUE(fs::exists(stats)) << stats;

  // Each family and where the kernel writes its value.
  const std::vector<std::tuple<std::string, std::string, int>> families = {
      {"extent_allocation_extents_allocated_total", "extent_alloc", 1},
      {"extent_allocation_blocks_allocated_total", "extent_alloc", 2},
      {"extent_allocation_extents_freed_total", "extent_alloc", 3},
      {"extent_allocation_blocks_freed_total", "extent_alloc", 4},
      {"allocation_btree_lookups_total", "abt", 1},
      {"allocation_btree_compares_total", "abt", 2},
      {"allocation_btree_records_inserted_total", "abt", 3},
      {"allocation_btree_records_deleted_total", "abt", 4},
      {"block_mapping_reads_total", "blk_map", 1},
      {"block_mapping_writes_total", "blk_map", 2},
      {"block_mapping_unmaps_total", "blk_map", 3},
      {"block_mapping_extent_list_insertions_total", "blk_map", 4},
      {"block_mapping_extent_list_deletions_total", "blk_map", 5},
      {"block_mapping_extent_list_lookups_total", "blk_map", 6},
      {"block_mapping_extent_list_compares_total", "blk_map", 7},
      {"block_map_btree_lookups_total", "bmbt", 1},
      {"block_map_btree_compares_total", "bmbt", 2},
      {"block_map_btree_records_inserted_total", "bmbt", 3},
      {"block_map_btree_records_deleted_total", "bmbt", 4},
      {"directory_operation_lookup_total", "dir", 1},
      {"directory_operation_create_total", "dir", 2},
      {"directory_operation_remove_total", "dir", 3},
      {"directory_operation_getdents_total", "dir", 4},
      {"inode_operation_attempts_total", "ig", 1},
      {"inode_operation_found_total", "ig", 2},
      {"inode_operation_recycled_total", "ig", 3},
      {"inode_operation_missed_total", "ig", 4},
      {"inode_operation_duplicates_total", "ig", 5},
      {"inode_operation_reclaims_total", "ig", 6},
      {"inode_operation_attribute_changes_total", "ig", 7},
      {"read_calls_total", "rw", 2},
      {"write_calls_total", "rw", 1},
      {"vnode_active_total", "vnodes", 1},
      {"vnode_allocate_total", "vnodes", 2},
      {"vnode_get_total", "vnodes", 3},
      {"vnode_hold_total", "vnodes", 4},
      {"vnode_release_total", "vnodes", 5},
      {"vnode_reclaim_total", "vnodes", 6},
      {"vnode_remove_total", "vnodes", 7},
  };
  const auto read = [&] {
    std::map<std::string, std::vector<double>> lines;
    std::istringstream in(test::ReadFile(stats));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string keyword;
      fields >> keyword;
      double v;
      while (fields >> v) lines[keyword].push_back(v);
    }
    std::map<std::string, double> out;
    for (const auto& [name, keyword, pos] : families) {
      const std::vector<double>& values = lines[keyword];
      out["node_xfs_" + name] = static_cast<size_t>(pos) <= values.size() ? values[pos - 1] : 0;
    }
    return out;
  };
  const XFSCollector collector;  // the real /proc and /sys
  const auto scrape = [&] {
    std::map<std::string, double> out;
    for (const test::Sample& s : test::Collect(collector)) {
      if (s.labels.at("device") != device) continue;
      EXPECT_EQ(s.type, prom::ValueType::kCounter) << s.name;
      EXPECT_FALSE(out.contains(Key(s, "device"))) << s.name;
      out[Key(s, "device")] = s.value;
    }
    EXPECT_EQ(out.size(), 39u);
    return out;
  };
  ScrapeAndCompare(read, scrape);

  // The kernel counts write calls first on the rw line: sixteen writes and no read.
  const std::vector<test::Sample> samples = test::Collect(collector);
  EXPECT_GE(test::Value(samples, "node_xfs_write_calls_total", {{"device", device}}), 16);
  EXPECT_LT(test::Value(samples, "node_xfs_read_calls_total", {{"device", device}}), 16);
  const std::string text = test::Scrape(collector);
  EXPECT_NE(text.find("node_xfs_vnode_remove_total{device=\"" + device + "\"}"), std::string::npos)
      << text;
}

TEST(RealFilesystemTest, BtrfsRaid5OnThreeLoopDevices) {
  SKIP_UNLESS(::geteuid() == 0, "real Btrfs test skipped: needs root to attach loop devices");
  for (const char* tool : {"losetup", "mkfs.btrfs", "mount", "umount"}) {
    SKIP_UNLESS(!Which(tool).empty(), std::string("real Btrfs test skipped: no ") + tool);
  }
  Scratch scratch;
  ASSERT_FALSE(scratch.dir().empty());
  scratch.MarkBtrfs();
  std::string why;
  std::vector<std::string> devs;
  for (int i = 0; i < 3; ++i) {
    devs.push_back(scratch.Attach("btrfs" + std::to_string(i) + ".img", 256 << 20, why));
    SKIP_UNLESS(!devs.back().empty(), "real Btrfs test skipped: " + why);
  }
  const std::string uuid = Trim(test::ReadFile("/proc/sys/kernel/random/uuid"));
  ASSERT_EQ(uuid.size(), 36u);
  const std::string label = "tessellor test";
  const RunResult mkfs = RunTool({"mkfs.btrfs", "-q", "-f", "-L", label, "-U", uuid, "-d", "raid5",
                                  "-m", "raid1", devs[0], devs[1], devs[2]});
  SKIP_UNLESS(mkfs.ok, "real Btrfs test skipped: mkfs.btrfs refused: " + mkfs.output);
  const std::string mnt =
      scratch.Mount({"-t", "btrfs", "-o",
                     "device=" + devs[0] + ",device=" + devs[1] + ",device=" + devs[2], devs[0]},
                    "btrfs", why);
  SKIP_UNLESS(!mnt.empty(), "real Btrfs test skipped: " + why);
  ASSERT_NO_FATAL_FAILURE(WriteData(mnt, 8));

  const std::string sys = "/sys/fs/btrfs/" + uuid;
  ASSERT_TRUE(fs::is_directory(sys)) << sys;

  // What the kernel wrote, read on its own terms.
  const auto read = [&] {
    std::map<std::string, double> out;
    out["node_btrfs_info label=" + Trim(test::ReadFile(sys + "/label"))] = 1;
    out["node_btrfs_global_rsv_size_bytes"] = Number(sys + "/allocation/global_rsv_size");
    std::map<std::string, double> commit;
    std::istringstream in(test::ReadFile(sys + "/commit_stats"));
    std::string name;
    uint64_t v;
    while (in >> name >> v) commit[name] = static_cast<double>(v);
    out["node_btrfs_commits_total"] = commit["commits"];
    out["node_btrfs_last_commit_seconds"] = commit["last_commit_ms"] / 1000;
    out["node_btrfs_max_commit_seconds"] = commit["max_commit_ms"] / 1000;
    out["node_btrfs_commit_seconds_total"] = commit["total_commit_ms"] / 1000;
    for (const char* type : {"data", "metadata", "system"}) {
      const std::string dir = sys + "/allocation/" + type;
      const std::string t = std::string(" block_group_type=") + type;
      out["node_btrfs_reserved_bytes" + t] = Number(dir + "/bytes_reserved");
      for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        if (!e.is_directory() || e.is_symlink()) continue;
        const std::string mode = e.path().filename();
        const std::string m = t + " mode=" + mode;
        out["node_btrfs_used_bytes" + m] = Number(dir + "/" + mode + "/used_bytes");
        out["node_btrfs_size_bytes" + m] = Number(dir + "/" + mode + "/total_bytes");
        // Three devices: raid5 keeps one device's worth of parity, raid1 two copies.
        out["node_btrfs_allocation_ratio" + m] = mode == "raid5" ? 1.5 : mode == "raid1" ? 2 : -1;
      }
    }
    for (const fs::directory_entry& e : fs::directory_iterator(sys + "/devices")) {
      out["node_btrfs_device_size_bytes device=" + e.path().filename().string()] =
          Number(e.path().string() + "/size") * 512;
    }
    return out;
  };
  const BtrfsCollector collector;  // the real /sys
  const auto scrape = [&] {
    std::map<std::string, double> out;
    for (const test::Sample& s : test::Collect(collector)) {
      if (s.labels.at("uuid") != uuid) continue;
      EXPECT_FALSE(out.contains(Key(s, "uuid"))) << Key(s, "uuid");
      out[Key(s, "uuid")] = s.value;
    }
    return out;
  };
  ScrapeAndCompare(read, scrape);

  // The profiles asked of mkfs, the devices attached and the label given.
  const std::map<std::string, double> scraped = scrape();
  EXPECT_EQ(scraped.at("node_btrfs_info label=" + label), 1);
  EXPECT_EQ(scraped.at("node_btrfs_allocation_ratio block_group_type=data mode=raid5"), 1.5);
  EXPECT_EQ(scraped.at("node_btrfs_allocation_ratio block_group_type=metadata mode=raid1"), 2);
  for (const std::string& dev : devs) {
    EXPECT_EQ(
        scraped.at("node_btrfs_device_size_bytes device=" + fs::path(dev).filename().string()),
        256 << 20);
  }
  EXPECT_GE(scraped.at("node_btrfs_commits_total"), 1);
  const std::string text = test::Scrape(collector);
  EXPECT_EQ(text.find("error(s) occurred"), std::string::npos) << text;
}

}  // namespace
}  // namespace metrics
