// The ZFS arcstats line parser over arbitrary file contents, line by line as the collector
// reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kstat/arcstats.h"
#include "kstat/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kstat::ForEachLine(text, [](std::string_view line) {
    const auto v = kstat::ParseArcstatsLine(line);
    if (v && v->stat != kstat::ArcStat::kHits && v->stat != kstat::ArcStat::kMisses &&
        v->stat != kstat::ArcStat::kSize) {
      __builtin_trap();
    }
    // Only lines that start with one of the three names can give a value.
    if (v) {
      const std::string_view t = kstat::TrimSpace(line);
      if (!t.starts_with("hits") && !t.starts_with("misses") && !t.starts_with("size")) {
        __builtin_trap();
      }
    }
    return utils::Ok();
  });
  return 0;
}
