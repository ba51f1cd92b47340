#pragma once

// The options of the exporter settings: scrape_uri (-s) and insecure.

#include <string>

#include "utils/flags.h"

namespace config {

// The built-in scrape URI: empty.
inline constexpr const char* kDefaultScrapeURI = "";

struct Options {
  std::string scrape_uri;
  bool insecure = false;
};

// The values of the options (their defaults until the command line is parsed).
Options& GetOptions();

void DefineFlags(utils::FlagSet& flags);

// The checks right after the parse: a scrape URI that does not validate is warned about and
// replaced by the built-in one; insecure mode is warned about.
void CheckFlags();

}  // namespace config
