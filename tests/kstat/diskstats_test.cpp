/*
 * Tests for reading the kernel's per-device disk statistics. ReadDiskStats loads the diskstats
 * file under a proc root into a reusable buffer and fills a vector of records, and ParseDiskStats
 * does the same from text. BlockDeviceFS::Open checks both roots before its ProcDiskstats reads
 * that same file. Summary reduces each record to a name and a field count, so a whole result
 * compares in one assertion; Line's operator== and PrintTo let gtest compare and print it. Errors
 * come back as a status whose message is checked word for word.
 */
#include "kstat/diskstats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kstat/blockdevice.h"
#include "kstat/text.h"
#include "support/testdata.h"

namespace kstat {
namespace {

struct Line {
  std::string name;
  uint32_t fields;
};

// Each device name is copied into its own std::string, so the Lines stay valid after the records
// vector is cleared or refilled.
std::vector<Line> Summary(const std::vector<DiskStats>& recs) {
  std::vector<Line> out;
  for (const DiskStats& r : recs) out.push_back({std::string(r.device_name), r.field_count});
  return out;
}

bool operator==(const Line& a, const Line& b) { return a.name == b.name && a.fields == b.fields; }
void PrintTo(const Line& l, std::ostream* os) { *os << l.name << "/" << l.fields; }

// The fixture holds lines of the 14-, 17-, 18- and 20-field kernels, a short line and
// devices the collector filters (the parser keeps those).
TEST(DiskStatsTest, ReadsTheLinesOfEveryKernel) {
  std::string buf;
  std::vector<DiskStats> recs;
  ASSERT_TRUE(ReadDiskStats(test::TestData("diskstats/host/proc"), buf, recs).ok());
  EXPECT_EQ(Summary(recs), (std::vector<Line>{{"loop0", 20},
                                              {"sda", 20},
                                              {"sda1", 20},
                                              {"sdb", 18},
                                              {"nvme0n1", 14},
                                              {"mmcblk0p1", 20},
                                              {"dm-0", 20},
                                              {"sr0", 17}}));
  // sda is the second entry of the list above. Its 20 fields are major, minor, name and 17
  // counters, and all 17 counters are kept.
  const DiskStats& sda = recs[1];
  EXPECT_EQ(sda.major, 8u);
  EXPECT_EQ(sda.minor, 0u);
  EXPECT_EQ(sda.stats,
            (std::array<uint64_t, kDiskStatsCounters>{250, 20, 1000, 1500, 400, 30, 2048, 2500, 2,
                                                      3000, 4000, 10, 11, 8, 9, 12, 13}));
  // nvme0n1 has 14 fields: 3 plus 11 counters. The six counters past the eleventh therefore stay
  // zero.
  const DiskStats& nvme = recs[4];
  EXPECT_EQ(nvme.major, 259u);
  EXPECT_EQ(nvme.stats, (std::array<uint64_t, kDiskStatsCounters>{11, 12, 13, 14, 15, 16, 17, 18,
                                                                  19, 20, 21, 0, 0, 0, 0, 0, 0}));
  // sdb has 18 fields, so 15 counters are read: stats[14] is the last one filled and stats[15]
  // stays zero.
  EXPECT_EQ(recs[3].stats[14], 2u);
  EXPECT_EQ(recs[3].stats[15], 0u);
}

TEST(DiskStatsTest, LineRules) {
  // Eleven counters with a leading space, so "8 0 sda" + n11 makes a line of 14 fields, the
  // smallest count that is kept.
  const std::string n11 = " 1 2 3 4 5 6 7 8 9 10 11";
  const struct {
    const char* what;
    std::string text;
    std::vector<Line> want;
    std::string error;  // empty: no error
  } cases[] = {
      {"empty file", "", {}, ""},
      {"empty lines", "\n\n", {}, ""},
      {"leading, repeated and tab white space", "  8 \t 0   sda" + n11 + "\n", {{"sda", 14}}, ""},
      {"no final line end, CRLF",
       "8 0 sda" + n11 + "\r\n8 16 sdb" + n11,
       {{"sda", 14}, {"sdb", 14}},
       ""},
      {"15 and 19 fields",
       "8 0 a" + n11 + " 1\n8 1 b" + n11 + " 1 2 3 4 5\n",
       {{"a", 15}, {"b", 19}},
       ""},
      {"items after the 20th are not parsed",
       "8 0 sda" + n11 + " 12 13 14 15 16 17 x -1 99999999999999999999\n",
       {{"sda", 20}},
       ""},
      {"13 items: dropped, others kept",
       "8 0 sda 1 2 3 4 5 6 7 8 9 10\n9 0 md0" + n11 + "\n",
       {{"md0", 14}},
       ""},
      {"a short line is still parsed",
       "8 0 sda x\n9 0 md0" + n11 + "\n",
       {},
       "parsing \"x\": invalid syntax"},
      {"bad major", "abc 0 sda" + n11 + "\n", {}, "parsing \"abc\": invalid syntax"},
      {"major out of 32 bits",
       "4294967296 0 sda" + n11 + "\n",
       {},
       "parsing \"4294967296\": value out of range"},
      {"negative counter", "8 0 sda" + n11 + " -1\n", {}, "parsing \"-1\": invalid syntax"},
      {"counter out of 64 bits",
       "8 0 sda 18446744073709551616" + n11 + "\n",
       {},
       "parsing \"18446744073709551616\": value out of range"},
      {"one bad line fails the whole read",
       "9 0 md0" + n11 + "\n8 0 sda" + n11 + " 1.5\n",
       {},
       "parsing \"1.5\": invalid syntax"},
      {"line over the limit",
       "9 0 md0" + n11 + "\n8 0 sda" + n11 + std::string(kMaxLineBytes, ' '),
       {},
       "line too long"},
  };
  for (const auto& c : cases) {
    // Three stale records go in each time. Every expected Summary shows the parser replaces them
    // rather than appending, and on error leaves the vector empty.
    std::vector<DiskStats> recs(3);  // a reused vector holding an earlier scrape
    const utils::Status st = ParseDiskStats(c.text, recs);
    EXPECT_EQ(std::string(st.message()), c.error) << c.what;
    EXPECT_EQ(Summary(recs), c.want) << c.what;
  }
  std::vector<DiskStats> recs;
  // 3 + 1 + 11 + 5 = 20 fields. stats[0] is UINT64_MAX, the largest value that fits, stats[1..11]
  // are 1..11 and stats[12..16] are 1..5, so stats[16] is 5.
  ASSERT_TRUE(ParseDiskStats("8 0 sda 18446744073709551615" + n11 + " 1 2 3 4 5", recs).ok());
  EXPECT_EQ(recs[0].stats[0], UINT64_MAX);
  EXPECT_EQ(recs[0].stats[16], 5u);
}

TEST(DiskStatsTest, MissingFile) {
  std::string buf;
  std::vector<DiskStats> recs;
  // The error names the file joined to the given root, so "/nonexistent" shows up as
  // "/nonexistent/diskstats".
  const utils::Status st = ReadDiskStats("/nonexistent", buf, recs);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsNotExist());
  EXPECT_EQ(st.error().message(), "open /nonexistent/diskstats: no such file or directory");
}

TEST(BlockDeviceFSTest, RootsMustBeDirectories) {
  const std::string file = test::TestData("diskstats/host/proc/diskstats");
  EXPECT_TRUE(BlockDeviceFS::Open("/proc", "/sys").ok());
  const struct {
    std::string proc, sys, error;
  } cases[] = {
      {"/nonexistent/proc", "/sys",
       "could not read \"/nonexistent/proc\": stat /nonexistent/proc: no such file or directory"},
      {"/proc", "/nonexistent/sys",
       "could not read \"/nonexistent/sys\": stat /nonexistent/sys: no such file or directory"},
      {file, "/sys", "mount point \"" + file + "\" is not a directory"},
      {"/proc", file, "mount point \"" + file + "\" is not a directory"},
  };
  // Each case has exactly one bad root. A missing root fails at stat and a regular file fails the
  // directory check, with the same wording for either root.
  for (const auto& c : cases) {
    const utils::Result<BlockDeviceFS> r = BlockDeviceFS::Open(c.proc, c.sys);
    ASSERT_FALSE(r.ok()) << c.proc << " " << c.sys;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A fixture proc root paired with the live /sys opens. ProcDiskstats then reads the same eight
  // lines that ReadDiskStats read in the first test.
  const utils::Result<BlockDeviceFS> r =
      BlockDeviceFS::Open(test::TestData("diskstats/host/proc"), "/sys");
  ASSERT_TRUE(r.ok());
  std::string buf;
  std::vector<DiskStats> recs;
  ASSERT_TRUE(r->ProcDiskstats(buf, recs).ok());
  EXPECT_EQ(recs.size(), 8u);
}

}  // namespace
}  // namespace kstat
