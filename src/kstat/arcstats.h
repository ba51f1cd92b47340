#pragma once

// The ZFS ARC statistics file (spl/kstat/zfs/arcstats): one statistic a line, as its name,
// its data type and its value separated by white space.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kstat {

// The statistics that are exported.
enum class ArcStat : uint8_t { kHits, kMisses, kSize };

struct ArcStatValue {
  ArcStat stat;
  double value;
};

// The statistic on one line, when the line has at least three fields, its first field is
// exactly "hits", "misses" or "size", and its third parses as a 64-bit floating-point number;
// otherwise nothing. The second field (the data type) is not looked at.
std::optional<ArcStatValue> ParseArcstatsLine(std::string_view line);

}  // namespace kstat
