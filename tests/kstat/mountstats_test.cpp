/*
 * Tests for parsing a process's mountstats file. ParseMountStats turns the text into a MountStats
 * whose mounts() lists each device line; NFS mounts with a statistics version also get an NFSStats
 * holding options, age, byte and event counters, per-operation rows and transports. Any fault
 * fails the whole parse and leaves mounts() empty, even after good mounts were read. ProcFS::Open
 * checks a proc root, and Self resolves its "self" link to a Proc that ReadMountStats uses to find
 * the file. ReadMountStats errors name the file and the line. NFSMount builds a minimal one-mount
 * input for the table-driven cases.
 */
#include "kstat/mountstats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "kstat/proc.h"
#include "kstat/text.h"
#include "support/temp_dir.h"
#include "support/testdata.h"

namespace kstat {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

// A mount of statistics version version with the given lines of its NFS block.
std::string NFSMount(std::string_view version, std::string_view block) {
  // The device line carries only the statistics version, and block follows unchanged. Each case
  // therefore supplies its own tab-indented lines.
  return "device srv:/e mounted on /m with fstype nfs statvers=" + std::string(version) + "\n" +
         std::string(block);
}

TEST(MountStatsParseTest, ReadsTheKernelFormat) {
  const std::string text = test::ReadTestData("mountstats/nfs4_tcp.mountstats");
  MountStats ms;
  ASSERT_TRUE(ParseMountStats(text, ms).ok());
  // The fixture has five device lines. Mounts without statistics, such as /proc, keep has_stats
  // false.
  const auto mounts = ms.mounts();
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[0].device, "proc");
  EXPECT_EQ(mounts[0].mount_point, "/proc");
  EXPECT_EQ(mounts[0].type, "proc");
  EXPECT_FALSE(mounts[0].has_stats);
  EXPECT_FALSE(mounts[2].has_stats);
  // The empty line after the operations ends the NFS mount; the next device line is read.
  EXPECT_EQ(mounts[4].mount_point, "/run");
  EXPECT_FALSE(mounts[4].has_stats);

  const Mount& m = mounts[3];
  EXPECT_EQ(m.device, "10.0.0.1:/export/home");
  EXPECT_EQ(m.mount_point, "/home");
  EXPECT_EQ(m.type, "nfs4");
  ASSERT_TRUE(m.has_stats);
  const NFSStats& s = m.stats;
  EXPECT_EQ(s.stat_version, "1.1");
  EXPECT_EQ(s.Option("addr"), "10.0.0.1");
  EXPECT_EQ(s.Option("vers"), "4.2");
  // The fixture's age of 3600 is read as seconds and stored as a duration.
  EXPECT_EQ(s.age, std::chrono::seconds(3600));
  EXPECT_EQ(s.bytes.read, 11u);
  EXPECT_EQ(s.bytes.write, 22u);
  EXPECT_EQ(s.bytes.direct_read, 33u);
  EXPECT_EQ(s.bytes.direct_write, 44u);
  EXPECT_EQ(s.bytes.read_total, 55u);
  EXPECT_EQ(s.bytes.write_total, 66u);
  EXPECT_EQ(s.bytes.read_pages, 77u);
  EXPECT_EQ(s.bytes.write_pages, 88u);
  // events holds 27 counters (the error cases demand 27), indexed from zero, so events[26] is the
  // last.
  EXPECT_EQ(s.events[0], 1001u);
  EXPECT_EQ(s.events[18], 777777u);
  EXPECT_EQ(s.events[26], 1027u);

  // All 40 operation rows are kept in file order, with NULL first and CREATE_SESSION last.
  ASSERT_EQ(s.operations.size(), 40u);
  EXPECT_EQ(s.operations[0].operation, "NULL");
  const NFSOperationStats& read = s.operations[1];
  EXPECT_EQ(read.operation, "READ");
  EXPECT_EQ(read.requests, 201u);
  EXPECT_EQ(read.transmissions, 202u);
  EXPECT_EQ(read.major_timeouts, 2u);
  EXPECT_EQ(read.bytes_sent, 2000u);
  EXPECT_EQ(read.bytes_received, 4000u);
  EXPECT_EQ(read.cumulative_queue_milliseconds, 1500u);
  EXPECT_EQ(read.cumulative_total_response_milliseconds, 40u);
  EXPECT_EQ(read.cumulative_total_request_milliseconds, 60u);
  EXPECT_EQ(read.errors, 0u);
  // NULL's row has a ninth value, read as its error count 1, while READ's is zero.
  EXPECT_EQ(s.operations[0].errors, 1u);
  EXPECT_EQ(s.operations[39].operation, "CREATE_SESSION");

