// The encoders over the golden scrape: text byte for byte; protobuf decoded with libprotobuf
// and compared field by field; the protobuf text forms parsed back and compared as messages.

#include "prom/encode.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "golden.h"
#include "metrics.pb.h"
#include "prom/registry.h"

namespace prom_test {
namespace {

using io::prometheus::client::MetricFamily;

// Fixture that registers the golden collector in a fresh registry and gathers one snapshot, which
// each test encodes in the format it checks.
class EncodeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.Register(GoldenCollector()).ok());
    const utils::Status st = registry_.Gather(snap_);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // Encodes the fixture's snapshot in format f into a new string.
  std::string Encoded(prom::Format f) const {
    std::string out;
    prom::Encode(f, snap_, out);
    return out;
  }

  // The delimited form decoded, failing the test on trailing or broken bytes.
  std::vector<MetricFamily> DecodeDelimited() const {
    const std::string bytes = Encoded(prom::Format::kProtoDelimited);
    google::protobuf::io::ArrayInputStream in(bytes.data(), static_cast<int>(bytes.size()));
    std::vector<MetricFamily> out;
    // Reads length-prefixed messages until a parse fails; clean_eof is true only when the input
    // ended exactly at a message boundary, so a failure with it false means trailing or broken
    // bytes.
    while (true) {
      MetricFamily mf;
      bool clean_eof = false;
      if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &in, &clean_eof)) {
        EXPECT_TRUE(clean_eof) << "broken message after family " << out.size();
        break;
      }
      out.push_back(std::move(mf));
    }
    return out;
  }

  prom::Registry registry_;
  prom::Snapshot snap_;
};

bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;  // tells -0 from 0
}

TEST_F(EncodeTest, TextFormatIsByteExact) { EXPECT_EQ(Encoded(prom::Format::kText), kGoldenText); }

TEST_F(EncodeTest, DelimitedProtobufDecodesToTheSameFamilies) {
  const std::vector<MetricFamily> got = DecodeDelimited();
  const std::vector<ExpectedFamily>& want = GoldenFamilies();
  ASSERT_EQ(got.size(), want.size());
  for (size_t f = 0; f < want.size(); ++f) {
    SCOPED_TRACE(want[f].name);
    const MetricFamily& mf = got[f];
    EXPECT_EQ(mf.name(), want[f].name);
    EXPECT_EQ(mf.help(), want[f].help);
    EXPECT_TRUE(mf.has_type()) << "type must be written even when it is COUNTER (0)";
    EXPECT_EQ(static_cast<int>(mf.type()), want[f].type);
    ASSERT_EQ(mf.metric_size(), static_cast<int>(want[f].metrics.size()));
    for (int m = 0; m < mf.metric_size(); ++m) {
      SCOPED_TRACE(m);
      const auto& metric = mf.metric(m);
      const ExpectedMetric& exp = want[f].metrics[static_cast<size_t>(m)];
      ASSERT_EQ(metric.label_size(), static_cast<int>(exp.labels.size()));
      for (int l = 0; l < metric.label_size(); ++l) {
        EXPECT_EQ(metric.label(l).name(), exp.labels[static_cast<size_t>(l)].first);
        EXPECT_EQ(metric.label(l).value(), exp.labels[static_cast<size_t>(l)].second);
      }
      // Exactly the value field of the family's type, and no timestamp.
      EXPECT_EQ(metric.has_counter(), want[f].type == 0);
      EXPECT_EQ(metric.has_gauge(), want[f].type == 1);
      EXPECT_EQ(metric.has_untyped(), want[f].type == 3);
      EXPECT_FALSE(metric.has_timestamp_ms());
      // Takes the value from whichever field is set, falling back to untyped.
      const double v = metric.has_counter() ? metric.counter().value()
                       : metric.has_gauge() ? metric.gauge().value()
                                            : metric.untyped().value();
      EXPECT_TRUE(SameDouble(v, exp.value)) << v << " vs " << exp.value;
    }
  }
}

TEST_F(EncodeTest, DelimitedProtobufIsCanonical) {
  // libprotobuf writes fields in number order with minimal varints; so must we.
  std::string canonical;
  {
    // The braces end the output stream before canonical is compared.
    google::protobuf::io::StringOutputStream out(&canonical);
    for (const MetricFamily& mf : DecodeDelimited()) {
      ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(mf, &out));
    }
  }
  // Byte equality with libprotobuf's re-serialization shows field order and varint widths match.
  EXPECT_EQ(Encoded(prom::Format::kProtoDelimited), canonical);
}

// Each family's text: the lines from one starting with "name" at column 0 up to the next.
std::vector<std::string> SplitMultiline(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    // Splits before each "name" that starts a line, keeping the newline with the earlier part; for
    // example "name: a\nx\nname: b\n" gives "name: a\nx\n" and "name: b\n".
    size_t next = text.find("\nname", start);
    next = next == std::string::npos ? text.size() : next + 1;
    out.push_back(text.substr(start, next - start));
    start = next;
  }
  return out;
}

// Splits after each newline, keeping it; a last line without a newline is still returned.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t next = text.find('\n', start);
    next = next == std::string::npos ? text.size() : next + 1;
    out.push_back(text.substr(start, next - start));
    start = next;
  }
  return out;
}

TEST_F(EncodeTest, ProtobufTextFormsParseToTheDelimitedMessages) {
  const std::vector<MetricFamily> decoded = DecodeDelimited();
  ASSERT_EQ(decoded.size(), GoldenFamilies().size());
  struct Case {
    prom::Format format;
    std::vector<std::string> (*split)(const std::string&);
  };
  // The text form splits per family at each top-level name field; the compact form has one family
  // per line.
  for (const Case& c : {Case{prom::Format::kProtoText, SplitMultiline},
                        Case{prom::Format::kProtoCompact, SplitLines}}) {
    const std::string text = Encoded(c.format);
    SCOPED_TRACE(text);
    const std::vector<std::string> parts = c.split(text);
    ASSERT_EQ(parts.size(), decoded.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].back(), '\n');
      if (c.format == prom::Format::kProtoCompact) {
        EXPECT_EQ(parts[i].find('\n'), parts[i].size() - 1) << "not one line: " << parts[i];
      }
      MetricFamily parsed;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(parts[i], &parsed)) << parts[i];
      google::protobuf::util::DefaultFieldComparator cmp;
      // Without this, the NaN sample would make the escape family differ from itself.
      cmp.set_treat_nan_as_equal(true);
      google::protobuf::util::MessageDifferencer diff;
      diff.set_field_comparator(&cmp);
      std::string report;
      diff.ReportDifferencesToString(&report);
      EXPECT_TRUE(diff.Compare(parsed, decoded[i])) << report;
      // Compare ignores the sign of zero; the serialized bytes do not.
      EXPECT_EQ(parsed.SerializeAsString(), decoded[i].SerializeAsString());
    }
  }
}

// An empty registry gathers no families, and every format then encodes to an empty string.
TEST(EncodeEmptyTest, NoFamiliesGiveNoBytes) {
  prom::Registry registry;
  prom::Snapshot snap;
  ASSERT_TRUE(registry.Gather(snap).ok());
  EXPECT_TRUE(snap.families().empty());
  for (const prom::Format f : {prom::Format::kText, prom::Format::kProtoDelimited,
                               prom::Format::kProtoText, prom::Format::kProtoCompact}) {
    std::string out;
    prom::Encode(f, snap, out);
    EXPECT_EQ(out, "") << static_cast<int>(f);
  }
}

}  // namespace
}  // namespace prom_test
