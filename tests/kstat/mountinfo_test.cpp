/*
 * Tests for ParseMountInfo, which splits mountinfo text into entries and exposes six fields of
 * each: mount source, mount point, filesystem type, mount options, and the major and minor
 * numbers. Fields that need unescaping are decoded into a caller-owned string, so Parse keeps that
 * string alive while it copies each entry into a Row of owned strings. Malformed lines are skipped
 * with an ok status, but a line over kMaxLineBytes fails the whole parse. ReadMountInfo reads a
 * file into a MountTable and reports a missing file as a not-exist error.
 */
#include "kstat/mountinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kstat/text.h"

namespace kstat {
namespace {

// The six fields of an entry, as one comparable record.
struct Row {
  std::string device, mount_point, fs_type, options, major, minor;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.device << "|" << r.mount_point << "|" << r.fs_type << "|" << r.options
            << "|" << r.major << "|" << r.minor << "}";
}

// Every field is copied before decoded goes out of scope, because decoded fields live in that
// buffer. st, when given, receives the parse status.
std::vector<Row> Parse(std::string_view text, utils::Status* st = nullptr) {
  std::vector<MountInfo> out;
  std::string decoded;
  const utils::Status s = ParseMountInfo(text, out, decoded);
  if (st) *st = s;
  std::vector<Row> rows;
  for (const MountInfo& m : out) {
    rows.push_back({std::string(m.device), std::string(m.mount_point), std::string(m.fs_type),
                    std::string(m.options), std::string(m.major), std::string(m.minor)});
  }
  return rows;
}

TEST(ParseMountInfoTest, KernelLinesWithAndWithoutOptionalFields) {
  // The optional fields between the options and the "-" separator (shared:, master:,
  // propagate_from:, unbindable) vary in number and are passed over. Source and type come after
  // the separator. The options kept are the per-mount ones before it, not the ones after the
  // source.
  const std::vector<Row> rows = Parse(
      "27 1 259:1 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p1 rw,errors=remount-ro\n"
      "30 27 0:24 / /run rw,nosuid,nodev - tmpfs tmpfs rw,size=1600000k,mode=755\n"
      "95 27 0:61 /sub /mnt/b ro,relatime shared:4 master:2 propagate_from:1 unbindable - "
      "nfs4 server:/export ro,vers=4.2\n");
  EXPECT_EQ(rows, (std::vector<Row>{
                      {"/dev/nvme0n1p1", "/", "ext4", "rw,relatime", "259", "1"},
                      {"tmpfs", "/run", "tmpfs", "rw,nosuid,nodev", "0", "24"},
                      {"server:/export", "/mnt/b", "nfs4", "ro,relatime", "0", "61"},
                  }));
}

TEST(ParseMountInfoTest, MalformedLinesAreSkipped) {
  const std::string good1 = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
  const std::string good2 = "2 1 8:2 / /home rw - xfs /dev/sda2 rw\n";
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"9 fields", "3 1 8:3 / /a rw - ext4 /dev/sda3\n"},
      {"no separator", "3 1 8:3 / /a rw shared:1 ext4 /dev/sda3 rw\n"},
      {"two fields after the separator", "3 1 8:3 / /a rw shared:1 master:1 - ext4 /dev/sda3\n"},
      {"a dash inside a field is no separator", "3 1 8:3 / /a rw x-y z- ext4 /dev/sda3 rw\n"},
      {"empty line", "\n"},
      {"blanks only", " \t \n"},
  };
  // Each bad line sits between two good ones. This shows that only the bad line is dropped, that
  // parsing goes on to good2, and that the status stays ok.
  for (const auto& c : cases) {
    utils::Status st;
    const std::vector<Row> rows = Parse(good1 + c.line + good2, &st);
    EXPECT_TRUE(st.ok()) << c.name;
    ASSERT_EQ(rows.size(), 2u) << c.name;
    EXPECT_EQ(rows[0].mount_point, "/") << c.name;
    EXPECT_EQ(rows[1].mount_point, "/home") << c.name;
  }
  // Ten fields with three after the separator are enough, and runs of blanks separate.
  EXPECT_EQ(Parse("3  1\t8:3 / /a rw   - ext4 /dev/sda3 rw\r\n"),
            (std::vector<Row>{{"/dev/sda3", "/a", "ext4", "rw", "8", "3"}}));
}

