/*
 * Registers collectors and gathers them into a snapshot. Register has a collector describe itself
 * into a channel that keeps only the first invalid descriptor's error, and adds the collector only
 * if there is none.
 */
#include "prom/registry.h"

#include <fmt/format.h>

namespace prom {
namespace {

class SnapshotChannel final : public Channel {
 public:
  explicit SnapshotChannel(Snapshot& s) : s_(s) {}
  void Send(const Metric& m) override { s_.Add(m); }

 private:
  Snapshot& s_;
};

class CheckingDescChannel final : public DescChannel {
 public:
  void Send(const Desc& d) override {
    if (status.ok() && !d.status().ok()) {
      status = utils::Error(
          fmt::format("descriptor {:?} is invalid: {}", d.fq_name(), d.status().message()));
    }
  }
  utils::Status status;
};

}  // namespace

utils::Status Registry::Register(std::shared_ptr<const Collector> c) {
  CheckingDescChannel ch;
  c->Describe(ch);
  if (!ch.status.ok()) return ch.status;
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(c));
  return utils::Ok();
}

utils::Status Registry::Gather(Snapshot& snap) const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Collectors run on a copy of the list, so mu_ is not held during collection and Register can
    // proceed meanwhile.
    collectors = collectors_;
  }
  snap.Clear();
  SnapshotChannel ch(snap);
  for (const auto& c : collectors) c->Collect(ch);
  // Finish checks and orders what was collected.
  return snap.Finish();
}

}  // namespace prom
