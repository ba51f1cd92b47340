#include <gtest/gtest.h>

#include "metrics/btrfs.h"
#include "metrics/diskstats.h"
#include "metrics/filesystem.h"
#include "metrics/mountstats.h"
#include "metrics/xfs.h"
#include "metrics/zfs.h"
#include "support/collect.h"

namespace metrics {
namespace {

// Every collector builds on this host, whatever its kernel files hold, and a gather of it
// passes every consistency check.
TEST(CollectorsTest, EachScrapesThisHostWithoutError) {
  for (const auto& c : {NewBtrfsCollector(), NewDiskStatsCollector(), NewFilesystemCollector(),
                        NewMountStatsCollector(), NewXFSCollector(), NewZFSCollector()}) {
    ASSERT_NE(c, nullptr);
    const std::string text = test::Scrape(*c);
    EXPECT_EQ(text.find("error(s) occurred"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace metrics
