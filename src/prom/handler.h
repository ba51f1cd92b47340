#pragma once

// The metrics HTTP handler: gathers the registry for each request and answers with the
// negotiated format and compression, or with status 500 and the gather's errors. No limit
// on concurrent requests and no time limit.

#include <memory>

#include "http/http.h"
#include "prom/registry.h"

namespace prom {

class MetricsHandler final : public http::Handler {
 public:
  explicit MetricsHandler(std::shared_ptr<const Registry> registry)
      : registry_(std::move(registry)) {}

  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override;

 private:
  std::shared_ptr<const Registry> registry_;
};

}  // namespace prom
