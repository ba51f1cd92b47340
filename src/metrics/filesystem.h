#pragma once

#include <memory>

#include "prom/desc.h"

namespace metrics {

// Builds the FilesystemCollector (see filesystem.cpp). Never fails.
std::shared_ptr<prom::Collector> NewFilesystemCollector();

}  // namespace metrics
