/*
 * Tests the filesystem collector, which reads a mountinfo table under a given proc root, drops
 * excluded mount points, types and malformed or repeated lines, calls a statfs function once per
 * remaining mount, and reports eight gauge families with six labels for each mount. Fake statfs
 * functions give fixed answers, record the paths they are asked about, or block. With them the
 * tests check exclusions, label decoding, failure handling, the fallback from 1/mountinfo to
 * self/mountinfo, and the time bound on a call that does not return. Two tests fork a child: one
 * checks that the process exits while a call is still blocked, and one mounts tmpfs in a private
 * mount namespace and compares the collector's values with the kernel's statfs.
 */
#include "metrics/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/collect.h"
#include "support/temp_dir.h"
#include "support/testdata.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Zero-initialised, with only the block size and the five counts set, so each value the collector
// derives is a plain product or copy of these arguments.
struct statfs Statfs(long bsize, uint64_t blocks, uint64_t bfree, uint64_t bavail, uint64_t files,
                     uint64_t ffree) {
  struct statfs b {};
  b.f_bsize = bsize;
  b.f_blocks = blocks;
  b.f_bfree = bfree;
  b.f_bavail = bavail;
  b.f_files = files;
  b.f_ffree = ffree;
  return b;
}

// A statfs stand-in: fixed answers per path, ENOENT for /mnt/gone, a default otherwise; it
// records every path it is asked about. Shared with the collector's workers.
class FakeStatfs {
 public:
  // The lambda captures this, so the FakeStatfs must outlive the collector and every call it
  // makes. It returns an error number, not -1 with errno: ENOENT for /mnt/gone and 0 for every
  // other path. The lock covers the whole call because workers may call it at the same time.
  StatfsFunc Func() {
    return [this](const char* path, struct statfs* buf) {
      std::lock_guard lock(mu_);
      calls_.emplace_back(path);
      const std::string p(path);
      if (p == "/mnt/gone") return ENOENT;
      // "/" has 1000 blocks of 4096 bytes, so its size is 4096 * 1000 = 4096000 and its free and
      // available bytes are 4096 * 600 and 4096 * 500. "/home" has 2^40 blocks of 512 bytes, which
      // tests counts far beyond 32 bits.
      if (p == "/") {
        *buf = Statfs(4096, 1000, 600, 500, 300, 200);
      } else if (p == "/home") {
        *buf = Statfs(512, uint64_t{1} << 40, uint64_t{1} << 39, 12345, 1000000, 999999);
      } else {
        *buf = Statfs(1024, 10, 9, 8, 7, 6);
      }
      return 0;
    };
  }
  // Returns a copy taken under the lock, so the test can search it while workers may still be
  // appending.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The eight families that each reported mount appears in once, even when its statfs call fails.
const char* const kFamilies[] = {
    "node_filesystem_size_bytes",   "node_filesystem_free_bytes", "node_filesystem_avail_bytes",
    "node_filesystem_files",        "node_filesystem_files_free", "node_filesystem_readonly",
    "node_filesystem_device_error", "node_filesystem_mount_info",
};

// Counts the samples of family name whose mountpoint label equals mountpoint; each match adds true
// as 1. at() throws if a sample has no mountpoint label, so every sample is expected to carry one.
size_t Count(const std::vector<test::Sample>& samples, const std::string& name,
             const std::string& mountpoint) {
  size_t n = 0;
  for (const test::Sample& s : samples) {
    n += s.name == name && s.labels.at("mountpoint") == mountpoint;
  }
  return n;
}

// How many captured lines are exactly line.
size_t Lines(const test::LogCapture& log, const std::string& line) {
  const std::vector<std::string> lines = log.lines();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Members are constructed in declaration order, so fake_ exists before collector_ takes its
// function and is destroyed after collector_.
class FilesystemHostTableTest : public ::testing::Test {
 protected:
  FilesystemHostTableTest() : collector_(test::TestData("filesystem/host"), fake_.Func()) {}
  FakeStatfs fake_;
  FilesystemCollector collector_;
};

// Each excluded entry must give no sample, no statfs call and exactly one debug line. Exclusion by
// mount point goes by whole path components: /dev/shm and /sys/fs/cgroup are dropped while
// /devices and /system are kept.
TEST_F(FilesystemHostTableTest, ExcludesMountPointsAndTypes) {
  test::LogCapture log;
  const std::vector<test::Sample> samples = test::Collect(collector_);
  const std::vector<std::string> calls = fake_.calls();
  const auto called = [&](const std::string& p) {
    return std::find(calls.begin(), calls.end(), p) != calls.end();
  };
  const char* const excluded_points[] = {
      "/proc",
      "/sys",
      "/dev",
      "/dev/shm",
      "/proc/sys/fs/binfmt_misc",
      "/sys/fs/cgroup",
      "/run/credentials/getty.service",
      "/var/lib/docker/overlay2/x/merged",
  };
  // Exactly one line per point, so a point is logged once per collect and not once per check.
  for (const char* p : excluded_points) {
    EXPECT_EQ(Count(samples, "node_filesystem_mount_info", p), 0u) << p;
    EXPECT_FALSE(called(p)) << p;
    EXPECT_EQ(Lines(log, std::string("DEBUG Ignoring mount point mountpoint=") + p), 1u) << p;
  }
  const struct {
    const char* mountpoint;
    const char* type;
  } excluded_types[] = {
      {"/snap/core/1", "squashfs"}, {"/mnt/cg1", "cgroup"},  {"/mnt/cg2", "cgroup2"},
      {"/mnt/proc", "proc"},        {"/mnt/sysfs", "sysfs"}, {"/mnt/overlay", "overlay"},
  };
  // Types are matched whole: cgroup and cgroup2 are dropped while cgroup3 is measured.
  for (const auto& t : excluded_types) {
    EXPECT_EQ(Count(samples, "node_filesystem_mount_info", t.mountpoint), 0u) << t.type;
    EXPECT_FALSE(called(t.mountpoint)) << t.type;
    EXPECT_EQ(Lines(log, std::string("DEBUG Ignoring fs type type=") + t.type), 1u) << t.type;
  }
  // Neither /run, /var/lib/docker, /devices nor /system is below an excluded directory, and
  // tmpfs, ext4, xfs, nfs4, fuse.sshfs and cgroup3 are not excluded types.
  for (const char* p : {"/", "/run", "/home", "/var/lib/docker", "/devices", "/system", "/mnt/nfs",
                        "/mnt/sshfs", "/mnt/cg3"}) {
    EXPECT_EQ(Count(samples, "node_filesystem_mount_info", p), 1u) << p;
    EXPECT_TRUE(called(p)) << p;
  }
  // Malformed lines are skipped without a word.
  for (const char* p : {"/mnt/nine", "/mnt/nosep", "/mnt/short"}) {
    EXPECT_EQ(Count(samples, "node_filesystem_mount_info", p), 0u) << p;
    // Nothing logged mentions these paths, so a malformed line is dropped silently, not logged as
    // an ignored mount.
    EXPECT_TRUE(log.Matching(p).empty()) << p;
  }
}

// Each entry gives a subset of labels that must pick out one mount. /system and /mnt/bind have
// options starting "ro" and report readonly 1. "/mnt/my disk" and its device show that escaped
// spaces are decoded. /mnt/nocolon shows that a device field without a colon becomes the major
// label whole, with an empty minor.
TEST_F(FilesystemHostTableTest, LabelsAndValuesOfEachMount) {
  const std::vector<test::Sample> samples = test::Collect(collector_);
  const struct {
    std::map<std::string, std::string> labels;
    double readonly;
  } mounts[] = {
      {{{"device", "/dev/nvme0n1p1"},
        {"mountpoint", "/"},
        {"fstype", "ext4"},
        {"options", "rw,relatime"},
        {"major", "259"},
        {"minor", "1"}},
       0},
      {{{"device", "tmpfs"},
        {"mountpoint", "/run"},
        {"fstype", "tmpfs"},
        {"options", "rw,nosuid,nodev,noexec,relatime"},
        {"major", "0"},
        {"minor", "24"}},
       0},
      {{{"device", "/dev/sdb1"}, {"mountpoint", "/system"}, {"options", "ro,relatime"}}, 1},
      {{{"device", "server:/export"}, {"mountpoint", "/mnt/nfs"}, {"fstype", "nfs4"}}, 0},
      {{{"device", "user@host:"}, {"mountpoint", "/mnt/sshfs"}, {"fstype", "fuse.sshfs"}}, 0},
      {{{"mountpoint", "/mnt/cg3"}, {"fstype", "cgroup3"}, {"options", "rw"}}, 0},
      {{{"mountpoint", "/mnt/gone"}, {"options", "rw,errors=remount-ro"}}, 0},
      {{{"device", "/dev/sdc1 (backup)"},
        {"mountpoint", "/mnt/my disk"},
        {"fstype", "vfat"},
        {"major", "8"},
        {"minor", "33"}},
       0},
      {{{"mountpoint", "/mnt/bind"}, {"options", "ro,relatime"}}, 1},
      {{{"device", "lower"}, {"mountpoint", "/mnt/stack"}}, 0},
      {{{"device", "upper"}, {"mountpoint", "/mnt/stack"}}, 0},
      {{{"mountpoint", "/mnt/nocolon"}, {"major", "nocolon"}, {"minor", ""}}, 0},
  };
  // The mount_info value is 1 for every mount; readonly is 1 or 0 depending on the options label.
  for (const auto& m : mounts) {
    EXPECT_EQ(test::Value(samples, "node_filesystem_mount_info", m.labels), 1);
    EXPECT_EQ(test::Value(samples, "node_filesystem_readonly", m.labels), m.readonly);
  }
  // 15 mounts are reported, each in the eight families, all gauges with the six labels.
  EXPECT_EQ(samples.size(), 15u * 8u);
  for (const char* family : kFamilies) EXPECT_EQ(test::Family(samples, family).size(), 15u);
  for (const test::Sample& s : samples) {
    EXPECT_EQ(s.type, prom::ValueType::kGauge);
    EXPECT_EQ(s.labels.size(), 6u);
  }

  // Values follow their own mount, whatever order the calls completed in.
  const std::map<std::string, std::string> root = {{"mountpoint", "/"}};
  // 4096 bytes × 1000 blocks. These come from the fake's answer for "/", so a worker that wrote
  // another mount's result into this slot would be caught here.
  EXPECT_EQ(test::Value(samples, "node_filesystem_size_bytes", root), 4096000);
  EXPECT_EQ(test::Value(samples, "node_filesystem_free_bytes", root), 4096.0 * 600);
  EXPECT_EQ(test::Value(samples, "node_filesystem_avail_bytes", root), 4096.0 * 500);
  EXPECT_EQ(test::Value(samples, "node_filesystem_files", root), 300);
  EXPECT_EQ(test::Value(samples, "node_filesystem_files_free", root), 200);
  EXPECT_EQ(test::Value(samples, "node_filesystem_device_error", root), 0);
  const std::map<std::string, std::string> home = {{"mountpoint", "/home"}};
  // 512 bytes × 2^40 blocks; 2^40 is 1099511627776.
  EXPECT_EQ(test::Value(samples, "node_filesystem_size_bytes", home), 512.0 * 1099511627776.0);
  EXPECT_EQ(test::Value(samples, "node_filesystem_avail_bytes", home), 512.0 * 12345);
  EXPECT_EQ(test::Value(samples, "node_filesystem_files", home), 1000000);

  // The escaped mount point reached statfs decoded.
  const std::vector<std::string> calls = fake_.calls();
  // The fake records the path it was given, so this shows that \040 was decoded before the call.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "/mnt/my disk"), calls.end());
}

TEST_F(FilesystemHostTableTest, FailedStatfsStillSendsEightSamples) {
  test::LogCapture log;
  const std::vector<test::Sample> samples = test::Collect(collector_);
  const std::map<std::string, std::string> gone = {{"mountpoint", "/mnt/gone"}};
  for (const char* family : kFamilies) {
    // When statfs fails, device_error is 1, mount_info stays 1 and the six value families report
    // 0.
    const double want = std::string(family) == "node_filesystem_device_error" ||
                                std::string(family) == "node_filesystem_mount_info"
                            ? 1
                            : 0;
    EXPECT_EQ(test::Value(samples, family, gone), want) << family;
  }
  // The errno is written in lower case inside the err field, one line per failed mount.
  EXPECT_EQ(Lines(log,
                  "DEBUG Error on statfs() system call mountpoint=/mnt/gone "
                  "err=\"no such file or directory\""),
            1u)
      << testing::PrintToString(log.lines());
}

TEST_F(FilesystemHostTableTest, RepeatedEntryIsDroppedAndTheGatherSucceeds) {
  test::LogCapture log;
  const std::vector<test::Sample> samples = test::Collect(collector_);
  // /mnt/bind appears twice with identical labels in the test data; only one copy is kept, and its
  // drop is logged once.
  EXPECT_EQ(Count(samples, "node_filesystem_mount_info", "/mnt/bind"), 1u);
  EXPECT_EQ(Lines(log, "DEBUG Ignoring duplicate mount mountpoint=/mnt/bind"), 1u);
  // Entries that differ in any label are all kept.
  EXPECT_EQ(Count(samples, "node_filesystem_mount_info", "/mnt/stack"), 2u);
  // Without the drop, the two /mnt/bind lines would fail the whole gather.
  const std::string text = test::Scrape(collector_);
  // The surviving /mnt/bind sample must be in the rendered text, with readonly 1 because its
  // options start with "ro".
  EXPECT_NE(text.find("node_filesystem_readonly{device=\"tmpfs\",fstype=\"tmpfs\",major=\"0\","
                      "minor=\"62\",mountpoint=\"/mnt/bind\",options=\"ro,relatime\"} 1\n"),
            std::string::npos)
      << text;
}

TEST(FilesystemCollectorTest, FallsBackToSelfMountsOnlyWhenRootMountsAreMissing) {
  FakeStatfs fake;
  {
    test::LogCapture log;
    // selfonly has no 1/mountinfo, so the collector reads self/mountinfo and logs the open error
    // once.
    FilesystemCollector c(test::TestData("filesystem/selfonly"), fake.Func());
    const std::vector<test::Sample> samples = test::Collect(c);
    EXPECT_EQ(log.Matching("DEBUG Reading root mounts failed, falling back to self mounts err="
                           "\"open " +
                           test::TestData("filesystem/selfonly") +
                           "/1/mountinfo: no such file or directory\"")
                  .size(),
              1u)
        << testing::PrintToString(log.lines());
    EXPECT_EQ(test::Value(samples, "node_filesystem_readonly",
                          {{"mountpoint", "/srv"}, {"device", "srv"}, {"fstype", "tmpfs"}}),
              1);
    // The self table holds two mounts that are reported.
    EXPECT_EQ(test::Family(samples, "node_filesystem_mount_info").size(), 2u);
  }

  // A root table that exists but cannot be read is an error, with no fallback, at every
  // scrape; so is a table of excluded entries only, which leaves nothing but their lines.
  test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // Mkdir makes 1/mountinfo a directory: opening it succeeds and reading fails with "is a
  // directory", so this is a read failure, not a missing file, and the valid self table next to it
  // is never used.
  tmp.Mkdir("unreadable/1/mountinfo");
  tmp.Write("unreadable/self/mountinfo", "1 0 0:1 / /srv rw - tmpfs t rw\n");
  // Both entries here are excluded, one by mount point and one by type, so the table reads fine
  // yet yields no mount.
  tmp.Write("excluded/1/mountinfo",
            "1 0 0:1 / /proc rw - proc proc rw\n2 1 0:2 / /srv rw - squashfs s ro\n");
  {
    test::LogCapture log;
    FilesystemCollector c(tmp.path() + "/unreadable", fake.Func());
    EXPECT_TRUE(test::Collect(c).empty());
    EXPECT_TRUE(test::Collect(c).empty());
    const std::vector<std::string> lines = log.lines();
    // Two scrapes give two identical error lines: nothing is cached between scrapes.
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    for (const std::string& l : lines) {
      EXPECT_EQ(l, "DEBUG Error getting filesystem stats error=\"read " + tmp.path() +
                       "/unreadable/1/mountinfo: is a directory\"");
    }
  }
  {
    test::LogCapture log;
    FilesystemCollector c(tmp.path() + "/excluded", fake.Func());
    EXPECT_TRUE(test::Collect(c).empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG Ignoring mount point mountpoint=/proc",
                                                     "DEBUG Ignoring fs type type=squashfs"}));
  }
}

