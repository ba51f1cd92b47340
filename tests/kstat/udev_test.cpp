/*
 * Tests for reading udev device data. ParseUdevData replaces the contents of a UdevProperties with
 * the name=value pairs of the text's "E:" lines. ReadUdevDeviceProperties finds a block device's
 * file by major and minor number under a data root and parses it. Get tells an absent name from an
 * empty value, while Value gives "" for both. ExpectProperties checks only the names listed, with
 * nullopt meaning the name must be absent.
 */
#include "kstat/udev.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "kstat/text.h"
#include "support/temp_dir.h"
#include "support/testdata.h"

namespace kstat {
namespace {

using Want = std::map<std::string, std::optional<std::string>>;  // nullopt: absent

void ExpectProperties(const UdevProperties& p, const Want& want, const std::string& what) {
  for (const auto& [name, value] : want) {
    const std::optional<std::string_view> got = p.Get(name);
    EXPECT_EQ(got.has_value(), value.has_value()) << what << ": " << name;
    if (got && value) {
      EXPECT_EQ(*got, *value) << what << ": " << name;
    }
  }
}

TEST(UdevTest, ParseRules) {
  // Only lines that start exactly with "E:" count. The name ends at the first "=", the value keeps
  // everything after it, untrimmed, and a later duplicate replaces an earlier one.
  const struct {
    const char* what;
    std::string text;
    Want want;
  } cases[] = {
      {"a later line replaces an earlier one",
       "E:ID_MODEL=one\nE:ID_MODEL=two\n",
       {{"ID_MODEL", "two"}}},
      {"the value keeps further =", "E:ID_MODEL=A=B\nE:X==\n", {{"ID_MODEL", "A=B"}, {"X", "="}}},
      {"a line without = is ignored",
       "E:ID_MODEL=kept\nE:ID_MODEL\nE:FLAG\n",
       {{"ID_MODEL", "kept"}, {"FLAG", std::nullopt}}},
      {"nothing is trimmed", "E: ID =  v \n", {{" ID ", "  v "}, {"ID", std::nullopt}}},
      {"empty value and empty name", "E:ID_ATA=\nE:=x\n", {{"ID_ATA", ""}, {"", "x"}}},
      {"other records are ignored",
       "S:disk/by-id/x\nL:0\nI:1712345678\nG:systemd\nQ:systemd\nV:1\ne:LOW=1\n E:LEAD=1\nE\n"
       "EX:Y=1\n",
       {{"LOW", std::nullopt},
        {"LEAD", std::nullopt},
        {"Y", std::nullopt},
        {"disk/by-id/x", std::nullopt}}},
      {"CRLF and a last line without line end", "E:A=1\r\nE:B=2", {{"A", "1"}, {"B", "2"}}},
      {"an over-long line ends the reading, keeping what came before",
       "E:A=1\nE:LONG=" + std::string(kMaxLineBytes, 'x') + "\nE:B=2\n",
       {{"A", "1"}, {"LONG", std::nullopt}, {"B", std::nullopt}}},
      {"a line at the limit is read",
       "E:L=" + std::string(kMaxLineBytes - 4, 'y') + "\nE:B=2\n",
       {{"L", std::string(kMaxLineBytes - 4, 'y')}, {"B", "2"}}},
  };
  UdevProperties p;
  for (const auto& c : cases) {
    // STALE is set before every parse and must be gone afterwards, which shows ParseUdevData drops
    // earlier contents first.
    p.Set("STALE", "from an earlier device");
    ParseUdevData(c.text, p);
    ExpectProperties(p, c.want, c.what);
    EXPECT_FALSE(p.Get("STALE").has_value()) << c.what;
  }
  // Value of an absent name is the empty string.
  EXPECT_EQ(p.Value("ABSENT"), "");
}

TEST(UdevTest, ReadsTheDeviceFile) {
  std::string buf;
  UdevProperties p;
  // The file is looked up as b<major>:<minor> under the root, here b8:0.
  ASSERT_TRUE(ReadUdevDeviceProperties(test::TestData("diskstats/host/udev"), 8, 0, buf, p).ok());
  ExpectProperties(p,
                   {{"ID_MODEL", "A=B"},
                    {"ID_REVISION", "CC43"},
                    {"ID_MODEL_ENC", std::nullopt},
                    {"ID_PATH", "pci-0000:00:1f.2-ata-1"},
                    {"SCSI_IDENT_SERIAL", "S1"},
                    {"ID_ATA_ROTATION_RATE_RPM", "7200"}},
                   "b8:0");
}

TEST(UdevTest, MissingFileAndReadErrors) {
  const test::TempDir tmp;
  const std::string& root = tmp.path();
  // The minor is written in full as the 32-bit maximum, so the file name must carry it without
  // truncation.
  tmp.Write("b259:4294967295", "E:ID_MODEL=nvme\n");
  // b8:16 is a directory, so it opens but reading it fails.
  tmp.Mkdir("b8:16");

  std::string buf;
  UdevProperties p;
  ASSERT_TRUE(ReadUdevDeviceProperties(root, 259, 4294967295u, buf, p).ok());
  EXPECT_EQ(p.Value("ID_MODEL"), "nvme");

  // Cannot be opened: an error, and nothing left of the device read before.
  const utils::Status st = ReadUdevDeviceProperties(root, 8, 0, buf, p);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsNotExist());
  EXPECT_EQ(st.error().message(), "open " + root + "/b8:0: no such file or directory");
  EXPECT_TRUE(p.empty());

  // Opens, but reading fails: no error, no properties.
  ASSERT_TRUE(ReadUdevDeviceProperties(root, 259, 4294967295u, buf, p).ok());
  // The nvme properties read just before are cleared, even though the directory read reports no
  // error.
  EXPECT_TRUE(ReadUdevDeviceProperties(root, 8, 16, buf, p).ok());
  EXPECT_TRUE(p.empty());
}

}  // namespace
}  // namespace kstat
