#pragma once

// The hand-built scrape every encoder test and the handler test share, and small collectors
// for the gather tests.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/desc.h"

namespace prom_test {

// Five families, collected out of order and interleaved: a counter, two gauges (one with its
// labels declared in non-alphabetical order), two untyped (one without labels, one with label
// values that need escaping), carrying 0, -0, 1.5, 123456, 1234567, 0.0001, 0.00001, 1e21,
// NaN, +Inf and -Inf.
std::shared_ptr<const prom::Collector> GoldenCollector();

// The text format 0.0.4 of the golden collector, byte for byte.
extern const std::string_view kGoldenText;

struct ExpectedMetric {
  std::vector<std::pair<std::string, std::string>> labels;  // in the order they must appear
  double value;
};

struct ExpectedFamily {
  std::string name;
  std::string help;
  int type;  // io.prometheus.client.MetricType
  std::vector<ExpectedMetric> metrics;
};

// The golden collector's families as the protobuf form must carry them, in order.
const std::vector<ExpectedFamily>& GoldenFamilies();

// A collector that describes nothing and collects by calling a function.
class FuncCollector final : public prom::Collector {
 public:
  explicit FuncCollector(std::function<void(prom::Channel&)> fn) : fn_(std::move(fn)) {}
  void Describe(prom::DescChannel&) const override {}
  void Collect(prom::Channel& ch) const override { fn_(ch); }

 private:
  std::function<void(prom::Channel&)> fn_;
};

}  // namespace prom_test
