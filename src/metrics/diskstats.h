#pragma once

#include <memory>

#include "prom/desc.h"

namespace metrics {

// Builds the DiskStatsCollector (see diskstats.cpp). Never fails.
std::shared_ptr<prom::Collector> NewDiskStatsCollector();

}  // namespace metrics
