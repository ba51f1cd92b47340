/*
 * Checks BtrfsCollector against a sysfs fixture that holds two filesystems. The tests cover the
 * full scrape against a golden text, the order of the samples, a malformed commit_stats file, an
 * empty or unopenable root, labels that are not UTF-8, and concurrent scrapes. Tests that alter
 * the tree work on a SysCopy, so the shared fixture stays untouched. Log output is captured with
 * test::LogCapture and compared line by line, so an extra log line from the collector breaks the
 * tests that expect silence.
 */
#include "metrics/btrfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/collect.h"
#include "support/temp_dir.h"
#include "support/testdata.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;

// kDirA's directory holds a metadata_uuid file naming kUuidA, so its samples carry kUuidA although
// its directory is kDirA. For the second filesystem, kUuidB is both the directory name and the
// uuid label.
constexpr char kUuidA[] = "9f8e7d6c-aaaa-4bbb-8ccc-ddddeeeeffff";  // its metadata_uuid
constexpr char kDirA[] = "0a1b2c3d-1111-4222-8333-444455556666";
constexpr char kUuidB[] = "7f00ab12-2222-4333-9444-555566667777";  // no metadata_uuid

// A copy of the fixture's sysfs tree, removed when the test ends.
class SysCopy {
 public:
  // Each SysCopy takes a fresh copy of the fixture, so edits made through Write never reach
  // another test.
  SysCopy() { dir_.CopyFrom(test::TestData("btrfs/sys")); }
  const std::string& root() const { return dir_.path(); }
  // dir names a filesystem directory under fs/btrfs (kDirA or kUuidB), not the uuid reported for
  // it. rel is a file inside it, overwritten with text exactly as given, so callers supply any
  // trailing newline.
  void Write(const char* dir, const std::string& rel, const std::string& text) const {
    test::WriteFile(dir_ / (std::string("fs/btrfs/") + dir + "/" + rel), text);
  }

 private:
  test::TempDir dir_;
};

// The golden scrape.txt fixes names, help, types, labels and values at once. The empty log shows
// that a well-formed tree produces no debug lines.
TEST(BtrfsCollectorTest, ScrapesTwoFilesystems) {
  test::LogCapture log;
  const BtrfsCollector c(test::TestData("btrfs/sys"));
  EXPECT_EQ(test::Scrape(c), test::ReadFile(test::TestData("btrfs/scrape.txt")));
  EXPECT_TRUE(log.lines().empty());
}

// Rows 1 to 6 once, then data, metadata and system (reserved bytes, then used, size and ratio
// of each profile), then the devices; one filesystem after the other in lexical order of
// their directory names.
TEST(BtrfsCollectorTest, SendingOrder) {
  const BtrfsCollector c(test::TestData("btrfs/sys"));
  const std::vector<test::Sample> samples = test::Collect(c);
  std::vector<std::string> got;
  for (const test::Sample& s : samples) {
    // substr(11) drops the "node_btrfs_" prefix, and two uuid characters tell the filesystems
    // apart, so kUuidA's info sample becomes "9f info archive". A label that is present but empty
    // still appends a space, which gives "7f info ".
    std::string line = s.labels.at("uuid").substr(0, 2) + " " + s.name.substr(11);
    for (const char* l : {"label", "block_group_type", "mode", "device"}) {
      if (auto it = s.labels.find(l); it != s.labels.end()) line += " " + it->second;
    }
    got.push_back(line);
  }
  // The 9f rows come first although 7f sorts before 9f: the order follows the directory names,
  // kDirA then kUuidB, not the uuids. The second filesystem has two data profiles, raid1c3 then
  // raid6, under a single reserved_bytes row.
  const std::vector<std::string> want = {
      "9f info archive",
      "9f global_rsv_size_bytes",
      "9f commits_total",
      "9f last_commit_seconds",
      "9f max_commit_seconds",
      "9f commit_seconds_total",
      "9f reserved_bytes data",
      "9f used_bytes data raid5",
      "9f size_bytes data raid5",
      "9f allocation_ratio data raid5",
      "9f reserved_bytes metadata",
      "9f used_bytes metadata raid1",
      "9f size_bytes metadata raid1",
      "9f allocation_ratio metadata raid1",
      "9f reserved_bytes system",
      "9f used_bytes system raid1",
      "9f size_bytes system raid1",
      "9f allocation_ratio system raid1",
      "9f device_size_bytes loop0",
      "9f device_size_bytes loop1",
      "9f device_size_bytes loop2",
      "7f info ",
      "7f global_rsv_size_bytes",
      "7f commits_total",
      "7f last_commit_seconds",
      "7f max_commit_seconds",
      "7f commit_seconds_total",
      "7f reserved_bytes data",
      "7f used_bytes data raid1c3",
      "7f size_bytes data raid1c3",
      "7f allocation_ratio data raid1c3",
      "7f used_bytes data raid6",
      "7f size_bytes data raid6",
      "7f allocation_ratio data raid6",
      "7f reserved_bytes metadata",
      "7f used_bytes metadata dup",
      "7f size_bytes metadata dup",
      "7f allocation_ratio metadata dup",
      "7f reserved_bytes system",
      "7f used_bytes system single",
      "7f size_bytes system single",
      "7f allocation_ratio system single",
      "7f device_size_bytes sdb",
      "7f device_size_bytes sdc",
      "7f device_size_bytes sdd",
      "7f device_size_bytes sde",
  };
  EXPECT_EQ(got, want);
  // The directory's name with its hyphens when there is no metadata_uuid.
  EXPECT_EQ(test::Value(samples, "node_btrfs_info", {{"uuid", kUuidB}}), 1);
  EXPECT_EQ(test::Value(samples, "node_btrfs_info", {{"uuid", kUuidA}}), 1);
}

