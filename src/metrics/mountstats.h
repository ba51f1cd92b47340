#pragma once

#include <memory>

#include "prom/desc.h"

namespace metrics {

// Builds the MountStatsCollector (see mountstats.cpp). Never fails.
std::shared_ptr<prom::Collector> NewMountStatsCollector();

}  // namespace metrics
