// Gather checks: every fault of a scrape reported together, nothing served; repair of label
// values that are not UTF-8.

#include "prom/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "golden.h"
#include "prom/encode.h"

namespace prom_test {
namespace {

using prom::Channel;
using prom::Desc;
using prom::MustNewConstMetric;
using prom::ValueType;
using testing::HasSubstr;
using testing::StartsWith;

// Descriptors the faulty collectors use; they outlive every snapshot.
struct Descs {
  Desc dup{"t_dup", "Dup.", {"b", "a"}};
  Desc dup_reordered{"t_dup", "Dup.", {"a", "b"}};
  Desc nolabel{"t_plain", "Plain.", {}};
  Desc help1{"t_help", "One help.", {"x"}};
  Desc help2{"t_help", "Other help.", {"x"}};
  Desc names1{"t_names", "Names.", {"x"}};
  Desc names2{"t_names", "Names.", {"y"}};
  Desc type{"t_type", "Type.", {"x"}};
  Desc bad_name{"0t_bad", "Bad name.", {}};
  Desc bad_label{"t_bad_label", "Bad label.", {"__x"}};
  Desc count{"t_count", "Count.", {"x", "y"}};
};
const Descs& D() {
  static const Descs d;
  return d;
}

struct Fault {
  const char* what;
  void (*collect)(Channel&);
  const char* message;  // a part of the error line
};

const Fault kFaults[] = {
    {"duplicate sample",
     [](Channel& ch) {
       ch.Send(MustNewConstMetric(D().dup, ValueType::kGauge, 1, "1", "2"));
       ch.Send(MustNewConstMetric(D().dup, ValueType::kGauge, 2, "1", "3"));
       ch.Send(MustNewConstMetric(D().dup, ValueType::kGauge, 3, "1", "2"));
     },
     "was collected before with the same name and label values"},
    {"duplicate through a descriptor with the labels declared in another order",
     [](Channel& ch) {
       ch.Send(MustNewConstMetric(D().dup, ValueType::kGauge, 1, "b", "a"));
       ch.Send(MustNewConstMetric(D().dup_reordered, ValueType::kGauge, 2, "a", "b"));
     },
     "was collected before with the same name and label values"},
    {"duplicate sample without labels",
     [](Channel& ch) {
       ch.Send(MustNewConstMetric(D().nolabel, ValueType::kGauge, 1));
       ch.Send(MustNewConstMetric(D().nolabel, ValueType::kGauge, 1));
     },
     "was collected before with the same name and label values"},
    {"help mismatch",
     [](Channel& ch) {
       ch.Send(MustNewConstMetric(D().help1, ValueType::kGauge, 1, "a"));
       ch.Send(MustNewConstMetric(D().help2, ValueType::kGauge, 1, "b"));
     },
     "has help \"Other help.\" but should have \"One help.\""},
    {"label names mismatch",
     [](Channel& ch) {
       ch.Send(MustNewConstMetric(D().names1, ValueType::kGauge, 1, "a"));
       ch.Send(MustNewConstMetric(D().names2, ValueType::kGauge, 1, "b"));
     },
     "label dimensions inconsistent"},
    {"type mismatch",
     [](Channel& ch) {
       // The first collected sample decides, not the first in label order.
       ch.Send(MustNewConstMetric(D().type, ValueType::kCounter, 1, "b"));
       ch.Send(MustNewConstMetric(D().type, ValueType::kGauge, 1, "a"));
     },
     "should be a counter"},
    {"invalid metric name",
     [](Channel& ch) { ch.Send(MustNewConstMetric(D().bad_name, ValueType::kGauge, 1)); },
     "\"0t_bad\" is not a valid metric name"},
    {"invalid label name",
     [](Channel& ch) { ch.Send(MustNewConstMetric(D().bad_label, ValueType::kGauge, 1, "v")); },
     "\"__x\" is not a valid label name"},
    {"too few label values",
     [](Channel& ch) { ch.Send(MustNewConstMetric(D().count, ValueType::kGauge, 1, "a")); },
     "expected 2 label values but got 1"},
    {"more label values than a sample can hold",
     [](Channel& ch) {
       const std::vector<std::string_view> many(prom::kMaxLabels + 3, "v");
       ch.Send(MustNewConstMetric(D().count, ValueType::kGauge, 1,
                                  std::span<const std::string_view>(many)));
     },
     "expected 2 label values but got 19"},
};

std::vector<std::string> ErrorLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t p = text.find("\n* ");
  while (p != std::string_view::npos) {
    const size_t next = text.find("\n* ", p + 3);
    lines.emplace_back(text.substr(p + 3, next == std::string_view::npos ? next : next - p - 3));
    p = next;
  }
  return lines;
}

TEST(GatherTest, EachFaultIsAnError) {
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(f.what);
    prom::Registry r;
    ASSERT_TRUE(r.Register(std::make_shared<FuncCollector>(f.collect)).ok());
    ASSERT_TRUE(r.Register(GoldenCollector()).ok());  // good samples do not hide the fault
    prom::Snapshot snap;
    const utils::Status st = r.Gather(snap);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(std::string(st.message()), StartsWith("1 error(s) occurred:\n* "));
    const std::vector<std::string> lines = ErrorLines(st.message());
    ASSERT_EQ(lines.size(), 1u) << st.message();
    EXPECT_THAT(lines[0], HasSubstr(f.message));
  }
}