// With no statfs function given, the collector must query the real directory, so its values must
// equal a direct ::statfs on the decoded path.
TEST(FilesystemCollectorTest, EscapedMountPointIsMeasuredByStatfs) {
  test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path() + "/with space";
  fs::create_directories(dir);
  // The kernel writes the space as \040, in the mount point and in the source.
  tmp.Write("proc/1/mountinfo",
            "1 0 0:99 / " + tmp.path() + "/with\\040space rw - ext4 my\\040disk rw\n");
  // The table sits in <tmp>/proc/1/mountinfo, so tmp.path() + "/proc" is the proc root.
  FilesystemCollector c(tmp.path() + "/proc");
  const std::vector<test::Sample> samples = test::Collect(c);
  struct statfs want {};
  ASSERT_EQ(::statfs(dir.c_str(), &want), 0);
  const std::map<std::string, std::string> labels = {{"mountpoint", dir}, {"device", "my disk"}};
  EXPECT_EQ(test::Value(samples, "node_filesystem_device_error", labels), 0);
  EXPECT_EQ(test::Value(samples, "node_filesystem_size_bytes", labels),
            static_cast<double>(want.f_bsize) * static_cast<double>(want.f_blocks));
  EXPECT_EQ(test::Value(samples, "node_filesystem_files", labels),
            static_cast<double>(want.f_files));
}