  ASSERT_EQ(s.transports.size(), 1u);
  const NFSTransportStats& t = s.transports[0];
  EXPECT_EQ(t.protocol, "tcp");
  EXPECT_EQ(t.port, 875u);
  EXPECT_EQ(t.cumulative_pending_queue, 12u);
}

// The transport values by version and protocol: port, bind, connect, connect idle time, idle
// time, sends, receives, bad transaction IDs, active requests, backlog, maximum slots,
// sending queue, pending queue.
TEST(MountStatsParseTest, TransportCounterPositions) {
  using Row = std::array<uint64_t, 13>;
  // Version and protocol decide how many values a line needs and where each lands. tcp needs 10 in
  // 1.0 and 13 in 1.1, udp needs 7 in 1.0 and 10 in 1.1, and rdma needs at least 20 in 1.1. Fields
  // a layout lacks stay zero.
  const struct {
    const char* version;
    const char* line;
    Row want;
    uint64_t rdma_last = 0;  // the last RDMA-only counter kept (value 31)
  } cases[] = {
      {"1.0", "tcp 1 2 3 4 5 6 7 8 9 10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0}},
      {"1.0", "udp 1 2 3 4 5 6 7", {1, 2, 0, 0, 0, 3, 4, 5, 6, 7, 0, 0, 0}},
      {"1.1", "tcp 1 2 3 4 5 6 7 8 9 10 11 12 13", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"1.1", "udp 0 4 100 99 0 5 6 7 8 9", {0, 4, 0, 0, 0, 100, 99, 0, 5, 6, 7, 8, 9}},
      {"1.1",
       "rdma 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0},
       0},
      // More than 31 values: the ones past the 31st are ignored.
      {"1.1",
       "rdma 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 "
       "32 33 34",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0},
       31},
  };
  // udp lines have no connect, connect idle or idle time values, so those three stay zero.
  // Example: in 1.1 "0 4 100 99 ..." puts 100 into sends, not into connect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = NFSMount(c.version, std::string("\txprt:\t") + c.line + "\n");
    MountStats ms;
    const utils::Status st = ParseMountStats(text, ms);
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_EQ(ms.mounts().size(), 1u);
    ASSERT_EQ(ms.mounts()[0].stats.transports.size(), 1u);
    const NFSTransportStats& t = ms.mounts()[0].stats.transports[0];
    const Row got = {t.port,
                     t.bind,
                     t.connect,
                     t.connect_idle_time,
                     t.idle_time_seconds,
                     t.sends,
                     t.receives,
                     t.bad_transaction_ids,
                     t.cumulative_active_requests,
                     t.cumulative_backlog,
                     t.maximum_rpc_slots_used,
                     t.cumulative_sending_queue,
                     t.cumulative_pending_queue};
    EXPECT_EQ(got, c.want);
    // For rdma, the values from the 11th on fill the rdma array from index 0, so rdma[0] is 11 and
    // the array has 21 slots. With 20 values the tail stays zero; with 34, the 31st lands in the
    // last slot and the rest are dropped.
    if (t.protocol == "rdma") {
      EXPECT_EQ(t.rdma[0], 11u);
      EXPECT_EQ(t.rdma[9], 20u);
      EXPECT_EQ(t.rdma[kRDMACounters - 1], c.rdma_last);
    }
  }
}

