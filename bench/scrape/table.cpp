/*
 * Collects per-host benchmark figures over repetitions and prints them as fixed-width rows.
 * Table::Add appends each value, and its goal limit if any, to the row for that host and figure.
 * Print reduces each row to the median value, a median ratio to the goal and an ok/MISS verdict.
 * Numbers are formatted with FormatValue and laid out by PrintRow, which PrintHeader also uses for
 * the column titles.
 */
#include "table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace scrape {
namespace {

// Takes the vector by value so the sort does not reorder the caller's values. An even count
// averages the two middle values, e.g. {4, 1, 3, 2} gives 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

void Table::Add(const std::string& host, const std::string& figure, const std::string& unit,
                double value, std::optional<Goal> goal) {
  // Linear search by host and figure. A row's unit, meaning and has_goal come from its first Add
  // and are not changed by later calls.
  auto it = std::find_if(rows_.begin(), rows_.end(),
                         [&](const Row& r) { return r.host == host && r.figure == figure; });
  if (it == rows_.end()) {
    rows_.push_back({host, figure, unit, goal ? goal->meaning : "", {}, {}, goal.has_value()});
    it = rows_.end() - 1;
  }
  it->values.push_back(value);
  if (goal) it->limits.push_back(goal->limit);
}

// Bytes and unitless figures always print as integers. Other figures get fewer decimals as they
// grow: 1234.5 gives "1235", 5.5 gives "5.50" and 0.01234 gives "0.012".
std::string FormatValue(double v, const std::string& unit) {
  char buf[64];
  const double a = std::fabs(v);
  if (unit == "B" || unit.empty()) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else if (a >= 1000) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else if (a >= 100) {
    std::snprintf(buf, sizeof buf, "%.1f", v);
  } else if (a >= 1) {
    std::snprintf(buf, sizeof buf, "%.2f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f", v);
  }
  return buf;
}

void PrintHeader() { PrintRow("piece", "figure", "value", "unit", "goal", "ratio", "", "detail"); }

void PrintRow(const std::string& piece, const std::string& figure, const std::string& value,
              const std::string& unit, const std::string& goal, const std::string& ratio,
              const std::string& verdict, const std::string& detail) {
  std::printf("%-16s %-58s %12s %-6s %-10s %6s %-4s %s\n", piece.c_str(), figure.c_str(),
              value.c_str(), unit.c_str(), goal.c_str(), ratio.c_str(), verdict.c_str(),
              detail.c_str());
}

void Table::Print(const std::string& prefix) const {
  for (const Row& r : rows_) {
    const double value = Median(r.values);
    std::string detail;
    if (r.values.size() > 1) {
      const auto [lo, hi] = std::minmax_element(r.values.begin(), r.values.end());
      detail = std::to_string(r.values.size()) + " values: " + FormatValue(*lo, r.unit) + " .. " +
               FormatValue(*hi, r.unit);
    }
    std::string goal, ratio, verdict;
    if (r.has_goal) {
      const double limit = Median(r.limits);
      std::vector<double> ratios;
      // The ratio is the median of the per-repetition value/limit ratios, not the median value
      // over the median limit. The two can differ when limits vary between repetitions.
      for (size_t i = 0; i < r.values.size() && i < r.limits.size(); ++i) {
        ratios.push_back(r.values[i] / r.limits[i]);
      }
      const double q = Median(ratios);
      // For byte figures the unit "x" is passed, so the limit gets size-based decimals instead of
      // being forced to an integer.
      goal = "<= " + FormatValue(limit, r.unit == "B" ? "x" : r.unit);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", q);
      ratio = buf;
      // A median ratio of exactly 1 still counts as ok.
      verdict = q <= 1 ? "ok" : "MISS";
      if (!r.meaning.empty()) detail += (detail.empty() ? "" : "; ") + ("limit = " + r.meaning);
    }
    PrintRow(prefix + r.host, r.figure, FormatValue(value, r.unit), r.unit, goal, ratio, verdict,
             detail);
  }
}

}  // namespace scrape
