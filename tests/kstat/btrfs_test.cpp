/*
 * Tests the btrfs statistics reader. It covers the commit_stats text parser, the RAID space ratio
 * by profile and device count, root checks in BtrfsReader::Open, and Stats over a fixture sysfs
 * tree. SysCopy copies that fixture into a temporary directory so each test can remove or replace
 * files without touching the shared fixture. Stats returns one entry per filesystem directory in
 * lexical order, fills missing optional attributes with zero, and fails as a whole when any
 * filesystem fails.
 */
#include "kstat/btrfs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"
#include "support/testdata.h"

namespace kstat {
namespace {

namespace fs = std::filesystem;

constexpr char kUuidA[] = "0a1b2c3d-1111-4222-8333-444455556666";
constexpr char kUuidB[] = "7f00ab12-2222-4333-9444-555566667777";

// A copy of the fixture's sysfs tree, removed when the test ends.
class SysCopy {
 public:
  SysCopy() { dir_.CopyFrom(test::TestData("btrfs/sys")); }
  const std::string& root() const { return dir_.path(); }
  // Returns the directory of one filesystem under the copy's fs/btrfs.
  std::string Fs(const char* uuid) const { return dir_ / (std::string("fs/btrfs/") + uuid); }

 private:
  test::TempDir dir_;
};

TEST(BtrfsCommitStatsTest, Parses) {
  // Each line is a name and a number; cur_commit_ms is accepted but not checked here.
  const auto ok = ParseBtrfsCommitStats(
      "commits 42\ncur_commit_ms 3\nlast_commit_ms 1500\nmax_commit_ms 2750\n"
      "total_commit_ms 98765\n");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->commits, 42u);
  EXPECT_EQ(ok->last_commit_ms, 1500u);
  EXPECT_EQ(ok->max_commit_ms, 2750u);
  EXPECT_EQ(ok->total_commit_ms, 98765u);

