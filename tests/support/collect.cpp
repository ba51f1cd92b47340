/*
 * Test helpers over prom collectors. Collect runs a collector into a Recorder channel that turns
 * each metric into a Sample, and Family and Value filter those samples. Scrape registers the
 * collector in a throwaway Registry and encodes one gather as exposition text; if registration or
 * gathering fails, it returns the error message instead. LogCapture lowers the collector logger to
 * debug and replaces its sink for its lifetime, keeping lines in heap state shared by the sink
 * lambda and the accessors under a mutex.
 */
#include "support/collect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "prom/encode.h"
#include "prom/registry.h"

namespace test {
namespace {

class Recorder final : public prom::Channel {
 public:
  void Send(const prom::Metric& m) override {
    Sample s;
    s.name = m.desc->fq_name();
    s.help = m.desc->help();
    s.type = m.type;
    s.value = m.value;
    const auto& names = m.desc->label_names();
    // Pairs label names with values by position and stops at the shorter list. A metric with fewer
    // values than its descriptor has names therefore leaves the extra names out.
    for (size_t i = 0; i < names.size() && i < m.label_count; ++i) {
      s.labels[names[i]] = std::string(m.labels[i]);
    }
    out.push_back(std::move(s));
  }
  std::vector<Sample> out;
};

}  // namespace

std::vector<Sample> Collect(const prom::Collector& c) {
  Recorder r;
  c.Collect(r);
  return std::move(r.out);
}

std::vector<Sample> Family(const std::vector<Sample>& samples, const std::string& name) {
  std::vector<Sample> out;
  for (const Sample& s : samples) {
    if (s.name == name) out.push_back(s);
  }
  return out;
}

// Every requested label must be present with an equal value, but the sample may carry more labels:
// {a=1} matches a sample labelled {a=1,b=2}. Zero matches or two matches fail the test and return
// NaN.
double Value(const std::vector<Sample>& samples, const std::string& name,
             const std::map<std::string, std::string>& labels) {
  const Sample* found = nullptr;
  int n = 0;
  for (const Sample& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    for (const auto& [k, v] : labels) {
      auto it = s.labels.find(k);
      if (it == s.labels.end() || it->second != v) match = false;
    }
    if (match) {
      found = &s;
      ++n;
    }
  }
  EXPECT_EQ(n, 1) << "samples of " << name << " with the given labels";
  return n == 1 ? found->value : std::nan("");
}

std::string Scrape(const prom::Collector& c) {
  prom::Registry reg;
  // The collector outlives this registry: share it without ownership.
  const utils::Status reg_st =
      reg.Register(std::shared_ptr<const prom::Collector>(&c, [](const prom::Collector*) {}));
  // A registration error comes back as its message text, as a gather error does, so a test can
  // compare either one like scrape output.
  if (!reg_st.ok()) return reg_st.error().message();
  prom::Snapshot snap;
  const utils::Status st = reg.Gather(snap);
  if (!st.ok()) return st.error().message();
  std::string out;
  prom::EncodeText(snap, out);
  return out;
}

struct LogCapture::State {
  std::mutex mu;
  std::vector<std::string> lines;
};

// The sink captures the raw State pointer rather than this, and the destructor clears the sink
// before deleting the state.
LogCapture::LogCapture() : state_(new State) {
  logger::CollectorLogger& log = logger::GetCollectorLogger();
  log.SetLevelForTesting(logger::Level::kDebug);
  State* s = state_;
  log.SetSinkForTesting([s](std::string_view line) {
    // Drop "YYYY/MM/DD HH:MM:SS " and the line end.
    std::string_view rest = line.size() > 20 ? line.substr(20) : line;
    // A line of 20 characters or fewer is kept whole; only one trailing newline is removed.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    std::lock_guard lock(s->mu);
    s->lines.emplace_back(rest);
  });
}

LogCapture::~LogCapture() {
  logger::CollectorLogger& log = logger::GetCollectorLogger();
  log.SetSinkForTesting(nullptr);
  // Restores info as the level rather than whatever level was set before the capture.
  log.SetLevelForTesting(logger::Level::kInfo);
  delete state_;
}

// Returns a copy taken under the lock, so the caller can read it while the sink keeps appending.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::vector<std::string> LogCapture::Matching(const std::string& text) const {
  std::vector<std::string> out;
  for (const std::string& l : lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace test
