#pragma once

// Helpers for collector tests: run a collector and keep what it sent, and capture what it
// logged on the collector logger (debug included).

#include <map>
#include <string>
#include <vector>

#include "logger/collector_logger.h"
#include "prom/desc.h"

namespace test {

struct Sample {
  std::string name;
  std::string help;
  prom::ValueType type;
  double value;
  std::map<std::string, std::string> labels;
};

// Every sample one Collect call sent, in the order sent (no checks, no sorting).
std::vector<Sample> Collect(const prom::Collector& c);

// The samples of one family.
std::vector<Sample> Family(const std::vector<Sample>& samples, const std::string& name);

// The value of the one sample of `name` whose labels include `labels`; fails the test (and
// returns NaN) when there is not exactly one.
double Value(const std::vector<Sample>& samples, const std::string& name,
             const std::map<std::string, std::string>& labels = {});

// The exposition text of one gather of the collector (through a metrics registry, with every
// check), or the gather's error text.
std::string Scrape(const prom::Collector& c);

// While alive, records every collector-logger line (from debug up) without its date.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain text.
  std::vector<std::string> Matching(const std::string& text) const;

 private:
  struct State;
  State* state_;
};

}  // namespace test
