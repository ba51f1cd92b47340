// The metrics handler, called directly: negotiation, compression, and the error reply.

#include "prom/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "decompress.h"
#include "golden.h"
#include "http/http.h"
#include "prom/encode.h"
#include "prom/negotiate.h"

namespace prom_test {
namespace {

// Content types the handler negotiates for the delimited and compact-text protobuf formats.
constexpr std::string_view kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
constexpr std::string_view kCompact =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
    "encoding=compact-text";

// A GET for /metrics with the given headers added in order, so repeated names stay as separate
// fields.
http::Request MakeRequest(const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/metrics";
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

// EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that returns a
// value.
std::shared_ptr<prom::Registry> GoldenRegistry() {
  auto r = std::make_shared<prom::Registry>();
  EXPECT_TRUE(r->Register(GoldenCollector()).ok());
  return r;
}

TEST(MetricsHandlerTest, ServesTheNegotiatedFormatAndEncoding) {
  const auto registry = GoldenRegistry();
  prom::Snapshot snap;
  // Gathered once up front, so each case's expected body can be built with Encode.
  ASSERT_TRUE(registry->Gather(snap).ok());
  prom::MetricsHandler handler(registry);

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    prom::Format format;
    prom::Encoding encoding;
  };
  // Header names match without regard to case, q=0 refuses an encoding, and the highest q wins
  // across all fields of a name.
  const Case cases[] = {
      {{}, prom::Format::kText, prom::Encoding::kIdentity},
      {{{"Accept", std::string(kDelimited)}},
       prom::Format::kProtoDelimited,
       prom::Encoding::kIdentity},
      {{{"Accept-Encoding", "gzip"}}, prom::Format::kText, prom::Encoding::kGzip},
      {{{"Accept", std::string(kDelimited)}, {"Accept-Encoding", "gzip"}},
       prom::Format::kProtoDelimited,
       prom::Encoding::kGzip},
      {{{"accept", std::string(kCompact)}, {"accept-encoding", "gzip;q=0.5, zstd"}},
       prom::Format::kProtoCompact,
       prom::Encoding::kZstd},
      {{{"Accept-Encoding", "gzip;q=0"}}, prom::Format::kText, prom::Encoding::kIdentity},
      // Repeated fields combine as one list.
      {{{"Accept", "text/plain;q=0.2"}, {"Accept", std::string(kDelimited) + ";q=0.9"}},
       prom::Format::kProtoDelimited,
       prom::Encoding::kIdentity},
      {{{"Accept-Encoding", "gzip;q=0.1"}, {"Accept-Encoding", "zstd;q=0.2"}},
       prom::Format::kText,
       prom::Encoding::kZstd},
      // A malformed entry cuts only the rest of its own field.
      {{{"Accept-Encoding", "br;q=x, gzip"}, {"Accept-Encoding", "zstd;q=0.5"}},
       prom::Format::kText,
       prom::Encoding::kZstd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(c.format) << ", "
                                    << prom::EncodingName(c.encoding));
    const http::Request r = MakeRequest(c.headers);
    http::ResponseWriter w;
    handler.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), prom::ContentType(c.format));
    if (c.encoding == prom::Encoding::kIdentity) {
      // Identity sends no Content-Encoding header at all.
      EXPECT_FALSE(w.Header().Has("Content-Encoding"));
    } else {
      EXPECT_EQ(w.Header().Get("Content-Encoding"), prom::EncodingName(c.encoding));
    }
    std::string want;
    prom::Encode(c.format, snap, want);
    // Decoded independently and compared with a fresh encoding of the same snapshot, so format and
    // compression are both checked.
    const std::optional<std::string> plain = Decompress(c.encoding, w.body());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, want);
  }
}

