/*
 * Tests the ZFS ARC collector in several ways: how it parses single arcstats lines, the three
 * samples it emits and their exposition text, the descriptors it describes, and what it logs and
 * returns when the file cannot be opened or read. It also checks the real /proc on hosts without
 * ZFS. ProcTree builds a throwaway tree in a temporary directory, and its root is handed to
 * ZFSCollector, so each test sees only the arcstats text it wrote. LogCapture records the DEBUG
 * lines logged while it lives, and the tests compare those lines exactly.
 */
#include "metrics/zfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kstat/arcstats.h"
#include "support/collect.h"
#include "support/temp_dir.h"
#include "support/testdata.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;

// A /proc tree, removed when the test ends.
class ProcTree {
 public:
  const std::string& root() const { return dir_.path(); }
  // The full path the collector opens, built from the same relative path Write uses, so tests can
  // compare it with the path in the log line.
  std::string Arcstats() const { return dir_ / "spl/kstat/zfs/arcstats"; }
  void Write(const std::string& text) const { dir_.Write("spl/kstat/zfs/arcstats", text); }

 private:
  // Owns the temporary directory; destroying it removes the whole tree.
  test::TempDir dir_;
};

TEST(ArcstatsLineTest, MatchesNamesExactly) {
  // Each case holds a raw line, whether a value must come back, and if so which stat and number.
  // Only the exact names hits, misses and size are accepted; case changes, prefixes and suffixes
  // are rejected. A third field that is not a number, a missing third field and an empty line also
  // yield nothing, while fields after the value are ignored.
  const struct {
    const char* line;
    bool sent;
    kstat::ArcStat stat;
    double value;
  } cases[] = {
      {"hits                            4    123456", true, kstat::ArcStat::kHits, 123456},
      {"misses 4 789", true, kstat::ArcStat::kMisses, 789},
      {"size\t4\t2048", true, kstat::ArcStat::kSize, 2048},
      {"size 4 2048 trailing fields", true, kstat::ArcStat::kSize, 2048},
      {"  hits 9 1.5e3", true, kstat::ArcStat::kHits, 1500},  // the type is not looked at
      {"hits 4 -3", true, kstat::ArcStat::kHits, -3},
      {"demand_data_hits 4 100", false, {}, 0},
      {"hitsx 4 100", false, {}, 0},
      {"Hits 4 100", false, {}, 0},
      {"l2_size 4 100", false, {}, 0},
      {"misses 4 lots", false, {}, 0},
      {"size 4", false, {}, 0},
      {"name type data", false, {}, 0},
      {"13 1 0x01 147 39984 8297553812 5419208591730", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const auto& c : cases) {
    const std::optional<kstat::ArcStatValue> v = kstat::ParseArcstatsLine(c.line);
    // ASSERT, so v is dereferenced below only when a value came back.
    ASSERT_EQ(v.has_value(), c.sent) << c.line;
    if (!c.sent) continue;
    EXPECT_EQ(v->stat, c.stat) << c.line;
    EXPECT_EQ(v->value, c.value) << c.line;
  }
  // Checked apart from the table because NaN never compares equal, so EXPECT_EQ could not pass.
  EXPECT_TRUE(std::isnan(kstat::ParseArcstatsLine("size 4 NaN")->value));
}

TEST(ZFSCollectorTest, HitsMissesAndSize) {
  test::LogCapture log;
  // Reads the zfs/proc testdata tree; samples arrive in hits, misses, size order, with counters
  // for the two totals and a gauge for size.
  const ZFSCollector c(test::TestData("zfs/proc"));
  const std::vector<test::Sample> samples = test::Collect(c);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].name, "node_zfs_arc_hits_total");
  EXPECT_EQ(samples[0].type, prom::ValueType::kCounter);
  EXPECT_EQ(samples[0].value, 123456);
  EXPECT_EQ(samples[1].name, "node_zfs_arc_misses_total");
  EXPECT_EQ(samples[1].type, prom::ValueType::kCounter);
  EXPECT_EQ(samples[1].value, 789);
  EXPECT_EQ(samples[2].name, "node_zfs_arc_size_bytes");
  EXPECT_EQ(samples[2].type, prom::ValueType::kGauge);
  EXPECT_EQ(samples[2].value, 2048);
  // A successful read logs nothing.
  EXPECT_TRUE(log.lines().empty());
  // The text exposition pins the help strings and the _total and _bytes suffixes.
  EXPECT_EQ(test::Scrape(c),
            "# HELP node_zfs_arc_hits_total Total number of ZFS ARC hits.\n"
            "# TYPE node_zfs_arc_hits_total counter\n"
            "node_zfs_arc_hits_total 123456\n"
            "# HELP node_zfs_arc_misses_total Total number of ZFS ARC misses.\n"
            "# TYPE node_zfs_arc_misses_total counter\n"
            "node_zfs_arc_misses_total 789\n"
            "# HELP node_zfs_arc_size_bytes Size of ZFS ARC in bytes.\n"
            "# TYPE node_zfs_arc_size_bytes gauge\n"
            "node_zfs_arc_size_bytes 2048\n");
}