// Major and minor stay text and are split at the first colon only. "1:2:3" gives "1" and "2:3", a
// field without a colon gives an empty minor, and neither side has to be a number.
TEST(ParseMountInfoTest, MajorAndMinorAreTheTextAroundTheFirstColon) {
  const struct {
    const char* field;
    const char* major;
    const char* minor;
  } cases[] = {
      {"259:1", "259", "1"}, {"8", "8", ""},  {"1:2:3", "1", "2:3"},
      {":5", "", "5"},       {"7:", "7", ""}, {"x:y", "x", "y"},
  };
  for (const auto& c : cases) {
    const std::vector<Row> rows =
        Parse(std::string("1 0 ") + c.field + " / /a rw - ext4 /dev/x rw\n");
    ASSERT_EQ(rows.size(), 1u) << c.field;
    EXPECT_EQ(rows[0].major, c.major) << c.field;
    EXPECT_EQ(rows[0].minor, c.minor) << c.field;
  }
}

TEST(ParseMountInfoTest, FourEscapesDecodedInMountPointAndSourceOnly) {
  const struct {
    const char* raw;
    const char* decoded;
  } cases[] = {
      {"/mnt/my\\040disk", "/mnt/my disk"},
      {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"\\040\\040", "  "},
      {"/a\\134040", "/a\\040"},  // a decoded backslash starts no new escape
      {"/a\\041", "/a\\041"},     // other sequences stay as they are
      {"/a\\x20", "/a\\x20"},
      {"/a\\04", "/a\\04"},
      {"/a\\", "/a\\"},
      {"/a\\\\040", "/a\\ "},
      {"/plain", "/plain"},
  };
  for (const auto& c : cases) {
    // The same raw text serves as mount point and as source. Options and fs type each carry a \040
    // that must stay undecoded.
    const std::string line =
        std::string("1 0 0:1 / ") + c.raw + " o\\040p - t\\040y " + c.raw + " s\\040o\n";
    const std::vector<Row> rows = Parse(line);
    ASSERT_EQ(rows.size(), 1u) << c.raw;
    EXPECT_EQ(rows[0].mount_point, c.decoded) << c.raw;
    EXPECT_EQ(rows[0].device, c.decoded) << c.raw;
    EXPECT_EQ(rows[0].options, "o\\040p") << c.raw;
    EXPECT_EQ(rows[0].fs_type, "t\\040y") << c.raw;
  }
}

TEST(ParseMountInfoTest, DecodedFieldsOfManyLinesStayIntact) {
  // Every decoded field lives in one buffer: the earlier ones must survive the later ones.
  std::string text;
  std::vector<Row> want;
  // 2000 lines, each with a decoded mount point and source. Every earlier field is checked only
  // after all later ones were decoded into the same buffer.
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    text +=
        n + " 1 0:" + n + " / /mnt/with\\040space\\134" + n + " rw - tmpfs src\\011" + n + " rw\n";
    want.push_back({"src\t" + n, "/mnt/with space\\" + n, "tmpfs", "rw", "0", n});
  }
  EXPECT_EQ(Parse(text), want);
}

TEST(ParseMountInfoTest, LineTooLongFailsTheWholeParse) {
  const std::string good = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
  // The prefix is 33 characters, so longest is exactly kMaxLineBytes long without its newline.
  const std::string longest =
      "2 1 8:2 / /a rw - ext4 /dev/sda2 " + std::string(kMaxLineBytes - 33, 'o');
  ASSERT_EQ(longest.size(), kMaxLineBytes);
  utils::Status st;
  EXPECT_EQ(Parse(good + longest + "\n", &st).size(), 2u);
  EXPECT_TRUE(st.ok());
  // One more 'o' makes the line kMaxLineBytes + 1 long. No entries come back at all, not even the
  // good line before it.
  EXPECT_TRUE(Parse(good + longest + "o\n" + good, &st).empty());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(kLineTooLong));
}

TEST(ReadMountInfoTest, MissingFileAndThisProcess) {
  MountTable table;
  // After a failed read the table holds no entries.
  const utils::Status missing = ReadMountInfo("/nonexistent/mountinfo", table);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_TRUE(table.entries.empty());

  // The running process's own mount table must contain a root mount, so this checks a read of the
  // live /proc.
  ASSERT_TRUE(ReadMountInfo("/proc/self/mountinfo", table).ok());
  bool root = false;
  for (const MountInfo& m : table.entries) root |= m.mount_point == "/";
  EXPECT_TRUE(root);
}

}  // namespace
}  // namespace kstat