TEST(GatherTest, AllErrorsAreReportedTogetherAndAGoodGatherFollows) {
  std::atomic<bool> faulty = true;
  prom::Registry r;
  ASSERT_TRUE(r.Register(GoldenCollector()).ok());
  ASSERT_TRUE(r.Register(std::make_shared<FuncCollector>([&faulty](Channel& ch) {
                 if (!faulty) return;
                 for (const Fault& f : kFaults) f.collect(ch);
               })).ok());

  prom::Snapshot snap;
  const utils::Status st = r.Gather(snap);
  ASSERT_FALSE(st.ok());
  const std::string text(st.message());
  const size_t n = std::size(kFaults);
  EXPECT_THAT(text, StartsWith(std::to_string(n) + " error(s) occurred:\n* "));
  const std::vector<std::string> lines = ErrorLines(text);
  ASSERT_EQ(lines.size(), n) << text;
  for (const Fault& f : kFaults) EXPECT_THAT(text, HasSubstr(f.message)) << f.what;
  for (const std::string& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;

  // The same snapshot, gathered again without the faults: nothing of the bad gather is left.
  faulty = false;
  const utils::Status again = r.Gather(snap);
  ASSERT_TRUE(again.ok()) << again.message();
  std::string out;
  prom::EncodeText(snap, out);
  EXPECT_EQ(out, kGoldenText);
}

TEST(GatherTest, ReusedSnapshotMatchesAFreshOne) {
  // Enough label bytes to fill several storage blocks, one value larger than a block, and a
  // second gather with other values into the same snapshot.
  static const Desc d{"t_big", "Big.", {"v", "w"}};
  std::atomic<int> generation = 0;
  prom::Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<FuncCollector>([&generation](Channel& ch) {
                 const int g = generation;
                 for (int i = 0; i < 20000; ++i) {
                   const std::string v = std::to_string(i * 7919 % 20000) + "-" +
                                         std::string(static_cast<size_t>(i % 13), 'x');
                   const std::string w =
                       i == 777 ? std::string(100000 + g, 'w') : std::to_string(g);
                   ch.Send(MustNewConstMetric(d, ValueType::kGauge, i, v, w));
                 }
               })).ok());
  prom::Snapshot reused;
  for (int g = 0; g < 3; ++g) {
    generation = g;
    ASSERT_TRUE(r.Gather(reused).ok());
    prom::Snapshot fresh;
    ASSERT_TRUE(r.Gather(fresh).ok());
    std::string a, b;
    prom::EncodeText(reused, a);
    prom::EncodeText(fresh, b);
    EXPECT_EQ(reused.sample_count(), 20000u);
    EXPECT_TRUE(a == b) << "generation " << g;
    EXPECT_NE(a.find(std::string(100000 + g, 'w') + "\"} 777\n"), std::string::npos);
  }
}

TEST(GatherTest, InvalidUTF8InLabelValuesIsRepairedPerByte) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"ok\xFF", "ok\uFFFD"},
      {"\xC3", "\uFFFD"},  // truncated 2-byte sequence at the end
      {"\xE2\x82"
       "A",
       "\uFFFD\uFFFDA"},                                           // truncated 3-byte sequence
      {"\xC0\x80", "\uFFFD\uFFFD"},                                // overlong NUL
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},                      // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},            // above U+10FFFF
      {"\x80\xBF", "\uFFFD\uFFFD"},                                // lone continuation bytes
      {"\xC2\xB5\xFF\xF0\x9F\x98\x80", "\u00B5\uFFFD\U0001F600"},  // valid around invalid
      {"\xE2\x82\xE2\x82\xAC", "\uFFFD\uFFFD\u20AC"},  // a broken sequence, then a whole one
  };
  for (const Case& c : cases) {
    const Desc d{"t_utf8", "UTF-8.", {"v"}};
    prom::Registry r;
    ASSERT_TRUE(r.Register(std::make_shared<FuncCollector>([&](Channel& ch) {
                   ch.Send(MustNewConstMetric(d, ValueType::kGauge, 1, c.in));
                 })).ok());
    prom::Snapshot snap;
    const utils::Status st = r.Gather(snap);
    ASSERT_TRUE(st.ok()) << st.message();
    std::string out;
    prom::EncodeText(snap, out);
    EXPECT_EQ(out, "# HELP t_utf8 UTF-8.\n# TYPE t_utf8 gauge\nt_utf8{v=\"" + std::string(c.want) +
                       "\"} 1\n");
  }
}

}  // namespace
}  // namespace prom_test
