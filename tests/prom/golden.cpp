/*
 * Builds the shared golden scrape in three forms: a collector that sends eleven constant metrics
 * for five descriptors in an order unlike the output, the exact text exposition expected from it,
 * and the same data as expected protobuf families. The text, the family list and what Collect
 * sends must agree, so a changed value or label has to change in all three.
 */
#include "golden.h"

#include <limits>

namespace prom_test {
namespace {

using prom::MustNewConstMetric;
using prom::ValueType;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Backslash, double quote, newline, and a tab and a non-ASCII letter that the text format
// keeps as they are.
constexpr std::string_view kAwkward = "C:\\dir \"x\"\nnext\t\xC2\xB5s";

class Golden final : public prom::Collector {
 public:
  void Describe(prom::DescChannel& ch) const override {
    for (const prom::Desc* d : {&zone_, &io_, &build_, &escape_, &ratio_}) ch.Send(*d);
  }

  // Families are interleaved and each family's metrics arrive out of label order, so the encoders
  // must group and sort them.
  void Collect(prom::Channel& ch) const override {
    // 1234567 prints as 1.234567e+06 while 123456 stays plain, pinning where the text form
    // switches to exponents.
    ch.Send(MustNewConstMetric(zone_, ValueType::kGauge, 1234567, "b", "sda"));
    ch.Send(MustNewConstMetric(io_, ValueType::kCounter, 123456, "write"));
    ch.Send(MustNewConstMetric(escape_, ValueType::kUntyped, kInf, "plain"));
    ch.Send(MustNewConstMetric(zone_, ValueType::kGauge, 0.0, "a", "sdb"));
    // 0.00001 prints as 1e-05 while 0.0001 stays plain.
    ch.Send(MustNewConstMetric(ratio_, ValueType::kGauge, 0.00001, "tiny"));
    ch.Send(MustNewConstMetric(build_, ValueType::kUntyped, 1e21));
    ch.Send(MustNewConstMetric(io_, ValueType::kCounter, 1.5, "read"));
    ch.Send(MustNewConstMetric(escape_, ValueType::kUntyped, kNaN, kAwkward));
    // -0.0 must print as -0 in text and keep its sign bit in protobuf.
    ch.Send(MustNewConstMetric(zone_, ValueType::kGauge, -0.0, "a", "sda"));
    ch.Send(MustNewConstMetric(ratio_, ValueType::kGauge, 0.0001, "small"));
    ch.Send(MustNewConstMetric(escape_, ValueType::kUntyped, -kInf, ""));
  }

 private:
  // Declared as (zone, device): the output orders by (device, zone).
  prom::Desc zone_{"tess_zone_bytes", "Bytes per zone.", {"zone", "device"}};
  // The text help escapes the newline and backslashes but keeps the quotes as they are.
  prom::Desc io_{"tess_io_total", "Total \"I/O\".\nCounted by \\kernel\\.", {"op"}};
  prom::Desc build_{"tess_build_info", "Build information.", {}};
  prom::Desc escape_{"tess_escape", "Label values that need escaping.", {"path"}};
  prom::Desc ratio_{"tess_ratio", "Small ratios.", {"kind"}};
};

}  // namespace

// Each call returns a new collector instance.
std::shared_ptr<const prom::Collector> GoldenCollector() { return std::make_shared<Golden>(); }

// The tab and the micro sign stand as they are; the rest is a raw literal.
const std::string_view kGoldenText =
    R"(# HELP tess_build_info Build information.
# TYPE tess_build_info untyped
tess_build_info 1e+21
# HELP tess_escape Label values that need escaping.
# TYPE tess_escape untyped
tess_escape{path=""} -Inf
tess_escape{path="C:\\dir \"x\"\nnext)"
    "\t\xC2\xB5"
    R"(s"} NaN
tess_escape{path="plain"} +Inf
# HELP tess_io_total Total "I/O".\nCounted by \\kernel\\.
# TYPE tess_io_total counter
tess_io_total{op="read"} 1.5
tess_io_total{op="write"} 123456
# HELP tess_ratio Small ratios.
# TYPE tess_ratio gauge
tess_ratio{kind="small"} 0.0001
tess_ratio{kind="tiny"} 1e-05
# HELP tess_zone_bytes Bytes per zone.
# TYPE tess_zone_bytes gauge
tess_zone_bytes{device="sda",zone="a"} -0
tess_zone_bytes{device="sda",zone="b"} 1.234567e+06
tess_zone_bytes{device="sdb",zone="a"} 0
)";

const std::vector<ExpectedFamily>& GoldenFamilies() {
  // MetricType numbers as the protobuf carries them.
  constexpr int kCounter = 0, kGauge = 1, kUntyped = 3;
  // Built on the first call and then returned by reference; families are sorted by name, metrics
  // by label values, and labels by name.
  static const std::vector<ExpectedFamily> families = {
      {"tess_build_info", "Build information.", kUntyped, {{{}, 1e21}}},
      {"tess_escape",
       "Label values that need escaping.",
       kUntyped,
       {{{{"path", ""}}, -kInf},
        {{{"path", std::string(kAwkward)}}, kNaN},
        {{{"path", "plain"}}, kInf}}},
      {"tess_io_total",
       "Total \"I/O\".\nCounted by \\kernel\\.",
       kCounter,
       {{{{"op", "read"}}, 1.5}, {{{"op", "write"}}, 123456}}},
      {"tess_ratio",
       "Small ratios.",
       kGauge,
       {{{{"kind", "small"}}, 0.0001}, {{{"kind", "tiny"}}, 0.00001}}},
      {"tess_zone_bytes",
       "Bytes per zone.",
       kGauge,
       {{{{"device", "sda"}, {"zone", "a"}}, -0.0},
        {{{"device", "sda"}, {"zone", "b"}}, 1234567},
        {{{"device", "sdb"}, {"zone", "a"}}, 0.0}}},
  };
  return families;
}

}  // namespace prom_test