TEST(ZFSCollectorTest, DescribesItsThreeDescriptors) {
  // A descriptor channel that records only each descriptor's fully qualified name.
  struct Names final : prom::DescChannel {
    void Send(const prom::Desc& d) override { names.push_back(d.fq_name()); }
    std::vector<std::string> names;
  } ch;
  ZFSCollector(test::TestData("zfs/proc")).Describe(ch);
  // Sorted first, so the test does not depend on the order in which Describe sends them.
  std::sort(ch.names.begin(), ch.names.end());
  EXPECT_EQ(ch.names,
            (std::vector<std::string>{"node_zfs_arc_hits_total", "node_zfs_arc_misses_total",
                                      "node_zfs_arc_size_bytes"}));
}

// Whatever keeps the file from opening, the same two lines and no sample.
TEST(ZFSCollectorTest, NotAvailable) {
  ProcTree missing;
  ProcTree not_a_dir;  // spl is a file: open fails with "not a directory"
  // A regular file named spl makes opening the path below it fail differently from the missing
  // tree, yet both must behave the same.
  test::WriteFile(not_a_dir.root() + "/spl", "x");
  for (const ProcTree* p : {&missing, &not_a_dir}) {
    // A fresh capture for each tree, so each sees only its own two lines.
    test::LogCapture log;
    const ZFSCollector c(p->root());
    EXPECT_TRUE(test::Collect(c).empty());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"DEBUG Cannot open file for reading path=" + p->Arcstats(),
                                        "DEBUG ZFS not available"}));
    // Called directly to inspect the error that Collect only logs.
    const auto fd = c.OpenProcFile("spl/kstat/zfs/arcstats");
    ASSERT_FALSE(fd.ok());
    // Is matches the error's identity, which is why an error with the same text fails the check
    // below.
    EXPECT_TRUE(fd.error().Is(kZFSNotAvailable));
    EXPECT_EQ(fd.error().message(), "ZFS / ZFS statistics are not available");
  }
  // An error with the same text is a different error.
  EXPECT_FALSE(utils::Error("ZFS / ZFS statistics are not available").Is(kZFSNotAvailable));
}

// On this host, and on any without the ZFS modules, the real path is the one logged.
TEST(ZFSCollectorTest, RealProcWithoutZFS) {
  struct stat st {};
  // Skipped where the real arcstats exists, since the collector would then return samples.
  if (::stat("/proc/spl/kstat/zfs/arcstats", &st) == 0) GTEST_SKIP() << "ZFS is loaded here";
  test::LogCapture log;
  // NewZFSCollector reads the real /proc, so the logged path is the absolute one.
  EXPECT_TRUE(test::Collect(*NewZFSCollector()).empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG Cannot open file for reading path=/proc/spl/kstat/zfs/arcstats",
                             "DEBUG ZFS not available"}));
}

TEST(ZFSCollectorTest, ReadFailures) {
  {
    // A line over the limit: the samples before it stay sent.
    ProcTree p;
    // 64 KiB of 'x' with no newline makes one over-long line: the hits line before it is still
    // sent, and the misses line after it is never reached.
    p.Write("hits 4 5\n" + std::string(64 * 1024, 'x') + "\nmisses 4 6\n");
    test::LogCapture log;
    const std::vector<test::Sample> samples = test::Collect(ZFSCollector(p.root()));
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].name, "node_zfs_arc_hits_total");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"DEBUG Error reading ZFS stats error=\"line too long\""});
  }
  {
    // Opens, but cannot be read.
    ProcTree p;
    // A directory at the arcstats path opens, but reading it fails, and the error names the path.
    fs::create_directories(p.Arcstats());
    test::LogCapture log;
    EXPECT_TRUE(test::Collect(ZFSCollector(p.root())).empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG Error reading ZFS stats error=\"read " +
                                                    p.Arcstats() + ": is a directory\""});
  }
  {
    // Short lines and values that are not numbers are skipped silently.
    ProcTree p;
    // A non-numeric value, two fields, one field, an empty line, then one valid line: only the
    // last gives a sample, and nothing is logged.
    p.Write("misses 4 many\nsize 4\nhits\n\nhits 4 7\n");
    test::LogCapture log;
    const std::vector<test::Sample> samples = test::Collect(ZFSCollector(p.root()));
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].value, 7);
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace metrics