TEST(MountStatsParseTest, OperationsAndBlockBoundaries) {
  // A line before any device line is ignored, and "per-op" starts operation rows. The empty line
  // ends the NFS block, so the bad xprt: and short bytes: lines after it are never read. The last
  // line is parsed without a final newline.
  const std::string text =
      "stray line before any mount\n"
      "device a:/x mounted on /a with fstype nfs statvers=1.1\n"
      "\tage:\t5\n"
      "\tper-op statistics\n"
      "\t        NULL: 1 2 3 4 5 6 7 8\n"       // no error count
      "\t      A::: 1 2 3 4 5 6 7 8 9 10 11\n"  // one ":" removed; values past 9 unused
      "\n"
      "\txprt:\tnot read: outside any block\n"
      "\tbytes:\t1 2\n"
      "device b:/y mounted on /b with fstype nfs4 statvers=1.1\n"
      "\tbytes:\t00000000000000000000001 2 3 4 5 6 7 8\n"  // leading zeros are fine
      "\tper-op\n"
      "\tWRITE: 1 1 1 1 1 1 1 1 1";  // the file ends without an empty line
  MountStats ms;
  const utils::Status st = ParseMountStats(text, ms);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(ms.mounts().size(), 2u);
  const NFSStats& a = ms.mounts()[0].stats;
  EXPECT_TRUE(a.transports.empty());
  // With eight values, the eighth is cumulative_total_request_milliseconds and errors stays zero.
  // A ninth value becomes errors, and a tenth or later is not used.
  ASSERT_EQ(a.operations.size(), 2u);
  EXPECT_EQ(a.operations[0].operation, "NULL");
  EXPECT_EQ(a.operations[0].cumulative_total_request_milliseconds, 8u);
  EXPECT_EQ(a.operations[0].errors, 0u);
  EXPECT_EQ(a.operations[1].operation, "A::");
  EXPECT_EQ(a.operations[1].errors, 9u);
  const NFSStats& b = ms.mounts()[1].stats;
  EXPECT_EQ(b.bytes.write_pages, 8u);
  EXPECT_EQ(b.bytes.read, 1u);
  ASSERT_EQ(b.operations.size(), 1u);
  EXPECT_EQ(b.operations[0].operation, "WRITE");
  // Mount b has no age: line, so age stays zero.
  EXPECT_EQ(b.age, nanoseconds(0));
}

TEST(MountStatsParseTest, OptionsActLikeAMap) {
  const struct {
    const char* opts;  // nullptr: no "opts:" line
    const char* addr;
  } cases[] = {
      {nullptr, ""},
      {"rw,addr=192.168.1.10", "192.168.1.10"},
      {"mountaddr=10.0.0.3,vers=3", ""},
      {"addr=1.1.1.1,clientaddr=2.2.2.2", "1.1.1.1"},
      {"addr=1.1.1.1,addr=2.2.2.2", "2.2.2.2"},
      {"addr=1.1.1.1,addr", ""},
      {"addr=a=b", ""},  // three parts: the whole item is a name
      {",,addr=,", ""},
  };
  // Option returns "" both for an absent name and for an empty value. A later item replaces an
  // earlier one of the same name, including a bare "addr" with no "=". "addr=a=b" is a name of its
  // own, so addr is absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts ? c.opts : "(none)");
    const std::string block = c.opts ? std::string("\topts:\t") + c.opts + "\n" : "";
    const std::string text = NFSMount("1.1", block);
    MountStats ms;
    ASSERT_TRUE(ParseMountStats(text, ms).ok());
    EXPECT_EQ(ms.mounts()[0].stats.Option("addr"), c.addr);
  }
}

TEST(MountStatsParseTest, AgeInSecondsWithAFraction) {
  // Digits past nine decimals are cut, not rounded: "2.1234567899" gives 2123456789 ns. Either
  // side of the point may be empty, but not both, and the largest age is INT64_MAX nanoseconds.
  const struct {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"3600", 3600'000'000'000},          {"1.5", 1'500'000'000}, {"0.000000001", 1},
      {"2.1234567899", 2'123'456'789},     {".5", 500'000'000},    {"7.", 7'000'000'000},
      {"9223372036.854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MountStats ms;
    const utils::Status st =
        ParseMountStats(NFSMount("1.1", std::string("\tage:\t") + c.text + "\n"), ms);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(ms.mounts()[0].stats.age, nanoseconds(c.ns));
  }
}

