#pragma once

#include <memory>

#include "prom/desc.h"

namespace metrics {

// Builds the ZFSCollector (see zfs.cpp). Never fails.
std::shared_ptr<prom::Collector> NewZFSCollector();

}  // namespace metrics
