/*
 * Tests the mountstats collector, which reads self/mountstats below a proc root and reports NFS
 * mount statistics in 53 families: 9 per mount, 8 per operation with an extra operation label, 10
 * for the transport, and 26 for events. Each test writes a mountstats text into a ProcTree, builds
 * a collector on its root, and inspects samples, descriptions, log lines or the rendered scrape.
 * The tests cover sample counts and unit conversions, description order, merging of repeated
 * mounts and of several connections, transport formats by statistics version and protocol, a fault
 * that empties the whole scrape, construction failures, labels that are not UTF-8, concurrent
 * scrapes and the live host.
 */
#include "metrics/mountstats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/collect.h"
#include "support/temp_dir.h"
#include "support/testdata.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;
using test::Family;
using test::Sample;
using test::Value;
using ::testing::ElementsAre;

// A proc tree in a temporary directory: <root>/self links to 4242, whose mountstats holds
// the given text (no file when text is nullopt).
class ProcTree {
 public:
  // The link target is relative, so self resolves inside the temporary directory.
  explicit ProcTree(std::optional<std::string> mountstats) {
    dir_.Mkdir("4242");
    dir_.Symlink("4242", "self");
    if (mountstats) dir_.Write("4242/mountstats", *mountstats);
  }
  const std::string& root() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

// Stores the address of each description in the order Describe sends them; tests index into that
// order.
class Descs final : public prom::DescChannel {
 public:
  void Send(const prom::Desc& d) override { all.push_back(&d); }
  std::vector<const prom::Desc*> all;
};

// The three labels that every sample carries; the trailing underscore keeps the parameter name
// clear of the export keyword.
std::map<std::string, std::string> Labels(const std::string& export_, const std::string& protocol,
                                          const std::string& mountaddr) {
  return {{"export", export_}, {"protocol", protocol}, {"mountaddr", mountaddr}};
}

TEST(MountStatsCollectorTest, OneNFSv4MountOverTCP) {
  const ProcTree tree(test::ReadTestData("mountstats/nfs4_tcp.mountstats"));
  const MountStatsCollector c(tree.root());
  test::LogCapture log;
  const std::vector<Sample> samples = test::Collect(c);

  // Every sample has the mount's three labels; operation families add a fourth.
  ASSERT_EQ(samples.size(), 365u);  // 9 + 10 + 40 x 8 + 26
  std::set<std::string> operations;
  for (const Sample& s : samples) {
    EXPECT_EQ(s.labels.at("export"), "10.0.0.1:/export/home");
    EXPECT_EQ(s.labels.at("protocol"), "tcp");
    EXPECT_EQ(s.labels.at("mountaddr"), "10.0.0.1");
    // The test data puts 777777 in event 19, so finding it in any sample means that event was
    // reported.
    EXPECT_NE(s.value, 777777) << s.name << ": event 19 is never reported";
    if (s.name.starts_with("node_mountstats_nfs_operations_")) {
      ASSERT_EQ(s.labels.size(), 4u);
      operations.insert(s.labels.at("operation"));
    } else {
      EXPECT_EQ(s.labels.size(), 3u);
    }
  }
  EXPECT_EQ(operations.size(), 40u);
  EXPECT_TRUE(operations.contains("READ"));
  // Operation names are taken without the colon that ends them in the file.
  EXPECT_FALSE(operations.contains("READ:"));

  // Conversions: the age in seconds, the three times from milliseconds.
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_age_seconds_total"), 3600);
  const std::map<std::string, std::string> read = {{"operation", "READ"}};
  // The queue, response and request times are divided by 1000, from milliseconds to seconds.
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_operations_queue_time_seconds_total", read), 1.5);
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_operations_response_time_seconds_total", read),
            0.04);
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_operations_request_time_seconds_total", read),
            0.06);
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_operations_requests_total", read), 201);
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_operations_transmissions_total", read), 202);
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_operations_major_timeouts_total", read), 2);
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_operations_sent_bytes_total", read), 2000);
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_operations_received_bytes_total", read), 4000);

  const struct {
    const char* family;
    double value;
  } mount_and_transport[] = {
      {"read_bytes_total", 11},
      {"write_bytes_total", 22},
      {"direct_read_bytes_total", 33},
      {"direct_write_bytes_total", 44},
      {"total_read_bytes_total", 55},
      {"total_write_bytes_total", 66},
      {"read_pages_total", 77},
      {"write_pages_total", 88},
      {"transport_bind_total", 1},
      {"transport_connect_total", 2},
      {"transport_idle_time_seconds", 4},
      {"transport_sends_total", 5},
      {"transport_receives_total", 6},
      {"transport_bad_transaction_ids_total", 7},
      {"transport_backlog_queue_total", 9},
      {"transport_maximum_rpc_slots", 10},
      {"transport_sending_queue_total", 11},
      {"transport_pending_queue_total", 12},
  };
  for (const auto& f : mount_and_transport) {
    EXPECT_EQ(Value(samples, std::string("node_mountstats_nfs_") + f.family), f.value) << f.family;
  }

  // Event n of the line is 1000 + n; the 26 event families, in their order, skip event 19.
  Descs d;
  c.Describe(d);
  ASSERT_EQ(d.all.size(), 53u);
  for (int i = 0, n = 1; i < 26; ++i, ++n) {
    if (n == 19) ++n;
    EXPECT_EQ(Value(samples, d.all[27 + i]->fq_name()), 1000 + n) << d.all[27 + i]->fq_name();
  }
  // Event 20 is truncation and event 27 is pnfs_write, the last description.
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_event_truncation_total"), 1020);
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_event_pnfs_write_total"), 1027);

  // One "Mount has no stats" line per mount without statistics, and nothing else.
  EXPECT_THAT(log.lines(), ElementsAre("DEBUG Mount has no stats mount=proc",
                                       "DEBUG Mount has no stats mount=sysfs",
                                       "DEBUG Mount has no stats mount=/dev/vda1",
                                       "DEBUG Mount has no stats mount=tmpfs"));
  // The whole gather passes the metrics layer's checks.
  const std::string text = test::Scrape(c);
  // Rendered labels come out sorted by name, with the operation label in the text.
  EXPECT_NE(text.find("node_mountstats_nfs_operations_requests_total{export=\"10.0.0.1:/export/"
                      "home\",mountaddr=\"10.0.0.1\",operation=\"READ\",protocol=\"tcp\"} 201\n"),
            std::string::npos)
      << text;
}

