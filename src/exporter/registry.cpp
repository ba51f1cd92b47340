/*
 * A Collector that keeps a lock-guarded list of collectors and forwards each scrape to them in
 * order. One process-wide instance is lent to a metrics registry without ownership.
 */
#include "exporter/registry.h"

#include <mutex>

namespace exporter {

void Registry::Register(std::shared_ptr<const Metric> m) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(m));
}

std::vector<std::shared_ptr<const Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Collect(prom::Channel& ch) const {
  // Runs over a copied snapshot, so no collector runs under the lock.
  for (const auto& m : GetMetrics()) m->Collect(ch);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

Registry& Instance() {
  static Registry* instance = new Registry;
  return *instance;
}

void Register(std::shared_ptr<const Metric> m) { Instance().Register(std::move(m)); }

utils::Status RegisterPrometheus(prom::Registry& reg) {
  // The instance lives for the whole process: share it without ownership.
  return reg.Register(std::shared_ptr<const prom::Collector>(&Instance(), [](const auto*) {}));
}

}  // namespace exporter
