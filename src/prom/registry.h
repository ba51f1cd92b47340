#pragma once

// A metrics registry: holds collectors and gathers their samples into a snapshot. It holds
// nothing of its own (no runtime or process collectors). Thread-safe: any number of gathers
// may run at once, each calling every collector once.

#include <memory>
#include <mutex>
#include <vector>

#include "prom/desc.h"
#include "prom/snapshot.h"
#include "utils/result.h"

namespace prom {

class Registry {
 public:
  // Registers a collector. A collector that describes nothing is accepted unchecked; one that
  // describes an invalid descriptor is refused with that descriptor's error.
  utils::Status Register(std::shared_ptr<const Collector> c);

  // Runs every collector once, in registration order, on the calling thread, into snap (which
  // is cleared first), then checks and orders the samples. On error the snapshot must not be
  // served.
  utils::Status Gather(Snapshot& snap) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
};

}  // namespace prom
