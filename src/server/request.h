#pragma once

// The server's handler chain. Every request passes the chain before the route table: each
// link is called in order with a fresh Request; a link that refuses the request sets Error
// and calls Fail, which answers it, and the request goes no further.

#include <functional>
#include <optional>
#include <vector>

#include "http/http.h"
#include "utils/result.h"

namespace server {

struct Request;
using HandlerFunc = std::function<void(Request&)>;

struct Request {
  const http::Request& Request;
  http::ResponseWriter& ResponseWriter;
  std::optional<utils::Error> Error;
  const std::vector<HandlerFunc>& handlers;

  // Answers with status, Content-Type "text/html" and the text of Error as the whole body
  // (no line end). Error must be set first.
  void Fail(int status);
};

}  // namespace server