// A statfs whose calls on /stuck block until the test releases them. The function shares
// ownership of the object, since a blocked call outlives the collector; and the calls are
// released when the test ends, whatever happened.
class BlockingStatfs : public std::enable_shared_from_this<BlockingStatfs> {
 public:
  // The lambda holds a shared_ptr to the object, so the object lives as long as any copy of the
  // function, including one a worker still runs after the collector is gone. shared_from_this
  // needs the object to be owned by a shared_ptr already, as make_shared does in the test. The
  // object does not store the lambda, so there is no ownership cycle.
  StatfsFunc Func() {
    return [self = shared_from_this(), this](const char* path, struct statfs* buf) {
      std::unique_lock lock(mu_);
      if (std::string(path) == "/stuck") {
        ++stuck_calls_;
        // wait releases mu_ while blocked, so Release and stuck_calls can take the lock. The count
        // goes up before waiting, so it counts calls that have started.
        cv_.wait(lock, [this] { return released_; });
      }
      *buf = Statfs(4096, 100, 50, 40, 30, 20);
      return 0;
    };
  }
  // released_ never goes back to false, so after this every call on /stuck, present or future,
  // returns at once.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int stuck_calls() {
    std::lock_guard lock(mu_);
    return stuck_calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int stuck_calls_ = 0;
};

