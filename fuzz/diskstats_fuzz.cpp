// The /proc/diskstats parser over arbitrary text: it must never crash, and every record it
// accepts must be one the rules allow.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kstat/diskstats.h"
#include "kstat/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<kstat::DiskStats> recs;
  const utils::Status st = kstat::ParseDiskStats(text, recs);
  if (!st.ok() && !recs.empty()) __builtin_trap();
  for (const kstat::DiskStats& r : recs) {
    if (r.field_count < kstat::kDiskStatsMinFields || r.field_count > kstat::kDiskStatsMaxFields) {
      __builtin_trap();
    }
    const std::string_view name = r.device_name;
    if (name.empty() || name.data() < text.data() || name.data() + name.size() > text.end()) {
      __builtin_trap();
    }
    for (const char c : name) {
      if (kstat::IsSpace(c)) __builtin_trap();
    }
    for (size_t i = r.field_count - 3; i < kstat::kDiskStatsCounters; ++i) {
      if (r.stats[i] != 0) __builtin_trap();
    }
  }
  return 0;
}
