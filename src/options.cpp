// The command-line options, defined while the program initialises, in this fixed order (the
// order of the usage text): the exporter settings' scrape_uri and insecure, the
// configuration file, the rate limiter's three options. Each package defines its own.
//
// Linked into the program as an object, like the collectors' registration.

#include "config/options.h"

#include "exporter/options.h"
#include "server/options.h"
#include "utils/flags.h"

namespace {

[[maybe_unused]] const bool kDefined = [] {
  utils::FlagSet& flags = utils::CommandLine();
  config::DefineFlags(flags);
  exporter::DefineFlags(flags);
  server::DefineFlags(flags);
  return true;
}();

}  // namespace