// A single blank line in the second filesystem's commit_stats drops the samples of both
// filesystems, not just its own. It yields one debug line that quotes the empty line.
TEST(BtrfsCollectorTest, ABlankCommitStatsLineSuppressesEveryFilesystem) {
  SysCopy sys;
  sys.Write(kUuidB, "commit_stats", "commits 1\n\ntotal_commit_ms 5\n");
  test::LogCapture log;
  const BtrfsCollector c(sys.root());
  EXPECT_TRUE(test::Collect(c).empty());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"DEBUG Failed to retrieve Btrfs stats from procfs "
                                     "error=\"invalid commit_stats line \\\"\\\"\""});
}

// A root whose fs/btrfs holds only the features directory has no filesystem. Removing fs
// afterwards shows the same collector also stays silent once the btrfs directory is gone.
TEST(BtrfsCollectorTest, NoFilesystemNoSampleNoLog) {
  const test::TempDir tmp;
  const std::string& root = tmp.path();
  tmp.Mkdir("fs/btrfs/features");
  test::LogCapture log;
  const BtrfsCollector c(root);
  EXPECT_TRUE(test::Collect(c).empty());
  fs::remove_all(root + "/fs");
  EXPECT_TRUE(test::Collect(c).empty());
  EXPECT_TRUE(log.lines().empty());
}

// The open error appears once, while each of the two Collect calls logs that the filesystem is not
// available. So the failed open is kept and not retried on every scrape.
TEST(BtrfsCollectorTest, RootThatCannotBeOpened) {
  test::LogCapture log;
  const BtrfsCollector c("/nonexistent/sys");
  EXPECT_TRUE(test::Collect(c).empty());
  EXPECT_TRUE(test::Collect(c).empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "DEBUG Failed to open Btrfs filesystem error=\"could not read "
                "\\\"/nonexistent/sys\\\": stat /nonexistent/sys: no such file or directory\"",
                "DEBUG Btrfs filesystem not available", "DEBUG Btrfs filesystem not available"}));
}

// A label that is not UTF-8, here cut inside a character by the 128-byte read, still gives
// the filesystem its info sample: the metrics layer repairs the value.
TEST(BtrfsCollectorTest, LabelThatIsNotUTF8) {
  SysCopy sys;
  // 127 ASCII bytes then a two-byte sequence and a newline: the 128-byte read keeps only the first
  // byte of the pair, an incomplete character.
  sys.Write(kDirA, "label", std::string(127, 'l') + "\xC3\xA9\n");
  // This label ends in a byte that never occurs in UTF-8. The newline is dropped from the value,
  // as the expected text shows.
  sys.Write(kUuidB, "label", "bad\xFF\n");
  const BtrfsCollector c(sys.root());
  const std::string text = test::Scrape(c);
  // In both labels the bad bytes become one replacement sequence, the rest of the label is kept,
  // and the info value stays 1.
  EXPECT_NE(text.find("node_btrfs_info{label=\"" + std::string(127, 'l') +
                      "\xEF\xBF\xBD\",uuid=\"" + kUuidA + "\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("node_btrfs_info{label=\"bad\xEF\xBF\xBD\",uuid=\"" + std::string(kUuidB) +
                      "\"} 1\n"),
            std::string::npos)
      << text;
}

TEST(BtrfsCollectorTest, ConcurrentScrapesAgree) {
  const BtrfsCollector c(test::TestData("btrfs/sys"));
  const std::string want = test::Scrape(c);
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::string& g : got) {
    // Each thread writes only its own element of got, so the vector needs no lock. A thread stops
    // at the first scrape that differs and keeps that text so the failure message shows it.
    threads.emplace_back([&c, &g, &want] {
      for (int i = 0; i < 25; ++i) {
        std::string text = test::Scrape(c);
        if (text != want) {
          g = text;
          return;
        }
      }
      g = want;
    });
  }
  for (std::thread& t : threads) t.join();
  // Read only after every thread has joined, so no write races with the comparison.
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace metrics