// Device error per mount point and source ("<mountpoint> <device>").
std::map<std::string, double> DeviceErrors(const FilesystemCollector& c) {
  // Calls GetStats directly with a fresh Scratch and keys results by "<mountpoint> <device>", so
  // the two /stuck mounts, which differ only by source, stay apart.
  FilesystemCollector::Scratch s;
  EXPECT_TRUE(c.GetStats(s).ok());
  std::map<std::string, double> out;
  for (const FilesystemStats& r : s.stats) {
    out[std::string(r.labels.mount_point) + " " + std::string(r.labels.device)] = r.device_error;
  }
  return out;
}

// kMargin allows for thread start-up and scheduling; a scrape that waited for the blocked call
// would take far longer than kBound + kMargin.
TEST(FilesystemCollectorTest, StuckMountPointNeverHoldsAScrapeBeyondTheBound) {
  constexpr milliseconds kBound(1000);
  constexpr milliseconds kMargin(900);
  test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // /stuck twice (two sources), and six mounts that answer at once.
  std::string table = "1 0 0:1 / /stuck rw - nfs4 a:/x rw\n2 0 0:2 / /stuck rw - nfs4 b:/y rw\n";
  // Rows 10 to 15 mount /ok/0 to /ok/5, all with source d.
  for (int i = 0; i < 6; ++i) {
    table += std::to_string(10 + i) + " 0 0:9 / /ok/" + std::to_string(i) + " rw - ext4 d rw\n";
  }
  tmp.Write("1/mountinfo", table);
  auto blocking = std::make_shared<BlockingStatfs>();
  // The custom deleter calls Release instead of deleting, so leaving the test by any path,
  // including a failed ASSERT, unblocks the worker; ownership stays with the shared pointers.
  const std::unique_ptr<BlockingStatfs, void (*)(BlockingStatfs*)> release(
      blocking.get(), [](BlockingStatfs* b) { b->Release(); });
  // The third argument is the time bound; the log text below shows it written as "1s".
  FilesystemCollector c(tmp.path(), blocking->Func(), kBound);
  test::LogCapture log;
  // Eight mounts: two /stuck mounts with device_error 1 and six /ok mounts with 0.
  const auto expect_stuck = [&](const std::map<std::string, double>& errors, const char* when) {
    EXPECT_EQ(errors.size(), 8u) << when;
    EXPECT_EQ(errors.at("/stuck a:/x"), 1) << when;
    EXPECT_EQ(errors.at("/stuck b:/y"), 1) << when;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(errors.at("/ok/" + std::to_string(i) + " d"), 0);
  };

  // Two overlapping scrapes meet the blocked call: both end at the bound, with one call made.
  {
    std::map<std::string, double> other;
    steady_clock::duration other_took{};
    const auto start = steady_clock::now();
    // The other scrape runs on its own thread, so both scrapes reach /stuck while its call is
    // blocked.
    std::thread t([&] {
      const auto s = steady_clock::now();
      other = DeviceErrors(c);
      other_took = steady_clock::now() - s;
    });
    const std::map<std::string, double> first = DeviceErrors(c);
    const auto took = steady_clock::now() - start;
    t.join();
    expect_stuck(first, "first scrape");
    expect_stuck(other, "overlapping scrape");
    EXPECT_LT(took, kBound + kMargin);
    EXPECT_LT(other_took, kBound + kMargin);
    // One call only: both /stuck mounts and both scrapes share the single blocked call instead of
    // starting new ones.
    EXPECT_EQ(blocking->stuck_calls(), 1);
    // Four lines: two /stuck mounts in each of two scrapes reach the bound.
    EXPECT_EQ(log.Matching("DEBUG Error on statfs() system call mountpoint=/stuck "
                           "err=\"statfs did not return within 1s\"")
                  .size(),
              4u)
        << testing::PrintToString(log.lines());
  }

  // While the call is blocked, a scrape reports /stuck at once and makes no new call.
  {
    const auto start = steady_clock::now();
    expect_stuck(DeviceErrors(c), "scrape while stuck");
    // Under half the bound: the scrape does not wait on a path whose earlier call is still
    // blocked.
    EXPECT_LT(steady_clock::now() - start, kBound / 2);
    EXPECT_EQ(blocking->stuck_calls(), 1);
    // One line per /stuck mount, and the blocked call is still the only one made.
    EXPECT_EQ(log.Matching("err=\"statfs not called: an earlier call has not returned within "
                           "1s\"")
                  .size(),
              2u);
  }

  // Once the call returns, /stuck is forgotten and measured again. The blocked worker
  // forgets it right after the call returns: give it a moment.
  blocking->Release();
  std::map<std::string, double> errors;
  // Polls for up to 500 × 2 ms plus the scrape time, stopping as soon as both /stuck mounts are
  // measured without error.
  for (int i = 0; i < 500; ++i) {
    errors = DeviceErrors(c);
    if (errors.at("/stuck a:/x") == 0 && errors.at("/stuck b:/y") == 0) break;
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(errors.at("/stuck a:/x"), 0);
  EXPECT_EQ(errors.at("/stuck b:/y"), 0);
  // At least two calls: the first blocked one and a fresh one after it returned.
  EXPECT_GE(blocking->stuck_calls(), 2);
}

TEST(FilesystemCollectorTest, ProcessExitsWhileACallIsStillBlocked) {
  test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  tmp.Write("1/mountinfo", "1 0 0:1 / /dead rw - nfs4 a:/x rw\n");
  // Flushes stdio buffers so text buffered before fork is not written a second time by the child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A call that never returns, a scrape that gives it up, the collector destroyed, and the
    // process ended the ordinary way, static destructors included.
    {
      // The statfs blocks in pause(), and the 50 ms bound lets the scrape give it up.
      FilesystemCollector c(
          tmp.path(),
          [](const char*, struct statfs*) {
            ::pause();
            return 0;
          },
          milliseconds(50));
      FilesystemCollector::Scratch s;
      // The one mount must be reported with device_error 1 after the bound.
      const bool ok = c.GetStats(s).ok() && s.stats.size() == 1 && s.stats[0].device_error == 1;
      // Exit code 3 marks a wrong scrape result; _exit skips destructors so this path cannot hang.
      if (!ok) ::_exit(3);
    }
    // Leaves the scope first, which destroys the collector, then exits normally; this hangs if
    // destruction or exit waits for the blocked call.
    std::exit(0);
  }
  int status = 0;
  pid_t done = 0;
  // Waits up to 500 × 10 ms without blocking, so a hung child becomes a failure and not a hung
  // test.
  for (int i = 0; i < 500 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(milliseconds(10));
  }
  // The child is killed and reaped so that no process is left behind.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the process did not exit";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The real-mount test runs in a child process with a mount namespace of its own, so the
// mounts never reach the host and vanish with the child. The child reports its findings
// through a pipe.
constexpr int kNoNamespace = 77;

// Runs in the child after unshare. It returns an empty string when every check passes, or one line
// per problem.
std::string CheckRealMounts(const std::string& dir) {
  std::string problems;
  // Without making / recursively private, the tmpfs mounts below could propagate back to the
  // host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "cannot make / private: " + std::string(std::strerror(errno));
  }
  const struct {
    std::string path;
    const char* source;
    unsigned long flags;
    const char* data;
    double readonly;
  } mounts[] = {
      {dir + "/a", "tess-a", 0, "size=1m,nr_inodes=64", 0},
      {dir + "/ro", "tess-ro", MS_RDONLY, "size=2m", 1},
      {dir + "/with space", "tess src", 0, "size=3m,nr_inodes=1000", 0},
  };
  for (const auto& m : mounts) {
    // The /with space source contains a space, so the device label must come back decoded as well
    // as the mount point.
    if (::mount(m.source, m.path.c_str(), "tmpfs", m.flags, m.data) != 0) {
      return "mount " + m.path + ": " + std::strerror(errno);
    }
  }
  // <dir>/proc/1 is this process's own proc directory.
  if (::symlink(("/proc/" + std::to_string(::getpid())).c_str(), (dir + "/proc/1").c_str()) != 0) {
    return "symlink: " + std::string(std::strerror(errno));
  }
  // The collector uses the real statfs and reads this process's real mount table through the
  // symlink, so host mounts appear in samples too; only samples matching all five labels are
  // checked.
  FilesystemCollector c(dir + "/proc");
  const std::vector<test::Sample> samples = test::Collect(c);
  for (const auto& m : mounts) {
    struct statfs want {};
    struct stat st {};
    // stat supplies st_dev, from which the expected major and minor labels come.
    if (::statfs(m.path.c_str(), &want) != 0 || ::stat(m.path.c_str(), &st) != 0) {
      problems += "statfs " + m.path + " failed\n";
      continue;
    }
    // Products are formed in double just as the expected values in the tests above.
    const double bsize = static_cast<double>(want.f_bsize);
    const std::map<std::string, double> expect = {
        {"node_filesystem_size_bytes", bsize * static_cast<double>(want.f_blocks)},
        {"node_filesystem_free_bytes", bsize * static_cast<double>(want.f_bfree)},
        {"node_filesystem_avail_bytes", bsize * static_cast<double>(want.f_bavail)},
        {"node_filesystem_files", static_cast<double>(want.f_files)},
        {"node_filesystem_files_free", static_cast<double>(want.f_ffree)},
        {"node_filesystem_readonly", m.readonly},
        {"node_filesystem_device_error", 0},
        {"node_filesystem_mount_info", 1},
    };
    const std::map<std::string, std::string> labels = {
        {"device", m.source},
        {"mountpoint", m.path},
        {"fstype", "tmpfs"},
        {"major", std::to_string(major(st.st_dev))},
        {"minor", std::to_string(minor(st.st_dev))},
    };
    for (const auto& [family, value] : expect) {
      int found = 0;
      for (const test::Sample& s : samples) {
        if (s.name != family) continue;
        bool match = true;
        // A sample counts only if all five labels match; the options label is checked separately
        // below.
        for (const auto& [k, v] : labels) match &= s.labels.at(k) == v;
        if (!match) continue;
        ++found;
        if (s.value != value) {
          problems += family + " of " + m.path + ": " + std::to_string(s.value) + ", want " +
                      std::to_string(value) + "\n";
        }
        const std::string& opts = s.labels.at("options");
        // rfind with position 0 tests a prefix: the options of a read-only mount must start with
        // "ro,", and the others must not.
        if ((opts.rfind("ro,", 0) == 0) != (m.readonly == 1)) {
          problems += "options of " + m.path + ": " + opts + "\n";
        }
      }
      // Each family must have exactly one sample per mount; zero or several are both reported.
      if (found != 1) {
        problems += std::to_string(found) + " samples of " + family + " for " + m.path + "\n";
      }
    }
  }
  return problems;
}

TEST(FilesystemCollectorTest, RealTmpfsMountsMatchStatfs) {
  // Mounting tmpfs needs root; without it the test is skipped instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting tmpfs needs root; run the tests as root";
  test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // The directories are created before fork so the child only mounts on them.
  for (const char* sub : {"/a", "/ro", "/with space", "/proc"}) {
    fs::create_directories(tmp.path() + sub);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // A new mount namespace for the child alone; refusal gives kNoNamespace.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    const std::string problems = CheckRealMounts(tmp.path());
    (void)!::write(fds[1], problems.data(), problems.size());
    ::_exit(problems.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  // Reads until end of file or error, collecting all of the child's problem text.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  // Only a child that exited with kNoNamespace turns into a skip; any other non-zero status fails
  // with the report.
  if (WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "unshare(CLONE_NEWNS) was refused: no private mount namespace here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace metrics