TEST(MountStatsCollectorTest, DescribesTheFamiliesInOrder) {
  const ProcTree tree(test::ReadTestData("mountstats/nfs4_tcp.mountstats"));
  const MountStatsCollector c(tree.root());
  Descs d;
  c.Describe(d);
  ASSERT_EQ(d.all.size(), 53u);
  const std::vector<std::string> three = {"export", "protocol", "mountaddr"};
  const std::vector<std::string> four = {"export", "protocol", "mountaddr", "operation"};
  // The first of each group: 9 mount, 8 operation, 10 transport, 26 event families.
  EXPECT_EQ(d.all[0]->fq_name(), "node_mountstats_nfs_age_seconds_total");
  EXPECT_EQ(d.all[9]->fq_name(), "node_mountstats_nfs_operations_requests_total");
  EXPECT_EQ(d.all[17]->fq_name(), "node_mountstats_nfs_transport_bind_total");
  EXPECT_EQ(d.all[27]->fq_name(), "node_mountstats_nfs_event_inode_revalidate_total");
  EXPECT_EQ(d.all[52]->fq_name(), "node_mountstats_nfs_event_pnfs_write_total");
  EXPECT_EQ(d.all[1]->help(), "Number of bytes read using the read() syscall.");
  std::set<std::string> names;
  for (size_t i = 0; i < d.all.size(); ++i) {
    const prom::Desc& desc = *d.all[i];
    EXPECT_TRUE(desc.status().ok()) << desc.status().message();
    // Only the operation group has the fourth label; order within the label list matters.
    EXPECT_EQ(desc.label_names(), i >= 9 && i < 17 ? four : three) << desc.fq_name();
    EXPECT_TRUE(desc.fq_name().starts_with("node_mountstats_nfs_"));
    EXPECT_FALSE(desc.help().empty());
    names.insert(desc.fq_name());
  }
  // All 53 names are distinct.
  EXPECT_EQ(names.size(), 53u);
}

