/*
 * Tests XFSCollector against a fixture sysfs tree and against small trees written per test,
 * checking the 39 counter families per device, their order, values and help texts, and the text a
 * gather produces. SysTree writes a stats file at fs/xfs/<device>/stats/stats under a temporary
 * root, which is passed as both roots of the collector. The failure tests capture the log and
 * check that each failure gives no samples at all, together with the exact debug lines. Lines the
 * table does not know are tolerated, and the last test covers wide values on them.
 */
#include "metrics/xfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/collect.h"
#include "support/temp_dir.h"
#include "support/testdata.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;

// The values the fixture's sda1 gives each family (every value distinct in the file).
const std::vector<std::pair<std::string, double>> kSda1 = {
    {"extent_allocation_extents_allocated_total", 101},
    {"extent_allocation_blocks_allocated_total", 102},
    {"extent_allocation_extents_freed_total", 103},
    {"extent_allocation_blocks_freed_total", 104},
    {"allocation_btree_lookups_total", 201},
    {"allocation_btree_compares_total", 202},
    {"allocation_btree_records_inserted_total", 203},
    {"allocation_btree_records_deleted_total", 204},
    {"block_mapping_reads_total", 301},
    {"block_mapping_writes_total", 302},
    {"block_mapping_unmaps_total", 303},
    {"block_mapping_extent_list_insertions_total", 304},
    {"block_mapping_extent_list_deletions_total", 305},
    {"block_mapping_extent_list_lookups_total", 306},
    {"block_mapping_extent_list_compares_total", 4294967295},  // largest 32-bit value
    {"block_map_btree_lookups_total", 401},
    {"block_map_btree_compares_total", 402},
    {"block_map_btree_records_inserted_total", 403},
    {"block_map_btree_records_deleted_total", 404},
    {"directory_operation_lookup_total", 501},
    {"directory_operation_create_total", 502},
    {"directory_operation_remove_total", 503},
    {"directory_operation_getdents_total", 504},
    {"inode_operation_attempts_total", 701},
    {"inode_operation_found_total", 702},
    {"inode_operation_recycled_total", 703},
    {"inode_operation_missed_total", 704},
    {"inode_operation_duplicates_total", 705},
    {"inode_operation_reclaims_total", 706},
    {"inode_operation_attribute_changes_total", 707},
    {"read_calls_total", 1102},  // rw: writes first, reads second
    {"write_calls_total", 1101},
    {"vnode_active_total", 1401},
    {"vnode_allocate_total", 1402},
    {"vnode_get_total", 1403},
    {"vnode_hold_total", 1404},
    {"vnode_release_total", 1405},
    {"vnode_reclaim_total", 1406},
    {"vnode_remove_total", 1407},  // the eighth value is not exported
};

// A sysfs tree of XFS devices, removed when the test ends.
class SysTree {
 public:
  const std::string& root() const { return dir_.path(); }
  // The path shape matters: only files at fs/xfs/<device>/stats/stats count as a device, as the
  // tree-wide stats file in NoFilesystemNoSampleNoLog shows.
  void Add(const std::string& device, const std::string& text) const {
    dir_.Write("fs/xfs/" + device + "/stats/stats", text);
  }

 private:
  test::TempDir dir_;
};

// The fixture has two devices, so 2 × 39 = 78 samples, one device's 39 and then the other's.
TEST(XFSCollectorTest, ThirtyNineCountersPerDevice) {
  test::LogCapture log;
  const XFSCollector c("/proc", test::TestData("xfs/sys"));
  const std::vector<test::Sample> samples = test::Collect(c);
  ASSERT_EQ(samples.size(), 78u);
  for (size_t i = 0; i < samples.size(); ++i) {
    const test::Sample& s = samples[i];
    // dm-0 first: lexical order of the paths.
    EXPECT_EQ(s.labels, (std::map<std::string, std::string>{{"device", i < 39 ? "dm-0" : "sda1"}}));
    EXPECT_EQ(s.type, prom::ValueType::kCounter) << s.name;
    // Both devices emit families in kSda1's order, so i % 39 names the family whichever device the
    // sample belongs to.
    EXPECT_EQ(s.name, "node_xfs_" + kSda1[i % 39].first);
    EXPECT_FALSE(s.help.empty()) << s.name;
    // Only sda1's values are compared to the table; dm-0 is checked by a few values below.
    if (i >= 39) {
      EXPECT_EQ(s.value, kSda1[i - 39].second) << s.name;
    }
  }
  // dm-0 has no ig line and a vnodes line of seven values.
  for (const char* name : {"inode_operation_attempts_total", "inode_operation_found_total",
                           "inode_operation_recycled_total", "inode_operation_missed_total",
                           "inode_operation_duplicates_total", "inode_operation_reclaims_total",
                           "inode_operation_attribute_changes_total"}) {
    // A line that is absent from the file yields zero for each of its families rather than
    // dropping them.
    EXPECT_EQ(test::Value(samples, std::string("node_xfs_") + name, {{"device", "dm-0"}}), 0);
  }
  // The seventh vnodes value is the last exported family, so a seven-value line still fills every
  // vnode family.
  EXPECT_EQ(test::Value(samples, "node_xfs_vnode_remove_total", {{"device", "dm-0"}}), 147);
  // rw lists write calls before read calls, so dm-0's "rw 10 20" gives writes 10 and reads 20.
  EXPECT_EQ(test::Value(samples, "node_xfs_write_calls_total", {{"device", "dm-0"}}), 10);
  EXPECT_EQ(test::Value(samples, "node_xfs_read_calls_total", {{"device", "dm-0"}}), 20);
  // Index 21 is dm-0's 22nd family: 4 extent, 4 abt, 7 blk_map, 4 bmbt, then dir lookup, create,
  // remove.
  EXPECT_EQ(samples[21].help,
            "Number of times an existing directory entry was removed for a filesystem.");
  // Index 32 follows the 7 ig and 2 rw families: vnode_active_total.
  EXPECT_EQ(samples[32].help, "Number of vnodes not on free lists for a filesystem.");
  // A successful gather logs nothing.
  EXPECT_TRUE(log.lines().empty());

  // Every family passes the gather's checks (names, one help text per family).
  const std::string text = test::Scrape(c);
  // Samples of one family appear together under a single TYPE line, dm-0 before sda1.
  EXPECT_NE(text.find("# TYPE node_xfs_vnode_active_total counter\n"
                      "node_xfs_vnode_active_total{device=\"dm-0\"} 141\n"
                      "node_xfs_vnode_active_total{device=\"sda1\"} 1401\n"),
            std::string::npos)
      << text;
}

