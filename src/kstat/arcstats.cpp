#include "kstat/arcstats.h"

#include "kstat/text.h"

namespace kstat {

std::optional<ArcStatValue> ParseArcstatsLine(std::string_view line) {
  const Fields<3> f(line);
  if (f.count < 3) return std::nullopt;
  ArcStat stat;
  if (f[0] == "hits") {
    stat = ArcStat::kHits;
  } else if (f[0] == "misses") {
    stat = ArcStat::kMisses;
  } else if (f[0] == "size") {
    stat = ArcStat::kSize;
  } else {
    // Checked before the number so that the other statistics (nearly all lines) cost no parse.
    return std::nullopt;
  }
  const utils::Result<double> v = ParseFloat64(f[2]);
  if (!v.ok()) return std::nullopt;
  return ArcStatValue{stat, *v};
}

}  // namespace kstat
