/*
 * Answers the health check with status 200 and a JSON object whose status is "ok" and whose
 * message names the service, logging any failure to deliver it.
 */
#include <fmt/format.h>

#include "logger/logger.h"
#include "server/server.h"
#include "utils/json.h"

namespace server {

void healthzHandler(const std::string& name, http::ResponseWriter& w, const http::Request& r) {
  const std::string message = fmt::format("{} is running normally.", name);
  w.Header().Set("Content-Type", "application/json");
  std::string body = "{\"status\":";
  utils::AppendJSONString(body, "ok");
  body.append(",\"message\":");
  utils::AppendJSONString(body, message);
  body.append("}\n");
  w.WriteHeader(200);
  w.Write(body);
  // Method and path are copied into the callback so it holds no reference to r; it logs only when
  // finishing the response failed.
  w.OnFinish([method = r.method, path = r.path](const utils::Status& st) {
    if (st.ok()) return;
    logger::WithFields({{"method", method}, {"path", path}, {"error", st.error()}})
        .Error("Failed to write healthz response to client");
  });
}

}  // namespace server
