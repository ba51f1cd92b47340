#pragma once

// The figures of the end-to-end benchmark, collected over repetitions, and their rows in the
// table of scripts/run-bench: piece, figure, value, unit, goal, ratio to the goal, verdict,
// detail. The value is the median over the repetitions; the detail gives their range.

#include <optional>
#include <string>
#include <vector>

namespace scrape {

struct Goal {
  double limit = 0;
  std::string meaning;  // what the limit stands for, when it is not a constant

  static Goal AtMost(double limit, std::string meaning = "") { return {limit, std::move(meaning)}; }
};

class Table {
 public:
  // Adds one repetition's value of a figure (rows keep the order of their first value).
  void Add(const std::string& host, const std::string& figure, const std::string& unit,
           double value, std::optional<Goal> goal = std::nullopt);
  // Prints every row; piece is prefix + host.
  void Print(const std::string& prefix) const;

 private:
  struct Row {
    std::string host, figure, unit, meaning;
    std::vector<double> values, limits;
    bool has_goal = false;
  };
  std::vector<Row> rows_;
};

// The column header of the table (shared with scripts/run-bench).
void PrintHeader();
// One row in the table's layout.
void PrintRow(const std::string& piece, const std::string& figure, const std::string& value,
              const std::string& unit, const std::string& goal, const std::string& ratio,
              const std::string& verdict, const std::string& detail);
// A number with as many digits as its size calls for.
std::string FormatValue(double v, const std::string& unit);

}  // namespace scrape
