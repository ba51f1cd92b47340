/*
 * Implements descriptors and the name rules behind them. The constructor never refuses its input.
 * It truncates over-long label lists and builds a sorted index over the label names. It then
 * records in status_ the first error it finds, checking label count, metric name, label names and
 * duplicates in that order.
 */
#include "prom/desc.h"

#include <fmt/format.h>

#include <algorithm>

namespace prom {

std::string_view TypeName(ValueType t) {
  switch (t) {
    case ValueType::kCounter: return "counter";
    case ValueType::kGauge: return "gauge";
    case ValueType::kUntyped: return "untyped";
  }
  return "untyped";
}

// An empty name yields an empty string whatever the other parts are; otherwise empty parts are
// skipped, so ("node", "", "x") gives "node_x".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

namespace {
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// A digit is allowed only after the first character, so "a1" passes and "1a" fails; colons are
// allowed anywhere, unlike in label names.
bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAlpha(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAlpha(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

Desc::Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels)
    : fq_name_(std::move(fq_name)), help_(std::move(help)), labels_(std::move(variable_labels)) {
  // Truncating first keeps every later index within the fixed sorted_ array.
  if (labels_.size() > kMaxLabels) {
    status_ = utils::Error(fmt::format("descriptor {:?} has {} labels, more than the {} allowed",
                                       fq_name_, labels_.size(), kMaxLabels));
    labels_.resize(kMaxLabels);
  }
  // Indices are sorted rather than names, so labels_ keeps the caller's order while sorted_ gives
  // the name order.
  for (size_t i = 0; i < labels_.size(); ++i) sorted_[i] = static_cast<uint8_t>(i);
  std::sort(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(labels_.size()),
            [this](uint8_t a, uint8_t b) { return labels_[a] < labels_[b]; });
  if (!status_.ok()) return;
  if (!IsValidMetricName(fq_name_)) {
    status_ = utils::Error(fmt::format("{:?} is not a valid metric name", fq_name_));
    return;
  }
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (!IsValidLabelName(labels_[sorted_[i]])) {
      status_ = utils::Error(fmt::format("{:?} is not a valid label name for metric {:?}",
                                         labels_[sorted_[i]], fq_name_));
      return;
    }
    // Sorting makes duplicates adjacent: {"b", "a", "b"} sorts to indices 1, 0, 2, and the names
    // at sorted positions 1 and 2 are equal.
    if (i > 0 && labels_[sorted_[i]] == labels_[sorted_[i - 1]]) {
      status_ = utils::Error(
          fmt::format("duplicate label names in variable labels for metric {:?}", fq_name_));
      return;
    }
  }
}

// Comparing both name lists in sorted order ignores their original order, so {"a", "b"} matches
// {"b", "a"}.
bool Desc::SameLabelNames(const Desc& other) const {
  if (labels_.size() != other.labels_.size()) return false;
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (labels_[sorted_[i]] != other.labels_[other.sorted_[i]]) return false;
  }
  return true;
}

Metric MustNewConstMetric(const Desc& desc, ValueType type, double value,
                          std::span<const std::string_view> labels) {
  Metric m;
  m.desc = &desc;
  m.type = type;
  m.value = value;
  // The true count is kept even past kMaxLabels, while only the first kMaxLabels values are
  // copied.
  m.label_count = static_cast<uint32_t>(labels.size());
  for (size_t i = 0; i < labels.size() && i < kMaxLabels; ++i) m.labels[i] = labels[i];
  return m;
}

}  // namespace prom
