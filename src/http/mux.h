#pragma once

// The route table. A pattern without a final "/" matches that path only; one with it
// matches itself and every path below it, the longest such pattern winning, and a request
// for the same path without the final "/" is redirected to it (301). "/" therefore takes
// every path no other pattern takes. A path that is not clean (repeated "/", "." or ".."
// elements) is redirected (301) to its clean form, the query kept. Every method is
// answered alike. Without a matching pattern the answer is 404.
//
// Patterns are registered during set-up; afterwards the table is only read, from any thread.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace http {

// The clean form of a URL path: rooted, no repeated "/", no "." or ".." elements, and a
// final "/" kept when the path had one.
std::string CleanPath(std::string_view path);

class ServeMux final : public Handler {
 public:
  // Returns an error for an empty or relative pattern, or one registered before.
  utils::Status Handle(std::string pattern, std::shared_ptr<Handler> handler);

  void ServeHTTP(ResponseWriter& w, const Request& r) override;

 private:
  // The handler for a clean path, or null; sets `redirect` when the path lacks a final "/"
  // that a subtree pattern has.
  Handler* Match(std::string_view path, bool& redirect) const;

  std::map<std::string, std::shared_ptr<Handler>, std::less<>> routes_;
};

}  // namespace http