TEST(MountStatsCollectorTest, DuplicateExportsAndAddresses) {
  const ProcTree tree(test::ReadTestData("mountstats/duplicates.mountstats"));
  const MountStatsCollector c(tree.root());
  test::LogCapture log;
  const std::vector<Sample> samples = test::Collect(c);

  // Three sample sets: /mnt/a (not /mnt/b, the same export, address and protocol), /mnt/c
  // (another address) and the mount without an addr option; two operations each.
  EXPECT_EQ(samples.size(), 3 * (9 + 10 + 2 * 8 + 26u));
  const std::string age = "node_mountstats_nfs_age_seconds_total";
  const std::string read = "node_mountstats_nfs_read_bytes_total";
  EXPECT_EQ(Family(samples, age).size(), 3u);
  // /mnt/a comes first in the file, and it is the one kept with read bytes 1000.
  EXPECT_EQ(Value(samples, read, Labels("10.0.0.1:/export", "tcp", "10.0.0.1")), 1000);
  EXPECT_EQ(Value(samples, read, Labels("10.0.0.1:/export", "tcp", "10.0.0.2")), 3000);
  EXPECT_EQ(Value(samples, age, Labels("10.0.0.1:/export", "tcp", "10.0.0.2")), 300);
  // A mount without an addr option reports an empty mountaddr label.
  EXPECT_EQ(Value(samples, read, Labels("server:/data", "udp", "")), 4000);
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_transport_sends_total",
                  Labels("server:/data", "udp", "")),
            40);
  EXPECT_THAT(log.Matching("Skipping"),
              ElementsAre("DEBUG Skipping duplicate NFS mount device=10.0.0.1:/export "
                          "protocol=tcp mountaddr=10.0.0.1"));

  const std::string text = test::Scrape(c);
  // The rendered scrape contains no error text, so no two samples share a name and labels.
  EXPECT_EQ(text.find("error(s) occurred"), std::string::npos) << text;
}

TEST(MountStatsCollectorTest, TransportFamiliesByVersionAndProtocol) {
  const ProcTree tree(test::ReadTestData("mountstats/transports.mountstats"));
  const MountStatsCollector c(tree.root());
  const std::vector<Sample> samples = test::Collect(c);
  // Five mounts with no operation lines: 5 × (9 + 10 + 26) = 225 samples.
  ASSERT_EQ(samples.size(), 5 * (9 + 10 + 26u));
  const char* families[] = {"bind_total",          "connect_total",     "idle_time_seconds",
                            "sends_total",         "receives_total",    "bad_transaction_ids_total",
                            "backlog_queue_total", "maximum_rpc_slots", "sending_queue_total",
                            "pending_queue_total"};
  const struct {
    const char* export_;
    const char* protocol;
    std::array<double, 10> want;  // in the order of families
  } cases[] = {
      {"s:/v10tcp", "tcp", {2, 3, 5, 6, 7, 8, 10, 0, 0, 0}},
      {"s:/v10udp", "udp", {2, 0, 0, 3, 4, 5, 7, 0, 0, 0}},
      {"s:/v11udp", "udp", {4, 0, 0, 100, 99, 0, 6, 7, 8, 9}},
      {"s:/v11rdma", "rdma", {1, 2, 4, 5, 6, 7, 9, 0, 0, 0}},
      {"s:/v11rdmalong", "rdma", {1, 2, 4, 5, 6, 7, 9, 0, 0, 0}},
  };
  for (const auto& tc : cases) {
    for (size_t i = 0; i < std::size(families); ++i) {
      EXPECT_EQ(Value(samples, std::string("node_mountstats_nfs_transport_") + families[i],
                      Labels(tc.export_, tc.protocol, "10.0.1.1")),
                tc.want[i])
          << tc.export_ << " " << families[i];
    }
  }
  // Idle time is a gauge, unlike the counters around it.
  for (const Sample& s : Family(samples, "node_mountstats_nfs_transport_idle_time_seconds")) {
    EXPECT_EQ(s.type, prom::ValueType::kGauge);
  }
}

