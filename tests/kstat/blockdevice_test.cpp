/*
 * Tests reading a block device's queue attributes from a fake sysfs tree built in a temporary
 * directory. WriteQueue writes kFullSet as one newline-terminated file per attribute, after
 * applying per-test overrides, so each test names only what differs. The tests cover a full read,
 * the optional throttle_sample_time, a failing read that zeroes the whole output and reports the
 * first failing member, a device with no queue directory, and a single-attribute read that
 * succeeds where the whole set fails.
 */
#include "kstat/blockdevice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace kstat {
namespace {

namespace fs = std::filesystem;

// A full queue attribute set as this kind of disk shows it.
const std::map<std::string, std::string> kFullSet = {
    {"add_random", "0"},
    {"dax", "0"},
    {"discard_granularity", "4096"},
    {"discard_max_hw_bytes", "1073741824"},
    {"discard_max_bytes", "1073741824"},
    {"hw_sector_size", "512"},
    {"io_poll", "0"},
    {"io_timeout", "30000"},
    {"iostats", "1"},
    {"logical_block_size", "512"},
    {"max_hw_sectors_kb", "2147483647"},
    {"max_integrity_segments", "0"},
    {"max_sectors_kb", "1280"},
    {"max_segments", "254"},
    {"max_segment_size", "4294967295"},
    {"minimum_io_size", "4096"},
    {"nomerges", "0"},
    {"nr_requests", "256"},
    {"optimal_io_size", "0"},
    {"physical_block_size", "4096"},
    {"read_ahead_kb", "8192"},
    {"rotational", "1"},
    {"rq_affinity", "1"},
    {"write_same_max_bytes", "0"},
    {"nr_zones", "0"},
    {"chunk_sectors", "0"},
    {"fua", "1"},
    {"max_discard_segments", "1"},
    {"write_zeroes_max_bytes", "0"},
    {"io_poll_delay", "-1"},
    {"wbt_lat_usec", "75000"},
    {"write_cache", "write back"},
    {"zoned", "none"},
    {"scheduler", "none [mq-deadline] kyber "},
};

// Writes <sys>/block/<device>/queue/ with the full set, changed by `set` (an empty value
// removes the file; the value "<dir>" makes a directory).
void WriteQueue(const std::string& sys, const std::string& device,
                const std::map<std::string, std::string>& set = {}) {
  const fs::path dir = fs::path(sys) / "block" / device / "queue";
  fs::create_directories(dir);
  std::map<std::string, std::string> attrs = kFullSet;
  // Overrides are merged into a copy, so kFullSet itself is never changed between calls.
  for (const auto& [k, v] : set) attrs[k] = v;
  for (const auto& [k, v] : attrs) {
    // "<dir>" puts a directory where the file would be, and an empty value writes nothing, so the
    // attribute file is missing.
    if (v == "<dir>") {
      fs::create_directories(dir / k);
    } else if (!v.empty()) {
      // Values end in a newline as sysfs files do, so the reader has to trim it.
      std::ofstream(dir / k) << v << "\n";
    }
  }
}

TEST(BlockQueueStatsTest, ReadsTheWholeSet) {
  test::TempDir sys;
  WriteQueue(sys.path(), "sda");
  BlockQueueStats q;
  ASSERT_TRUE(ReadBlockQueueStats(sys.path(), "sda", q).ok());
  EXPECT_EQ(q.discard_max_hw_bytes, 1073741824u);
  EXPECT_EQ(q.io_timeout, 30000u);
  EXPECT_EQ(q.max_sectors_kb, 1280u);
  EXPECT_EQ(q.max_segment_size, 4294967295u);
  EXPECT_EQ(q.rotational, 1u);
  EXPECT_EQ(q.fua, 1u);
  EXPECT_EQ(q.max_discard_segments, 1u);
  // io_poll_delay is read as signed, so "-1" stays -1.
  EXPECT_EQ(q.io_poll_delay, -1);
  EXPECT_EQ(q.wbt_lat_usec, 75000);
  EXPECT_EQ(q.write_cache, "write back");
  EXPECT_EQ(q.zoned, "none");
  // The trailing space and newline of "none [mq-deadline] kyber " are trimmed.
  EXPECT_EQ(q.scheduler, "none [mq-deadline] kyber");
  // throttle_sample_time is not in kFullSet, so its file is absent and it reads as 0 without an
  // error.
  EXPECT_EQ(q.throttle_sample_time, 0u);

  // The optional member: read when it parses, zero otherwise, never a failure.
  for (const auto& [text, want] : {std::pair<std::string, uint64_t>{" 100 ", 100}, {"soon", 0}}) {
    WriteQueue(sys.path(), "sda", {{"throttle_sample_time", text}});
    ASSERT_TRUE(ReadBlockQueueStats(sys.path(), "sda", q).ok()) << text;
    EXPECT_EQ(q.throttle_sample_time, want) << text;
  }
}

TEST(BlockQueueStatsTest, ASetReadInPartIsAllZero) {
  test::TempDir sys;
  const std::string q = sys.path() + "/block/sda/queue/";
  const struct {
    std::map<std::string, std::string> change;
    bool not_exist;
    std::string error;
  } cases[] = {
      {{{"io_timeout", ""}}, true, "open " + q + "io_timeout: no such file or directory"},
      {{{"zoned", ""}}, true, "open " + q + "zoned: no such file or directory"},
      {{{"nomerges", "x"}}, false, q + "nomerges: parsing \"x\": invalid syntax"},
      {{{"rotational", "-1"}}, false, q + "rotational: parsing \"-1\": invalid syntax"},
      {{{"wbt_lat_usec", "1.5"}}, false, q + "wbt_lat_usec: parsing \"1.5\": invalid syntax"},
      {{{"iostats", "<dir>"}}, false, "read " + q + "iostats: is a directory"},
      // The first failing member in the order of the set is the one reported.
      {{{"write_cache", ""}, {"dax", "?"}}, false, q + "dax: parsing \"?\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty tree, so no change from an earlier case leaks in.
    fs::remove_all(sys.path());
    WriteQueue(sys.path(), "full");
    WriteQueue(sys.path(), "sda", c.change);
    // out first holds the values read from "full", so the zero checks below prove that a failing
    // read clears values it already held.
    BlockQueueStats out;  // reused: holds the device read before
    ASSERT_TRUE(ReadBlockQueueStats(sys.path(), "full", out).ok());
    const utils::Status st = ReadBlockQueueStats(sys.path(), "sda", out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    // Only a missing file reports IsNotExist; parse errors and the directory case do not.
    EXPECT_EQ(st.error().IsNotExist(), c.not_exist) << c.error;
    // "-1" is refused for the unsigned rotational, and "1.5" is refused even for the signed
    // wbt_lat_usec, since both must be integers.
    EXPECT_EQ(out.rotational, 0u) << c.error;
    EXPECT_EQ(out.max_segments, 0u) << c.error;
    EXPECT_EQ(out.io_poll_delay, 0) << c.error;
    EXPECT_EQ(out.scheduler, "") << c.error;
  }
}

TEST(BlockQueueStatsTest, NoQueueDirectory) {
  test::TempDir sys;
  // The device directory exists but has no queue/, so both the whole-set read and the
  // single-attribute read fail with IsNotExist.
  fs::create_directories(sys.path() + "/block/mmcblk0p1");
  BlockQueueStats out;
  const utils::Status st = ReadBlockQueueStats(sys.path(), "mmcblk0p1", out);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsNotExist());
  EXPECT_EQ(out.rotational, 0u);
  const utils::Result<uint64_t> rot = ReadBlockQueueUint64(sys.path(), "mmcblk0p1", "rotational");
  ASSERT_FALSE(rot.ok());
  EXPECT_TRUE(rot.error().IsNotExist());
}

TEST(BlockQueueStatsTest, OneAttributeOnItsOwn) {
  test::TempDir sys;
  WriteQueue(sys.path(), "vda", {{"io_timeout", ""}});
  // io_timeout is missing: the whole-set read fails, while reading just rotational on the same
  // device still gives 1.
  auto fsys = BlockDeviceFS::Open("/proc", sys.path());
  ASSERT_TRUE(fsys.ok());
  BlockQueueStats out;
  EXPECT_FALSE(fsys->SysBlockDeviceQueueStats("vda", out).ok());
  const utils::Result<uint64_t> rot = fsys->SysBlockDeviceQueueUint64("vda", "rotational");
  ASSERT_TRUE(rot.ok());
  EXPECT_EQ(*rot, 1u);
}

}  // namespace
}  // namespace kstat
