/*
 * Keeps the scrape URI and insecure options in one process-wide Options and binds them to a
 * FlagSet. After parsing, it replaces an invalid non-empty URI by the built-in one and warns about
 * insecure mode.
 */
#include "config/options.h"

#include "logger/logger.h"
#include "utils/uri.h"

namespace config {

Options& GetOptions() {
  // Allocated once and never freed, so the flag pointers into it stay valid for the whole process.
  static Options* o = new Options;
  return *o;
}

void DefineFlags(utils::FlagSet& flags) {
  Options& o = GetOptions();
  flags.String("scrape_uri", 's', &o.scrape_uri, kDefaultScrapeURI, "Scrape URI");
  flags.Bool("insecure", 0, &o.insecure, false,
             "Ignore server certificate if using https, Default: false.");
}

void CheckFlags() {
  Options& o = GetOptions();
  if (!o.scrape_uri.empty()) {
    if (utils::Status st = utils::ValidateURI(o.scrape_uri); !st.ok()) {
      logger::Warnf("Invalid scrape uri: {}", st.error());
      logger::Warnf("Use default scrape uri: {}", kDefaultScrapeURI);
      o.scrape_uri = kDefaultScrapeURI;
    }
  }
  if (o.insecure)
    logger::Warnf("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace config
