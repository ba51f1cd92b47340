/*
 * Tests how XFS statistics text is parsed into per-keyword rows of counters, and how the reader
 * finds per-device stats files under a sys root. ParseXfsStats fills an XfsStats from lines that
 * hold a keyword followed by numbers. XfsStats::Get reads one value by keyword and 1-based
 * position, and gives 0 for an absent line or position. XfsReader::Open checks both roots before
 * anything is read. Stats then matches per-device stats files and parses each one, so one
 * unreadable match fails the whole call.
 */
#include "kstat/xfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/testdata.h"

namespace kstat {
namespace {

namespace fs = std::filesystem;

TEST(XfsStatsTest, ParsesKnownLinesAndSkipsTheRest) {
  XfsStats s;
  // The input packs in each irregularity the parser must tolerate: a blank line, a one-word line,
  // an unknown keyword, a CRLF ending, leading and trailing whitespace with a tab, a short vnodes
  // line and no final line end.
  const utils::Status st = ParseXfsStats(
      "extent_alloc 1 2 3 4\n"
      "\n"
      "lonely\n"                                                 // fewer than two fields: skipped
      "future_line 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"  // unknown: ignored
      "rw 10 20\r\n"
      "  vnodes\t1 2 3 4 5 6 7  \n"  // seven values: the eighth stays 0
      "qm 1 2 3 4 5 6 7 8 9\n"
      "xpc 18446744073709551615 4294967296 0\n"
      "defer_relog 18446744073709551615\n"  // 64 bits in the kernel, like xpc
      "blk_map 1 2 3 4 5 6 4294967295",     // no final line end
      s);
  ASSERT_TRUE(st.ok()) << st.message();
  // Positions start at 1, so the fourth value of extent_alloc 1 2 3 4 is 4.
  EXPECT_EQ(s.Get(XfsStat::kExtentAlloc, 4), 4u);
  EXPECT_EQ(s.Get(XfsStat::kRw, 1), 10u);
  EXPECT_EQ(s.Get(XfsStat::kRw, 2), 20u);
  EXPECT_EQ(s.Get(XfsStat::kVnodes, 7), 7u);
  EXPECT_EQ(s.Get(XfsStat::kVnodes, 8), 0u);
  EXPECT_EQ(s.Get(XfsStat::kQm, 9), 9u);
  // xpc keeps full 64-bit values: 18446744073709551615 equals UINT64_MAX, and 4294967296 is 2^32,
  // one past the 32-bit range.
  EXPECT_EQ(s.Get(XfsStat::kXpc, 1), UINT64_MAX);
  EXPECT_EQ(s.Get(XfsStat::kXpc, 2), 4294967296u);
  // blk_map accepts 4294967295, the 32-bit maximum; the Errors table shows that one more fails.
  EXPECT_EQ(s.Get(XfsStat::kBlkMap, 7), 4294967295u);
  EXPECT_EQ(s.Get(XfsStat::kIg, 1), 0u);  // absent line

  // A repeated keyword: its last line counts, whole.
  XfsStats r;
  // The second vnodes line has only seven values, so the eighth reads 0 instead of keeping 8 from
  // the first line: a repeated line replaces the row rather than merging into it.
  ASSERT_TRUE(ParseXfsStats("vnodes 1 2 3 4 5 6 7 8\nvnodes 9 9 9 9 9 9 9\n", r).ok());
  EXPECT_EQ(r.Get(XfsStat::kVnodes, 1), 9u);
  EXPECT_EQ(r.Get(XfsStat::kVnodes, 8), 0u);
}

// Each bad input must fail with exactly this message. Count errors name the stat's description and
// the accepted counts. For example, vnodes accepts 7 or 8 values, so both 6 and 9 fail.
TEST(XfsStatsTest, Errors) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"trans 1 2\n", "invalid number of values for XFS transaction stats: got 2, want 3"},
      {"vnodes 1 2 3 4 5 6\n", "invalid number of values for XFS vnode stats: got 6, want 7 or 8"},
      {"vnodes 1 2 3 4 5 6 7 8 9\n",
       "invalid number of values for XFS vnode stats: got 9, want 7 or 8"},
      {"qm 1 2 3 4 5 6 7\n",
       "invalid number of values for XFS quota manager stats: got 7, want 8 or 9"},
      {"abtb2 1 2 3\n",
       "invalid number of values for XFS allocation B-tree by block stats: got 3, want 15"},
      {"rw 10 20 30\n", "invalid number of values for XFS read/write stats: got 3, want 2"},
      {"blk_map 1 2 3 4 5 6 4294967296\n", "parsing \"4294967296\": value out of range"},
      {"xpc 1 2 18446744073709551616\n", "parsing \"18446744073709551616\": value out of range"},
      // Unknown keywords still need 32-bit numbers.
      {"future_line 1 x\n", "parsing \"x\": invalid syntax"},
      {"future_line 4294967296\n", "parsing \"4294967296\": value out of range"},
      {"defer_relog 18446744073709551616\n",
       "parsing \"18446744073709551616\": value out of range"},
      // The number error comes before the count error.
      {"trans 1 -2\n", "parsing \"-2\": invalid syntax"},
      {"rw 1 2\n" + std::string(64 * 1024, '1') + "\n", "line too long"},
  };
  for (const auto& c : cases) {
    // A fresh XfsStats for each case, so no row from an earlier case can affect the next.
    XfsStats s;
    const utils::Status st = ParseXfsStats(c.text, s);
    // Only the first 40 characters of the input are printed on failure, because the long-line case
    // is over 64 KiB.
    ASSERT_FALSE(st.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(st.message(), c.error);
  }
}

