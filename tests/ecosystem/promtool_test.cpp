// promtool's lint of what we expose: a live scrape of the daemon, and the families this host
// may not have (NFS, Btrfs, XFS, ZFS, ATA and device-mapper disks) generated from our fixtures
// through the collectors themselves.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "metrics/btrfs.h"
#include "metrics/diskstats.h"
#include "metrics/mountstats.h"
#include "metrics/xfs.h"
#include "metrics/zfs.h"
#include "support/collect.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const char* kPromtool = "/usr/bin/promtool";

// Findings we keep, each mapped to why: only names that the system's families fix as they
// are, which dashboards and alerting rules already query. A finding is written as promtool
// prints it: "<metric name> <lint text>". promtool 2.42 finds nothing in any family today,
// live or from the fixtures, so the list is empty; the fixture test below fails both on a new
// finding and on an entry here that no longer occurs.
const std::map<std::string, std::string> kAccepted = {};

std::string TestData(const std::string& rel) {
  const char* env = std::getenv("TESSELLOR_TESTDATA");
  const std::filesystem::path root =
      env ? std::filesystem::path(env)
          : std::filesystem::path(__FILE__).parent_path().parent_path() / "testdata";
  return (root / rel).string();
}

// promtool's findings on an exposition in the text format, one per line of its report;
// nullopt (and a failure) when promtool could not read the exposition at all.
std::optional<std::set<std::string>> Lint(const std::string& exposition) {
  test::TempDir dir;
  const std::string file = dir.Write("scrape.txt", exposition);
  // promtool reads the exposition from its standard input.
  test::Process p(
      {"/bin/sh", "-c", std::string("exec ") + kPromtool + " check metrics < \"$0\"", file});
  const std::optional<int> status = p.Wait(30s);
  // 0: nothing to report; 3: lint findings; anything else: promtool failed.
  if (!status || (*status != 0 && *status != 3)) {
    ADD_FAILURE() << "promtool ended with " << (status ? std::to_string(*status) : "no status")
                  << ":\n"
                  << p.Stdout() << p.Stderr();
    return std::nullopt;
  }
  std::set<std::string> out;
  std::istringstream in(p.Stdout() + p.Stderr());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

std::string List(const std::set<std::string>& findings) {
  std::string out;
  for (const std::string& f : findings) out += "\n  " + f;
  return out;
}

TEST(PromtoolTest, ALiveScrapeHasNoFindingButTheAcceptedOnes) {
  if (::access(kPromtool, X_OK) != 0) {
    GTEST_SKIP() << kPromtool << " is not installed (Debian package prometheus)";
  }
  test::Daemon d;
  ASSERT_TRUE(d.WaitHealthy()) << d.process().Stderr();
  const auto r = test::Get(d.port(), "/metrics");
  ASSERT_TRUE(r && r->status == 200);
  ASSERT_NE(r->body.find("# TYPE node_"), std::string::npos) << r->body;
  const auto findings = Lint(r->body);
  ASSERT_TRUE(findings);
  std::set<std::string> unexpected;
  for (const std::string& f : *findings) {
    if (!kAccepted.count(f)) unexpected.insert(f);
  }
  EXPECT_TRUE(unexpected.empty()) << "promtool findings on this host:" << List(unexpected)
                                  << "\nin:\n"
                                  << r->body;
}

// The families this host may lack, from the fixtures: promtool finds exactly the accepted
// findings there, so that the list above stays true as well as complete.
TEST(PromtoolTest, TheFixtureFamiliesHaveExactlyTheAcceptedFindings) {
  if (::access(kPromtool, X_OK) != 0) {
    GTEST_SKIP() << kPromtool << " is not installed (Debian package prometheus)";
  }
  test::LogCapture quiet;  // the fixture hosts lack some files on purpose: keep their lines
  // The NFS client statistics are those of <proc>/self/mountstats.
  test::TempDir proc;
  proc.Write("4242/mountstats", test::TempDir::Read(TestData("mountstats/nfs4_tcp.mountstats")));
  std::filesystem::create_symlink("4242", proc / "self");
  // A disk host without /sys: the udev data still gives the ATA and device-mapper families.
  test::TempDir sys;

  const metrics::MountStatsCollector nfs(proc.path());
  const metrics::BtrfsCollector btrfs(TestData("btrfs/sys"));
  const metrics::XFSCollector xfs("/proc", TestData("xfs/sys"));
  const metrics::ZFSCollector zfs(TestData("zfs/proc"));
  const metrics::DiskStatsCollector disks(TestData("diskstats/host/proc"), sys.path(),
                                          TestData("diskstats/host/udev"));
  const struct {
    const char* name;
    const prom::Collector& collector;
    const char* family;  // one family the text must hold, so that an empty text cannot pass
  } sources[] = {
      {"mountstats", nfs, "node_mountstats_nfs_transport_sends_total"},
      {"btrfs", btrfs, "node_btrfs_commits_total"},
      {"xfs", xfs, "node_xfs_vnode_active_total"},
      {"zfs", zfs, "node_zfs_arc_hits_total"},
      {"diskstats", disks, "node_disk_ata_write_cache"},
  };
  std::set<std::string> all;
  for (const auto& s : sources) {
    SCOPED_TRACE(s.name);
    const std::string text = test::Scrape(s.collector);
    ASSERT_NE(text.find(std::string("# TYPE ") + s.family + " "), std::string::npos) << text;
    const auto findings = Lint(text);
    ASSERT_TRUE(findings);
    all.insert(findings->begin(), findings->end());
  }
  std::set<std::string> accepted;
  for (const auto& [finding, reason] : kAccepted) accepted.insert(finding);
  EXPECT_EQ(all, accepted) << "promtool findings on the fixtures:" << List(all);
}

}  // namespace
