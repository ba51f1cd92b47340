#pragma once

// Metric descriptors, value types and constant samples: the plain model every collector
// builds and every encoder reads.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace prom {

enum class ValueType : uint8_t { kCounter, kGauge, kUntyped };

// "counter", "gauge" or "untyped".
std::string_view TypeName(ValueType t);

// The most variable labels a descriptor may have.
inline constexpr size_t kMaxLabels = 16;

// namespace_subsystem_name, leaving out empty parts.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

bool IsValidMetricName(std::string_view name);
// A valid label name that does not start with the reserved "__".
bool IsValidLabelName(std::string_view name);

// A metric family name, its help text and its variable label names (no constant labels).
// Immutable after construction and safe to share between threads. An invalid name is not
// refused here: the descriptor keeps the error, and every sample built from it fails the
// gather with that error.
class Desc {
 public:
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels);

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& label_names() const { return labels_; }
  // Positions of the labels in ascending order of their names.
  std::span<const uint8_t> sorted_order() const { return {sorted_.data(), labels_.size()}; }
  // The error that makes this descriptor unusable, if any.
  const utils::Status& status() const { return status_; }
  // Whether both have the same set of label names.
  bool SameLabelNames(const Desc& other) const;

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> labels_;
  std::array<uint8_t, kMaxLabels> sorted_{};
  utils::Status status_;
};

// A constant sample: descriptor, value type, value and label values in the descriptor's
// order. It borrows its descriptor and its label values. A channel copies the label values
// but keeps pointing at the descriptor, so a descriptor must outlive every gather that may
// hold its samples: collectors build their descriptors once and keep them for their life.
struct Metric {
  const Desc* desc = nullptr;
  ValueType type = ValueType::kUntyped;
  double value = 0;
  uint32_t label_count = 0;  // may exceed kMaxLabels; then only the first kMaxLabels are kept
  std::array<std::string_view, kMaxLabels> labels{};
};

// Builds a constant sample. A label count that differs from the descriptor's is not a crash:
// the gather that receives the sample fails with an error naming the descriptor.
template <typename... Labels>
Metric MustNewConstMetric(const Desc& desc, ValueType type, double value, const Labels&... labels) {
  Metric m;
  m.desc = &desc;
  m.type = type;
  m.value = value;
  m.label_count = sizeof...(labels);
  size_t i = 0;
  ((i < kMaxLabels ? (void)(m.labels[i++] = std::string_view(labels)) : (void)++i), ...);
  return m;
}

Metric MustNewConstMetric(const Desc& desc, ValueType type, double value,
                          std::span<const std::string_view> labels);

// Where a collector sends its samples during a gather.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void Send(const Metric& m) = 0;
};

// Where a collector announces its descriptors.
class DescChannel {
 public:
  virtual ~DescChannel() = default;
  virtual void Send(const Desc& d) = 0;
};

// The collector interface. Collect may run on several threads at once; a collector keeps
// everything of one call local to that call.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(DescChannel& ch) const = 0;
  virtual void Collect(Channel& ch) const = 0;
};

}  // namespace prom
