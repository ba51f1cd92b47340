/*
 * Tests the exporter's registry by wrapping it in a prom::Registry and turning each gather into
 * text exposition. A counting collector records how often Collect runs. With it the tests check
 * registration order, that GetMetrics returns a snapshot, that a collector registered twice fails
 * the whole gather, that there is one collector call per scrape under concurrent scrapes, and that
 * the process-wide Register and RegisterPrometheus pair works.
 */
#include "exporter/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "prom/encode.h"

namespace exporter {
namespace {

// Sends one gauge named after it and counts its calls.
class CountingCollector final : public prom::Collector {
 public:
  explicit CountingCollector(std::string name) : desc_("test_" + name, "Help.", {}) {}
  void Describe(prom::DescChannel& ch) const override { ch.Send(desc_); }
  void Collect(prom::Channel& ch) const override {
    ++calls;
    ch.Send(prom::MustNewConstMetric(desc_, prom::ValueType::kGauge, 1));
  }
  // Mutable and atomic so that the const Collect can count calls made from several scraping
  // threads at once.
  mutable std::atomic<int> calls{0};

 private:
  prom::Desc desc_;
};

// Gives "" both for a successful empty gather and for a failed one, so callers that must tell
// these apart pass status.
std::string Scrape(const prom::Registry& reg, utils::Status* status = nullptr) {
  prom::Snapshot snap;
  const utils::Status st = reg.Gather(snap);
  if (status) *status = st;
  std::string out;
  if (st.ok()) prom::EncodeText(snap, out);
  return out;
}

TEST(RegistryTest, EmptyRegistryGivesAnEmptyExposition) {
  auto registry = NewRegistry();
  prom::Registry reg;
  ASSERT_TRUE(reg.Register(registry).ok());
  utils::Status st;
  EXPECT_EQ(Scrape(reg, &st), "");
  EXPECT_TRUE(st.ok());
}

TEST(RegistryTest, CollectsInRegistrationOrderAndSnapshotsAreStable) {
  auto registry = NewRegistry();
  auto b = std::make_shared<CountingCollector>("b");
  auto a = std::make_shared<CountingCollector>("a");
  registry->Register(b);
  // Taken before a is registered and still of size 1 afterwards, which shows GetMetrics hands out
  // a snapshot rather than a live view.
  const auto before = registry->GetMetrics();
  registry->Register(a);
  EXPECT_EQ(before.size(), 1u);
  const auto after = registry->GetMetrics();
  ASSERT_EQ(after.size(), 2u);
  // GetMetrics keeps registration order (b before a), even though the encoded exposition below is
  // sorted by name.
  EXPECT_EQ(after[0], b);
  EXPECT_EQ(after[1], a);

  prom::Registry reg;
  ASSERT_TRUE(reg.Register(registry).ok());
  // The exposition is sorted by name whatever the registration order.
  EXPECT_EQ(Scrape(reg),
            "# HELP test_a Help.\n# TYPE test_a gauge\ntest_a 1\n"
            "# HELP test_b Help.\n# TYPE test_b gauge\ntest_b 1\n");
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 1);
}

TEST(RegistryTest, SameCollectorTwiceFailsTheGatherAsAWhole) {
  auto registry = NewRegistry();
  auto c = std::make_shared<CountingCollector>("twice");
  registry->Register(c);
  registry->Register(c);
  prom::Registry reg;
  ASSERT_TRUE(reg.Register(registry).ok());
  utils::Status st;
  Scrape(reg, &st);
  ASSERT_FALSE(st.ok());
  // Both registrations are collected (two calls), and the second identical sample makes the gather
  // fail as a whole rather than being dropped.
  EXPECT_EQ(c->calls, 2);
  EXPECT_NE(st.message().find("was collected before with the same name and label values"),
            std::string::npos);
}

TEST(RegistryTest, ConcurrentScrapesEachCallEveryCollectorOnce) {
  auto registry = NewRegistry();
  auto c = std::make_shared<CountingCollector>("c");
  registry->Register(c);
  prom::Registry reg;
  ASSERT_TRUE(reg.Register(registry).ok());
  std::vector<std::thread> scrapers;
  for (int i = 0; i < 8; ++i) {
    scrapers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        utils::Status st;
        Scrape(reg, &st);
        EXPECT_TRUE(st.ok());
      }
    });
  }
  for (auto& t : scrapers) t.join();
  // 8 threads times 50 scrapes gives 400, so every gather called the collector exactly once, with
  // none merged or skipped.
  EXPECT_EQ(c->calls, 8 * 50);
}

TEST(RegistryTest, ProcessWideInstanceRegistersAsOneCollector) {
  prom::Registry reg;
  EXPECT_TRUE(RegisterPrometheus(reg).ok());
  // Registered after RegisterPrometheus and still scraped, so the process-wide instance is read at
  // each gather.
  Register(std::make_shared<CountingCollector>("global"));
  EXPECT_NE(Scrape(reg).find("test_global 1\n"), std::string::npos);
}

}  // namespace
}  // namespace exporter
