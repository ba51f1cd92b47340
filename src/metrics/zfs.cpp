#include "metrics/zfs.h"

namespace metrics {
namespace {

// Placeholder until the collector is written: sends nothing.
class Placeholder final : public prom::Collector {
 public:
  void Describe(prom::DescChannel&) const override {}
  void Collect(prom::Channel&) const override {}
};

}  // namespace

std::shared_ptr<prom::Collector> NewZFSCollector() { return std::make_shared<Placeholder>(); }

}  // namespace metrics