  // White space, CR LF line ends, a final line without its end, the largest value, a repeated
  // name (the last counts) and an empty file.
  const auto loose =
      ParseBtrfsCommitStats("  commits\t7  \r\ncommits 8\nmax_commit_ms 18446744073709551615");
  ASSERT_TRUE(loose.ok()) << loose.error().message();
  EXPECT_EQ(loose->commits, 8u);
  EXPECT_EQ(loose->max_commit_ms, UINT64_MAX);
  const auto empty = ParseBtrfsCommitStats("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->commits, 0u);
}

TEST(BtrfsCommitStatsTest, Errors) {
  // A 65536-byte name is expected to exceed the scanner's line limit. That gives the "error
  // scanning" prefix rather than the per-line "invalid" or "error parsing" ones.
  const std::string longest(64 * 1024, 'x');
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"commits 1\n\nlast_commit_ms 2\n", "invalid commit_stats line \"\""},
      {"commits 1\n   \n", "invalid commit_stats line \"   \""},
      {"commits 1 2\n", "invalid commit_stats line \"commits 1 2\""},
      {"commits\n", "invalid commit_stats line \"commits\""},
      {"commits x\n", "error parsing commit_stats line: parsing \"x\": invalid syntax"},
      {"commits -1\n", "error parsing commit_stats line: parsing \"-1\": invalid syntax"},
      // Names that are ignored still need a number.
      {"cur_commit_ms 1.5\n", "error parsing commit_stats line: parsing \"1.5\": invalid syntax"},
      {"commits 18446744073709551616\n",
       "error parsing commit_stats line: parsing \"18446744073709551616\": value out of range"},
      {"commits 1\n" + longest + " 1\n", "error scanning commit_stats file: line too long"},
  };
  for (const auto& c : cases) {
    const auto r = ParseBtrfsCommitStats(c.text);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(BtrfsRaidRatioTest, ByProfileAndDeviceCount) {
  const struct {
    const char* profile;
    size_t devices;
    double ratio;
  } cases[] = {
      {"single", 1, 1},  {"raid0", 2, 1},   {"dup", 1, 2},      {"raid1", 2, 2},
      {"raid10", 4, 2},  {"raid5", 3, 1.5}, {"raid5", 5, 1.25}, {"raid6", 4, 2},
      {"raid6", 6, 1.5}, {"raid1c3", 3, 0}, {"RAID1", 2, 0},    {"", 2, 0},
  };
  // The ratio for raid5 is devices/(devices-1), so 3 gives 1.5 and 5 gives 1.25. For raid6 it is
  // devices/(devices-2), so 4 gives 2 and 6 gives 1.5. raid1c3, upper-case names and the empty
  // name give 0.
  for (const auto& c : cases) {
    EXPECT_EQ(BtrfsRaidRatio(c.profile, c.devices), c.ratio) << c.profile << " " << c.devices;
  }
  // Floating-point division: a raid5 of one device has no parity device to divide by.
  EXPECT_TRUE(std::isinf(BtrfsRaidRatio("raid5", 1)));
}

TEST(BtrfsReaderTest, OpenChecksTheRoot) {
  // An empty root falls back to "/sys".
  EXPECT_EQ(BtrfsReader::Open("").value().root(), "/sys");
  EXPECT_EQ(BtrfsReader::Open("/nonexistent/sys").error().message(),
            "could not read \"/nonexistent/sys\": stat /nonexistent/sys: no such file or "
            "directory");
  const std::string file = test::TestData("btrfs/sys/fs/btrfs/features/raid_stripe_tree");
  // A root that exists but is a regular file is refused with its own message.
  EXPECT_EQ(BtrfsReader::Open(file).error().message(),
            "mount point \"" + file + "\" is not a directory");
}

TEST(BtrfsReaderTest, ReadsEveryFilesystemInLexicalOrder) {
  const auto reader = BtrfsReader::Open(test::TestData("btrfs/sys"));
  ASSERT_TRUE(reader.ok());
  const auto stats = reader->Stats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  ASSERT_EQ(stats->size(), 2u);  // features/ has no "-" in its name

  // This entry comes from kUuidA's directory, the one the later tests damage.
  const BtrfsStats& a = (*stats)[0];
  EXPECT_EQ(a.uuid, "9f8e7d6c-aaaa-4bbb-8ccc-ddddeeeeffff");  // metadata_uuid, not the name
  EXPECT_EQ(a.label, "archive");
  EXPECT_EQ(a.global_rsv_size, 5767168u);
  EXPECT_EQ(a.commit_stats.commits, 42u);
  ASSERT_EQ(a.devices.size(), 3u);
  EXPECT_EQ(a.devices[2].name, "loop2");
  EXPECT_EQ(a.devices[2].size_bytes, 1048576u);
  EXPECT_EQ(a.allocation[0].reserved_bytes, 4096u);
  // Files of allocation/data (total_bytes, bytes_used) are not profiles.
  ASSERT_EQ(a.allocation[0].profiles.size(), 1u);
  EXPECT_EQ(a.allocation[0].profiles[0].name, "raid5");
  EXPECT_EQ(a.allocation[0].profiles[0].used_bytes, 1048576u);
  EXPECT_EQ(a.allocation[0].profiles[0].total_bytes, 134217728u);
  // raid5 over this filesystem's three devices gives 3/(3-1) = 1.5.
  EXPECT_EQ(a.allocation[0].profiles[0].ratio, 1.5);
  // allocation[2] is the system allocation (see the raid1 path removed below), and raid1 gives 2.
  EXPECT_EQ(a.allocation[2].profiles[0].ratio, 2);

  const BtrfsStats& b = (*stats)[1];
  EXPECT_EQ(b.uuid, kUuidB);  // no metadata_uuid: the directory's name
  EXPECT_EQ(b.label, "");
  EXPECT_EQ(b.global_rsv_size, 3538944u);          // "  3538944 \n"
  EXPECT_EQ(b.allocation[1].reserved_bytes, 0u);   // "n/a"
  EXPECT_EQ(b.commit_stats.total_commit_ms, 0u);   // no commit_stats
  ASSERT_EQ(b.allocation[0].profiles.size(), 2u);  // in lexical order
  EXPECT_EQ(b.allocation[0].profiles[0].name, "raid1c3");
  EXPECT_EQ(b.allocation[0].profiles[0].ratio, 0);
  EXPECT_EQ(b.allocation[0].profiles[1].name, "raid6");
  // raid6 over four devices gives 4/(4-2) = 2.
  EXPECT_EQ(b.allocation[0].profiles[1].ratio, 2);  // four devices
}

TEST(BtrfsReaderTest, NoFilesystem) {
  const test::TempDir tmp;
  const std::string& root = tmp.path();
  const auto reader = BtrfsReader::Open(root);
  ASSERT_TRUE(reader.ok());
  // A root without fs/btrfs, or with only features/ under it, gives an empty list rather than an
  // error.
  EXPECT_TRUE(reader->Stats()->empty());  // no fs/btrfs at all
  fs::create_directories(root + "/fs/btrfs/features");
  EXPECT_TRUE(reader->Stats()->empty());
}

TEST(BtrfsReaderTest, MissingAttributesReadAsZero) {
  SysCopy sys;
  fs::remove(sys.Fs(kUuidA) + "/devices/loop1/size");
  fs::remove(sys.Fs(kUuidA) + "/allocation/data/bytes_reserved");
  fs::remove(sys.Fs(kUuidA) + "/allocation/system/raid1/used_bytes");
  fs::remove(sys.Fs(kUuidA) + "/label");
  // A metadata_uuid of only blanks counts as absent, so the directory's name is used.
  test::WriteFile(sys.Fs(kUuidA) + "/metadata_uuid", " \n");
  const auto stats = BtrfsReader::Open(sys.root())->Stats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  const BtrfsStats& a = (*stats)[0];
  EXPECT_EQ(a.devices[1].size_bytes, 0u);
  EXPECT_EQ(a.allocation[0].reserved_bytes, 0u);
  EXPECT_EQ(a.allocation[2].profiles[0].used_bytes, 0u);
  EXPECT_EQ(a.label, "");
  EXPECT_EQ(a.uuid, kUuidA);
}

TEST(BtrfsReaderTest, LabelIsReadWithOne128ByteRead) {
  SysCopy sys;
  // 127 bytes and a two-byte character: the read ends inside the character.
  test::WriteFile(sys.Fs(kUuidA) + "/label", std::string(127, 'l') + "\xC3\xA9" + "tail\n");
  const auto stats = BtrfsReader::Open(sys.root())->Stats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  // The label is cut at 128 bytes even in the middle of a character, and the cut byte is kept as
  // it is.
  EXPECT_EQ((*stats)[0].label, std::string(127, 'l') + "\xC3");
}

// One failing filesystem fails the whole reading, whichever it is.
TEST(BtrfsReaderTest, FailuresFailTheWholeReading) {
  const struct {
    const char* what;
    std::function<void(const SysCopy&)> damage;
    std::string error;  // after the filesystem's path
  } cases[] = {
      {"devices/ missing", [](const SysCopy& s) { fs::remove_all(s.Fs(kUuidB) + "/devices"); },
       "/devices: no such file or directory"},
      {"allocation/metadata/ missing",
       [](const SysCopy& s) { fs::remove_all(s.Fs(kUuidB) + "/allocation/metadata"); },
       "/allocation/metadata: no such file or directory"},
      {"label unreadable",
       [](const SysCopy& s) {
         fs::remove(s.Fs(kUuidB) + "/label");
         fs::create_directory(s.Fs(kUuidB) + "/label");
       },
       "/label: is a directory"},
      {"blank commit_stats line",
       [](const SysCopy& s) {
         test::WriteFile(s.Fs(kUuidB) + "/commit_stats", "commits 1\n\nlast_commit_ms 2\n");
       },
       ""},
      {"commit_stats unreadable",
       [](const SysCopy& s) { fs::create_directory(s.Fs(kUuidB) + "/commit_stats"); },
       "/commit_stats: is a directory"},
  };
  for (const auto& c : cases) {
    SysCopy sys;
    // Every case damages kUuidB, the second filesystem, so the failure comes after the first
    // filesystem has been read successfully.
    c.damage(sys);
    const auto stats = BtrfsReader::Open(sys.root())->Stats();
    ASSERT_FALSE(stats.ok()) << c.what;
    const std::string& msg = stats.error().message();
    if (c.error.empty()) {
      EXPECT_EQ(msg, "invalid commit_stats line \"\"") << c.what;
    } else {
      // Apart from the blank commit_stats line, each message must contain the filesystem's own
      // path followed by the failing attribute.
      EXPECT_NE(msg.find(sys.Fs(kUuidB) + c.error), std::string::npos) << c.what << ": " << msg;
    }
  }
  SysCopy sys;
  fs::create_directory(sys.Fs(kUuidB) + "/commit_stats");
  // The exact message for a commit_stats directory wraps the read error in the scanner's "error
  // scanning commit_stats file:" prefix.
  EXPECT_EQ(
      BtrfsReader::Open(sys.root())->Stats().error().message(),
      "error scanning commit_stats file: read " + sys.Fs(kUuidB) + "/commit_stats: is a directory");
}

}  // namespace
}  // namespace kstat
