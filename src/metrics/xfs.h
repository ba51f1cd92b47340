#pragma once

#include <memory>

#include "prom/desc.h"

namespace metrics {

// Builds the XFSCollector (see xfs.cpp). Never fails.
std::shared_ptr<prom::Collector> NewXFSCollector();

}  // namespace metrics
