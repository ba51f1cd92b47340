#pragma once

// typedDesc: a metric descriptor paired with the value type of its samples, shared by the
// collectors. A collector builds each one once, at construction, and keeps it for its life:
// the samples it makes borrow the descriptor.

#include <utility>

#include "prom/desc.h"

namespace metrics {

struct typedDesc {
  typedDesc(prom::Desc d, prom::ValueType t) : desc(std::move(d)), value_type(t) {}

  // A constant sample of this descriptor: the value, then the label values in the order of
  // the descriptor's variable labels. The sample borrows the label values until it is sent.
  template <typename... Labels>
  prom::Metric mustNewConstMetric(double value, const Labels&... labels) const {
    return prom::MustNewConstMetric(desc, value_type, value, labels...);
  }

  prom::Desc desc;
  prom::ValueType value_type;
};

}  // namespace metrics
