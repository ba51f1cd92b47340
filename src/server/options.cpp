/*
 * Holds the process-wide rate-limit options and binds them to three command-line flags.
 */
#include "server/options.h"

namespace server {

// Allocated once and never freed, so the object stays valid for every later reader.
RateLimitOptions& GetRateLimitOptions() {
  static RateLimitOptions* o = new RateLimitOptions;
  return *o;
}

// The flags write straight into the shared options; use_ratelimit defaults to false.
void DefineFlags(utils::FlagSet& flags) {
  RateLimitOptions& o = GetRateLimitOptions();
  flags.Duration("rate_limit_interval", 0, &o.interval, "1s", "rate limit interval");
  flags.Int("rate_limit_size", 0, &o.size, "100", "rate limit size");
  flags.Bool("use_ratelimit", 0, &o.use, false, "use rate limit");
}

}  // namespace server