TEST(MetricsHandlerTest, GatherErrorGives500WithTheErrorsThenRecovers) {
  // Static, so the lambda can use it without capturing it.
  static const prom::Desc dup{"t_dup", "Dup.", {"x"}};
  // Atomic flag that the test flips to make the collector stop failing.
  std::atomic<bool> faulty = true;
  const auto registry = GoldenRegistry();
  ASSERT_TRUE(registry
                  ->Register(std::make_shared<FuncCollector>([&faulty](prom::Channel& ch) {
                    if (!faulty) return;
                    // Two metrics with the same label value under one descriptor make Gather fail
                    // with one error.
                    for (int i = 0; i < 2; ++i) {
                      ch.Send(prom::MustNewConstMetric(dup, prom::ValueType::kGauge, i, "a"));
                    }
                  }))
                  .ok());
  prom::Snapshot snap;
  // Gathered directly to get the error text that the 500 body must carry.
  const utils::Status st = registry->Gather(snap);
  ASSERT_FALSE(st.ok());
  prom::MetricsHandler handler(registry);

  // Asking for protobuf and compression changes nothing in the error reply.
  const http::Request r =
      MakeRequest({{"Accept", std::string(kDelimited)}, {"Accept-Encoding", "gzip"}});
  http::ResponseWriter w;
  handler.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(w.Header().Has("Content-Encoding"));
  EXPECT_EQ(w.body(),
            "An error has occurred while serving metrics:\n\n" + std::string(st.message()) + "\n");
  // The message must start with the error-count line.
  EXPECT_EQ(std::string(st.message()).rfind("1 error(s) occurred:\n* ", 0), 0u);

  // The next scrape on this thread reuses the handler's snapshot and is whole again.
  faulty = false;
  http::ResponseWriter w2;
  handler.ServeHTTP(w2, MakeRequest({}));
  EXPECT_EQ(w2.status(), 200);
  EXPECT_EQ(w2.body(), kGoldenText);
}

// Concurrent scrapes share gathers, but none is answered from a gather that started before
// it arrived: the collector reports the number of scrapes begun when it runs, and each answer
// must show at least the count of its own scrape.
TEST(MetricsHandlerTest, ConcurrentScrapesShareFreshGathers) {
  // Static, so the lambda can use it without capturing it.
  static const prom::Desc begun_desc{"t_begun", "Scrapes begun.", {}};
  std::atomic<int> begun = 0;
  const auto registry = std::make_shared<prom::Registry>();
  ASSERT_TRUE(registry
                  ->Register(std::make_shared<FuncCollector>([&begun](prom::Channel& ch) {
                    // Reads the count before sleeping, so a gather that started earlier reports a
                    // lower count; the sleep widens the window in which scrapes overlap and share
                    // a gather.
                    const int seen = begun.load();
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    ch.Send(prom::MustNewConstMetric(begun_desc, prom::ValueType::kGauge, seen));
                  }))
                  .ok());
  prom::MetricsHandler handler(registry);

  constexpr int kThreads = 8;
  constexpr int kScrapes = 25;
  std::atomic<int> stale = 0;
  std::atomic<int> bad = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kScrapes; ++i) {
        // Marks this scrape as begun before sending the request, so any gather that answers it
        // must read at least this number.
        const int mine = ++begun;
        http::ResponseWriter w;
        handler.ServeHTTP(
            w,
            MakeRequest(t % 2 ? std::vector<std::pair<std::string, std::string>>{{"Accept-Encoding",
                                                                                  "gzip"}}
                              : std::vector<std::pair<std::string, std::string>>{}));
        std::string body = w.body();
        if (t % 2) {
          const std::optional<std::string> plain = Decompress(prom::Encoding::kGzip, body);
          if (!plain) {
            ++bad;
            continue;
          }
          body = *plain;
        }
        // at + 9 skips the "\nt_begun " prefix to reach the number.
        const size_t at = body.find("\nt_begun ");
        if (w.status() != 200 || at == std::string::npos) {
          ++bad;
          continue;
        }
        // A smaller value means the answer came from a gather begun before this scrape.
        if (std::stoi(body.substr(at + 9)) < mine) ++stale;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(stale, 0);
  // Fewer gathers than the 200 scrapes shows that some gathers were shared.
  EXPECT_LT(handler.gathers(), uint64_t{kThreads * kScrapes});
}

}  // namespace
}  // namespace prom_test
