#pragma once

#include <string>

namespace config {

// The exporter settings: read from the configuration file, the scrape URI then taken from the
// command line. Kept in the Server; nothing else reads them.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

}  // namespace config
