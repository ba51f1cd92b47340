#pragma once

// The metrics HTTP handler: gathers the registry and answers with the negotiated format and
// compression, or with status 500 and the gather's errors. No limit on concurrent requests
// and no time limit.
//
// Concurrent requests share gathers. A request is answered from a gather that started after
// it arrived, never from an older one: a request that arrives while a gather runs waits for
// the next gather, which one of the waiting requests starts as soon as the running one ends,
// and which serves every request waiting by then. A gather's body is encoded (and
// compressed) once per format and coding and copied into each response. So N scrapes at once
// cost about one gather instead of N, and hold one snapshot instead of N.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "http/http.h"
#include "prom/compress.h"
#include "prom/negotiate.h"
#include "prom/registry.h"

namespace prom {

class MetricsHandler final : public http::Handler {
 public:
  explicit MetricsHandler(std::shared_ptr<const Registry> registry);
  ~MetricsHandler() override;
  MetricsHandler(const MetricsHandler&) = delete;
  MetricsHandler& operator=(const MetricsHandler&) = delete;

  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override;

  // Gathers made so far (for tests).
  uint64_t gathers() const;

 private:
  struct Round;
  // A round nobody uses, kept for its snapshot's memory. Shared with the rounds' deleters,
  // because a response being sent may hold its round past the handler.
  struct Spare {
    std::mutex mu;
    std::unique_ptr<Round> round;
    ~Spare();
  };
  struct Recycle {
    std::shared_ptr<Spare> spare;
    void operator()(Round* r) const;
  };

  // The round of a gather that started after the call.
  std::shared_ptr<Round> Fresh();

  std::shared_ptr<const Registry> registry_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  uint64_t started_ = 0;   // gathers started
  uint64_t finished_ = 0;  // the generation of latest_
  bool running_ = false;
  size_t waiting_ = 0;             // requests inside Fresh
  std::shared_ptr<Round> latest_;  // the last finished round, while requests wait for it
  const std::shared_ptr<Spare> spare_;
};

}  // namespace prom
