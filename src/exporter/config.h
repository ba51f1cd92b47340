#pragma once

// The common configuration and its built-in defaults.

#include <chrono>
#include <string>

#include "logger/logger.h"

namespace exporter {

struct Config {
  logger::Config Logging;
  std::string Address;
  int Port = 0;
  std::string MetricsPath;
};

// The built-in configuration, copied into every new Server; nothing changes it.
const Config& DefaultConfig();

}  // namespace exporter
