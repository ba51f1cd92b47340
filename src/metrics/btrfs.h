#pragma once

#include <memory>

#include "prom/desc.h"

namespace metrics {

// Builds the BtrfsCollector (see btrfs.cpp). Never fails.
std::shared_ptr<prom::Collector> NewBtrfsCollector();

}  // namespace metrics
