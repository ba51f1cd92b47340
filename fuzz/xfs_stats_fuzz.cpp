// The XFS stats parser over arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kstat/xfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kstat::XfsStats stats;
  if (!kstat::ParseXfsStats(text, stats).ok()) return 0;
  // Only the xpc line holds values beyond 32 bits.
  for (size_t line = 0; line < kstat::kXfsStatCount; ++line) {
    if (line == static_cast<size_t>(kstat::XfsStat::kXpc)) continue;
    for (const uint64_t v : stats.values[line]) {
      if (v > UINT32_MAX) __builtin_trap();
    }
  }
  return 0;
}