TEST(MountStatsParseTest, FailuresFailTheWholeRead) {
  const std::string good = test::ReadTestData("mountstats/nfs4_tcp.mountstats");
  const std::string nfs = "device srv:/e mounted on /m with fstype nfs4 statvers=1.1\n";
  // Among the cases, a tab-indented device line after per-op rows is read as an operation named
  // "device", and fails on its value count. statvers=1.2 fails only because an xprt: line must be
  // laid out for it.
  const struct {
    std::string text;
    std::string error;  // part of the error message
  } cases[] = {
      {nfs + "\tbytes:\t1 2 3 4 5 6 7\n", "\"bytes:\" has 7 values, want 8"},
      {nfs + "\tbytes:\t1 2 3 4 5 6 7 8 9\n", "has 9 values"},
      {nfs +
           "\tevents:\t1 2 3 4 5 6 7 8 9 10 11 12x 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27\n",
       "parsing \"12x\": invalid syntax"},
      {nfs + "\tevents:\t1 2 3\n", "\"events:\" has 3 values, want 27"},
      {nfs + "\tbytes:\t1 2 3 4 5 6 7 18446744073709551616\n", "value out of range"},
      {"device /dev/sda1 mounted on / with fstype ext4 statvers=1.1\n",
       "statistics version on a mount of type \"ext4\""},
      {"device srv:/e mounted on /m with fstype\n", "invalid device line"},
      {"device srv:/e mounted at /m with fstype nfs\n", "invalid device line"},
      {"device srv:/e mounted on /m and fstype nfs\n", "invalid device line"},
      {nfs + "\tage:\n", "\"age:\" without a value"},
      {nfs + "\tage:\t-5\n", "invalid age \"-5\""},
      {nfs + "\tage:\t1h\n", "invalid age"},
      {nfs + "\tage:\t.\n", "invalid age"},
      {nfs + "\tage:\t9223372037\n", "invalid age"},  // past the range of a duration
      {nfs + "\topts:\n", "\"opts:\" without a value"},
      {nfs + "\txprt:\ttcp\n", "\"xprt:\" without protocol and values"},
      {nfs + "\txprt:\n", "\"xprt:\" without protocol and values"},
      {nfs + "\txprt:\ttcp 1 2 3 4 5 6 7 8 9 10 11 12\n", "\"xprt:\" tcp has 12 values"},
      {nfs + "\txprt:\tudp 1 2 3 4 5 6 7\n", "\"xprt:\" udp has 7 values"},
      {nfs + "\txprt:\trdma 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19\n", "rdma has 19"},
      {nfs + "\txprt:\tsctp 1 2 3 4 5 6 7 8 9 10\n", "unsupported transport \"sctp\""},
      {nfs + "\txprt:\ttcp 1 2 3 4 5 6 7 8 9 10 11 12 1x\n", "parsing \"1x\""},
      {"device srv:/e mounted on /m with fstype nfs statvers=1.0\n\txprt:\ttcp 1 2 3\n",
       "tcp has 3 values for statistics version \"1.0\""},
      {"device srv:/e mounted on /m with fstype nfs statvers=1.0\n"
       "\txprt:\trdma 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n",
       "unsupported transport \"rdma\" for statistics version \"1.0\""},
      {"device srv:/e mounted on /m with fstype nfs statvers=1.2\n"
       "\txprt:\ttcp 1 2 3 4 5 6 7 8 9 10 11 12 13\n",
       "for statistics version \"1.2\""},
      {nfs + "\tper-op statistics\n\tNULL: 1 2 3 4 5 6 7\n", "operation \"NULL:\" has 7 values"},
      {nfs + "\tper-op statistics\n\tNULL: 1 2 3 4 5 6 7 8 x\n", "parsing \"x\""},
      {nfs + "\tper-op statistics\n\tNULL: 1 2 3 4 5 6 7 8\n\tdevice x mounted on /x with "
             "fstype nfs\n",
       "operation \"device\""},
      {nfs + "\tcaps:\t" + std::string(kMaxLineBytes, 'x') + "\n", "line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    MountStats ms;
    // A good part before the fault: nothing of it survives.
    const utils::Status st = ParseMountStats(good + c.text, ms);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.error), std::string_view::npos) << st.message();
    EXPECT_TRUE(ms.mounts().empty());
  }
  // The longest line allowed is read.
  MountStats ms;
  // "\tcaps:\t" is 7 characters, so this line is exactly kMaxLineBytes long and is accepted. The
  // failing case above is 7 bytes longer.
  EXPECT_TRUE(
      ParseMountStats(nfs + "\tcaps:\t" + std::string(kMaxLineBytes - 7, 'x') + "\n", ms).ok());
  // The version matters only where a transport is read.
  ASSERT_TRUE(
      ParseMountStats("device srv:/e mounted on /m with fstype nfs statvers=9.9 extra fields\n", ms)
          .ok());
  // No xprt: line needs a layout here, so statvers=9.9 is kept as it stands, and the words after
  // it are ignored.
  EXPECT_EQ(ms.mounts()[0].stats.stat_version, "9.9");
}