TEST(MountStatsCollectorTest, SeveralConnectionsOfOneMount) {
  const ProcTree tree(test::ReadTestData("mountstats/nconnect.mountstats"));
  const MountStatsCollector c(tree.root());
  test::LogCapture log;
  const std::vector<Sample> samples = test::Collect(c);
  // One set for the four tcp entries together, one for the udp entry.
  ASSERT_EQ(samples.size(), 2 * (9 + 10 + 8 + 26u));
  const auto tcp = Labels("10.0.0.5:/scratch", "tcp", "10.0.0.5");
  const auto udp = Labels("10.0.0.5:/scratch", "udp", "10.0.0.5");
  const struct {
    const char* family;
    double tcp;
    double udp;
  } cases[] = {
      {"bind_total", 5, 7},
      {"connect_total", 5, 0},
      {"idle_time_seconds", 10, 0},  // the most recent traffic
      {"sends_total", 1000, 70},
      {"receives_total", 999, 70},
      {"bad_transaction_ids_total", 1, 0},
      {"backlog_queue_total", 2, 3},
      {"maximum_rpc_slots", 8, 9},  // the most slots any connection used
      {"sending_queue_total", 1400, 11},
      {"pending_queue_total", 1, 13},
  };
  for (const auto& tc : cases) {
    const std::string name = std::string("node_mountstats_nfs_transport_") + tc.family;
    EXPECT_EQ(Value(samples, name, tcp), tc.tcp) << tc.family;
    EXPECT_EQ(Value(samples, name, udp), tc.udp) << tc.family;
  }
  EXPECT_EQ(Value(samples, "node_mountstats_nfs_age_seconds_total", tcp), 86400);
  // Three of the four tcp entries are logged as duplicates; their transport figures still count
  // toward the tcp set.
  EXPECT_EQ(log.Matching("Skipping duplicate NFS mount").size(), 3u);
  const std::string text = test::Scrape(c);
  EXPECT_EQ(text.find("error(s) occurred"), std::string::npos) << text;
}

