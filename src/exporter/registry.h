#pragma once

// The collector registry: the program's ordered list of collectors and its bridge to the
// metrics registry. On every scrape its Collect calls each collector's Collect in
// registration order, one after the other, on the calling thread.
//
// Thread-safe: registration takes the lock for writing; a scrape takes it for reading only
// long enough to copy the list, and no collector runs under it.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "prom/desc.h"
#include "prom/registry.h"
#include "utils/result.h"

namespace exporter {

// The collector interface as the registry sees it.
using Metric = prom::Collector;

class Registry final : public prom::Collector {
 public:
  // Appends m; no duplicate check, no removal.
  void Register(std::shared_ptr<const Metric> m);
  // A snapshot of the list; later registrations do not change it.
  std::vector<std::shared_ptr<const Metric>> GetMetrics() const;

  // Describes nothing, so the metrics registry takes it unchecked.
  void Describe(prom::DescChannel&) const override {}
  void Collect(prom::Channel& ch) const override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Metric>> metrics_;
};

std::shared_ptr<Registry> NewRegistry();

// The process-wide instance, created on first use (during static initialisation, by the
// collectors' registration) and never destroyed.
Registry& Instance();

// Registers m with the process-wide instance.
void Register(std::shared_ptr<const Metric> m);

// Registers the process-wide instance with reg as one collector.
utils::Status RegisterPrometheus(prom::Registry& reg);

}  // namespace exporter