TEST(ProcFSTest, OpensTheRealProcAndFindsItself) {
  // With no argument, Open uses "/proc" and reports real(). Self then resolves to this test's own
  // pid.
  const auto fs = ProcFS::Open();
  ASSERT_TRUE(fs.ok()) << fs.error().message();
  EXPECT_TRUE(fs->real());
  const auto self = fs->Self();
  ASSERT_TRUE(self.ok()) << self.error().message();
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->root, "/proc");
  EXPECT_TRUE(self->real);
}

TEST(ProcFSTest, RootAndSelfFailures) {
  test::TempDir tmp;
  const std::string root = tmp.path();
  EXPECT_EQ(ProcFS::Open(root + "/missing").error().message(),
            "could not read \"" + root + "/missing\": stat " + root +
                "/missing: no such file or directory");
  tmp.Write("file", "x");
  EXPECT_EQ(ProcFS::Open(root + "/file").error().message(),
            "mount point \"" + root + "/file\" is not a directory");

  // An empty directory is accepted as a root but is not real. Self fails at readlink because there
  // is no "self" link.
  const auto fs = ProcFS::Open(root);
  ASSERT_TRUE(fs.ok());
  EXPECT_FALSE(fs->real());
  EXPECT_EQ(fs->Self().error().message(), "readlink " + root + "/self: no such file or directory");

  fs::create_directory(root + "/4242");
  // Self reads the link, removes every occurrence of the root from the target and parses the rest
  // as a pid, which needs a directory under the root. root+"4242"+root leaves "4242"; root+"/4242"
  // leaves "/4242", which is no number.
  const struct {
    std::string target;
    int64_t pid;  // 0: fails
  } cases[] = {
      {"4242", 4242},                // as the kernel writes it
      {root + "4242" + root, 4242},  // the root is removed wherever it occurs
      {root + "/4242", 0},           // leaves "/4242", not a number
      {"abc", 0},                    // not a number
      {"77", 0},                     // no such process directory
      {root, 0},                     // nothing left once the root is removed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The old link is removed first, since symlink fails when the name already exists.
    fs::remove(root + "/self");
    ASSERT_EQ(::symlink(c.target.c_str(), (root + "/self").c_str()), 0);
    const auto self = fs->Self();
    if (c.pid == 0) {
      EXPECT_FALSE(self.ok());
      continue;
    }
    ASSERT_TRUE(self.ok()) << self.error().message();
    EXPECT_EQ(self->pid, c.pid);
    EXPECT_EQ(self->root, root);
  }
}

TEST(ReadMountStatsTest, ReadsTheFileOfTheProcess) {
  test::TempDir tmp;
  fs::create_directory(tmp.path() + "/4242");
  // Pid 4242 under the temp root, with real false, so the file read is <root>/4242/mountstats.
  const Proc proc{4242, tmp.path(), false};
  std::string buf;
  MountStats ms;
  const utils::Status missing = ReadMountStats(proc, buf, ms);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());

  tmp.Write("4242/mountstats", test::ReadTestData("mountstats/nfs4_tcp.mountstats"));
  ASSERT_TRUE(ReadMountStats(proc, buf, ms).ok());
  ASSERT_EQ(ms.mounts().size(), 5u);
  EXPECT_EQ(ms.mounts()[3].stats.operations.size(), 40u);

  // A parse error is wrapped with the file path and the line number counted from 1. The mounts
  // from the previous successful call are cleared.
  tmp.Write("4242/mountstats", "device x mounted on\n");
  const utils::Status bad = ReadMountStats(proc, buf, ms);
  EXPECT_EQ(bad.message(), "parsing " + tmp.path() +
                               "/4242/mountstats: mountstats line 1: invalid device line "
                               "\"device x mounted on\"");
  EXPECT_TRUE(ms.mounts().empty());
}

}  // namespace
}  // namespace kstat
