// The option parser over arbitrary command lines: arguments are the input split at NUL bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  // Each NUL ends an argument, so adjacent NULs give an empty one: "a\0\0b" gives "a", "", "b".
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  // Bytes after the last NUL form one more argument, but input ending in NUL adds no empty one.
  if (!cur.empty()) args.push_back(cur);
  std::string uri, config;
  bool insecure = false, use = false;
  std::chrono::nanoseconds interval{};
  int64_t limit = 0;
  // Options of each kind the parser offers (string, bool, duration, int), with and without
  // one-letter forms, plus the -h help form.
  utils::FlagSet f;
  f.String("scrape_uri", 's', &uri, "", "Scrape URI");
  f.Bool("insecure", 0, &insecure, false, "insecure");
  f.String("config", 'c', &config, "/etc/x.yaml", "Configuration file");
  f.HelpShort('h');
  f.Duration("rate_limit_interval", 0, &interval, "1s", "rate limit interval");
  f.Int("rate_limit_size", 0, &limit, "100", "rate limit size");
  f.Bool("use_ratelimit", 0, &use, false, "use rate limit");
  const utils::FlagSet::Result r = f.Parse(args);
  // An error outcome must carry a message; Usage then exercises the help text over every defined
  // option.
  if (r.outcome == utils::FlagSet::Outcome::kError && r.message.empty()) __builtin_trap();
  (void)f.Usage("tessellor");
  return 0;
}