// One bad file suppresses every device's samples.
TEST(XFSCollectorTest, AFailingFileSuppressesEveryDevice) {
  // Two valid lines; each case appends one bad line to this, so the appended line is the only
  // thing that can fail.
  const std::string good = "rw 1 2\nvnodes 1 2 3 4 5 6 7\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"trans 1 2\n", "invalid number of values for XFS transaction stats: got 2, want 3"},
      {"vnodes 1 2 3 4 5 6\n", "invalid number of values for XFS vnode stats: got 6, want 7 or 8"},
      {"blk_map 1 2 3 4 5 6 4294967296\n", "parsing \\\"4294967296\\\": value out of range"},
      {"future_line 1 two\n", "parsing \\\"two\\\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SysTree sys;
    sys.Add("sda", good);
    // sda stays valid, yet the test expects nothing from it either: one bad device fails the whole
    // gather.
    sys.Add("sdb", good + c.text);
    test::LogCapture log;
    const XFSCollector collector(sys.root(), sys.root());
    EXPECT_TRUE(test::Collect(collector).empty()) << c.text;
    // The error's own quotes arrive escaped inside the quoted error field of the log line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG Failed to retrieve XFS stats error=\"" +
                                                    c.error + "\""});
  }
}

// Unlike the "future_line 1 two" case, an unknown line made only of numbers does not fail.
TEST(XFSCollectorTest, WideAndUnknownLines) {
  SysTree sys;
  // defer_relog is a 64-bit counter in the kernel: past 32 bits it must not cost the samples.
  sys.Add("sda",
          "xpc 4294967296 18446744073709551615 0\nfuture_line 1 2 3\nrw 4294967295 0\n"
          "defer_relog 4294967296\n");
  const XFSCollector c(sys.root(), sys.root());
  const std::vector<test::Sample> samples = test::Collect(c);
  ASSERT_EQ(samples.size(), 39u);
  // The rw line's first value, the largest 32-bit number, lands in write_calls_total unchanged.
  EXPECT_EQ(test::Value(samples, "node_xfs_write_calls_total"), 4294967295.0);
}

TEST(XFSCollectorTest, NoFilesystemNoSampleNoLog) {
  SysTree sys;
  test::LogCapture log;
  const XFSCollector c(sys.root(), sys.root());
  EXPECT_TRUE(test::Collect(c).empty());
  // A stats file directly under fs/xfs, outside any device directory, yields no sample and no log
  // line.
  fs::create_directories(sys.root() + "/fs/xfs/stats");
  std::ofstream(sys.root() + "/fs/xfs/stats/stats") << "rw 1 2\n";
  EXPECT_TRUE(test::Collect(c).empty());
  EXPECT_TRUE(log.lines().empty());
}

// The first argument is the proc root and the second the sys root; a failure of either one logs
// two debug lines and yields no samples.
TEST(XFSCollectorTest, RootThatCannotBeOpened) {
  test::LogCapture log;
  const XFSCollector c("/nonexistent/proc", test::TestData("xfs/sys"));
  EXPECT_TRUE(test::Collect(c).empty());
  const XFSCollector d("/proc", "/proc/self/status");
  EXPECT_TRUE(test::Collect(d).empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "DEBUG Failed to open XFS filesystem error=\"could not read "
                "\\\"/nonexistent/proc\\\": stat /nonexistent/proc: no such file or directory\"",
                "DEBUG XFS filesystem not available",
                "DEBUG Failed to open XFS filesystem error=\"mount point "
                "\\\"/proc/self/status\\\" is not a directory\"",
                "DEBUG XFS filesystem not available"}));
}

}  // namespace
}  // namespace metrics