TEST(MountStatsCollectorTest, AFaultAnywhereEmptiesTheScrape) {
  const std::string good = test::ReadTestData("mountstats/duplicates.mountstats");
  const struct {
    const char* name;
    std::optional<std::string> text;
    // Escaped quotes appear as the log writes them, with the quoted value inside the error text.
    const char* error;  // part of the logged error
  } cases[] = {
      {"bytes with 7 values",
       good + "device x:/y mounted on /y with fstype nfs statvers=1.1\n"
              "\tbytes:\t1 2 3 4 5 6 7\n",
       "\\\"bytes:\\\" has 7 values, want 8"},
      {"a value like 12x",
       "device x:/y mounted on /y with fstype nfs statvers=1.1\n\tbytes:\t1 2 3 4 5 6 7 12x\n" +
           good,
       "parsing \\\"12x\\\": invalid syntax"},
      {"non-NFS mount with a statistics version",
       good + "device tmpfs mounted on /run with fstype tmpfs statvers=1.1\n",
       "statistics version on a mount of type"},
      {"bad mount line", good + "device tmpfs mounted on /run with\n", "invalid device line"},
      {"no file", std::nullopt, "no such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const ProcTree tree(tc.text);
    const MountStatsCollector c(tree.root());
    test::LogCapture log;
    // Any fault leaves no samples at all, not just the faulty mount's, and logs exactly one line.
    EXPECT_TRUE(test::Collect(c).empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("DEBUG Error parsing mount stats error=")) << lines[0];
    EXPECT_NE(lines[0].find(tc.error), std::string::npos) << lines[0];
  }
}

TEST(MountStatsCollectorTest, MountsWithoutStatisticsOrTransport) {
  const ProcTree tree(test::ReadTestData("mountstats/skipped.mountstats"));
  const MountStatsCollector c(tree.root());
  test::LogCapture log;
  const std::vector<Sample> samples = test::Collect(c);
  // Only 10.0.0.9:/ok: /nostats has no statistics version, /noxprt no "xprt:" line.
  ASSERT_EQ(samples.size(), 9 + 10 + 26u);
  for (const Sample& s : samples) EXPECT_EQ(s.labels.at("export"), "10.0.0.9:/ok");
  // Only /nostats is logged; /noxprt is dropped without a line.
  EXPECT_THAT(log.lines(), ElementsAre("DEBUG Mount has no stats mount=10.0.0.9:/nostats"));
}

TEST(MountStatsCollectorTest, ConstructionFailuresLeaveACollectorThatReportsNothing) {
  const ProcTree no_self(std::nullopt);
  // Removing self leaves a root that exists but has no self link.
  fs::remove(no_self.root() + "/self");
  const struct {
    std::string root;
    std::string logged;
  } cases[] = {
      {no_self.root() + "/missing",
       "DEBUG failed to open procfs for mountstats error=\"could not read \\\"" + no_self.root() +
           "/missing\\\": stat " + no_self.root() + "/missing: no such file or directory\""},
      {no_self.root(), "DEBUG failed to open /proc/self for mountstats error=\"readlink " +
                           no_self.root() + "/self: no such file or directory\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.root);
    // The capture starts before construction, since both lines are logged when the collector is
    // built.
    test::LogCapture log;
    const MountStatsCollector c(tc.root);
    Descs d;
    c.Describe(d);
    // A collector that failed to build sends no descriptions and no samples.
    EXPECT_TRUE(d.all.empty());
    EXPECT_TRUE(test::Collect(c).empty());
    EXPECT_THAT(log.lines(),
                ElementsAre(tc.logged, "DEBUG No valid proc available for mountstats"));
  }
}

TEST(MountStatsCollectorTest, ExportThatIsNotUTF8StillScrapes) {
  const ProcTree tree(
      "device srv:/\xff\xfe mounted on /m with fstype nfs statvers=1.1\n"
      "\txprt:\ttcp 0 1 1 0 0 1 1 0 1 0 1 1 0\n");
  const MountStatsCollector c(tree.root());
  const std::string text = test::Scrape(c);
  // The scrape succeeds, and the bytes that are not UTF-8 appear replaced in the export label as
  // searched for here.
  EXPECT_NE(text.find("export=\"srv:/\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST(MountStatsCollectorTest, ConcurrentScrapesSeeTheirOwnFile) {
  const ProcTree tree(test::ReadTestData("mountstats/nfs4_tcp.mountstats"));
  const MountStatsCollector c(tree.root());
  std::vector<std::thread> threads;
  std::vector<std::vector<Sample>> got(4);
  for (auto& g : got) {
    // Four threads collect twenty times each from one const collector; each thread writes only its
    // own result.
    threads.emplace_back([&c, &g] {
      for (int i = 0; i < 20; ++i) g = test::Collect(c);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    // Every final result is complete, so a scrape never sees another scrape's state.
    ASSERT_EQ(g.size(), 365u);
    EXPECT_EQ(Value(g, "node_mountstats_nfs_age_seconds_total"), 3600);
  }
}

TEST(MountStatsCollectorTest, ThisHost) {
  const auto c = NewMountStatsCollector();
  Descs d;
  c->Describe(d);
  // 53 descriptions show that /proc and /proc/self were found on this host.
  EXPECT_EQ(d.all.size(), 53u);  // /proc and /proc/self are there
  const std::string text = test::Scrape(*c);
  EXPECT_EQ(text.find("error(s) occurred"), std::string::npos) << text;
  // When no mount here has a statistics version, no NFS family may appear.
  if (test::ReadFile("/proc/self/mountstats").find("statvers=") == std::string::npos) {
    EXPECT_EQ(text.find("node_mountstats_nfs_"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace metrics