TEST(XfsReaderTest, OpenChecksBothRoots) {
  // Empty roots fall back to /proc and /sys.
  EXPECT_EQ(XfsReader::Open("", "").value().proc_root(), "/proc");
  EXPECT_EQ(XfsReader::Open("", "").value().sys_root(), "/sys");
  // A missing proc root fails with the stat error wrapped in a could-not-read message that quotes
  // the path.
  EXPECT_EQ(XfsReader::Open("/nonexistent/proc", "/sys").error().message(),
            "could not read \"/nonexistent/proc\": stat /nonexistent/proc: no such file or "
            "directory");
  // The sys root must be a directory; a regular file is refused even though it exists.
  EXPECT_EQ(XfsReader::Open("/proc", "/proc/self/status").error().message(),
            "mount point \"/proc/self/status\" is not a directory");
}

TEST(XfsReaderTest, ReadsEveryDeviceInLexicalOrder) {
  // Only the sys root supplies device files here, so the real /proc serves as the proc root.
  const auto reader = XfsReader::Open("/proc", test::TestData("xfs/sys"));
  ASSERT_TRUE(reader.ok());
  const auto stats = reader->Stats();
  // fs/xfs/stats/stats (all filesystems together, with a bad trans line) is not a device.
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  // Exactly two devices, in lexical order: dm-0 comes before sda1.
  ASSERT_EQ(stats->size(), 2u);
  EXPECT_EQ((*stats)[0].device, "dm-0");
  EXPECT_EQ((*stats)[0].Get(XfsStat::kVnodes, 7), 147u);
  EXPECT_EQ((*stats)[0].Get(XfsStat::kIg, 1), 0u);
  EXPECT_EQ((*stats)[1].device, "sda1");
  EXPECT_EQ((*stats)[1].Get(XfsStat::kIg, 7), 707u);
}

TEST(XfsReaderTest, GlobMatchesOnlyStatsFiles) {
  const test::TempDir tmp;
  const std::string& root = tmp.path();
  // Using the temporary directory as both roots makes fs/xfs under it the place searched for
  // devices.
  const auto reader = XfsReader::Open(root, root);
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(reader->Stats()->empty());  // no fs/xfs
  const std::string xfs = root + "/fs/xfs";
  tmp.Mkdir("fs/xfs/sdb/stats");              // no stats file
  tmp.Write("fs/xfs/sdc/stats", "rw 1 2\n");  // stats is a file, not a directory
  // Neither a stats directory without an inner stats file nor a stats regular file matches, so
  // still nothing is found.
  EXPECT_TRUE(reader->Stats()->empty());
  // Dot-named device directories match as well.
  tmp.Write("fs/xfs/.hidden/stats/stats", "rw 1 2\n");
  tmp.Mkdir("fs/xfs/sdd/stats/stats");  // matches, but cannot be read
  const auto failed = reader->Stats();
  ASSERT_FALSE(failed.ok());
  // The read error carries the full matched path, built here from the xfs base.
  EXPECT_EQ(failed.error().message(), "read " + xfs + "/sdd/stats/stats: is a directory");
  // Once the unreadable entry is removed, the next Stats call succeeds, so an earlier failure does
  // not stick to the reader.
  fs::remove_all(xfs + "/sdd");
  const auto hidden = reader->Stats();
  ASSERT_TRUE(hidden.ok());
  ASSERT_EQ(hidden->size(), 1u);
  // The device name is the directory name, leading dot included.
  EXPECT_EQ((*hidden)[0].device, ".hidden");
}

}  // namespace
}  // namespace kstat
