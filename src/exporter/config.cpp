/*
 * Builds the built-in configuration on first call and never frees it, so references to it stay
 * valid.
 */
#include "exporter/config.h"

namespace exporter {

const Config& DefaultConfig() {
  static const Config* config = new Config{
      logger::Config{
          "debug",
          "/var/log/brenvik-exporter/tessellor.log",
          "10MB",
          std::chrono::hours(168),
      },
      "0.0.0.0",
      9121,
      "/metrics",
  };
  return *config;
}

}  // namespace exporter
