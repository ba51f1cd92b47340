/*
 * Answers a refused request with the given status and the error's message as the body.
 */
#include "server/request.h"

namespace server {

void Request::Fail(int status) {
  ResponseWriter.Header().Set("Content-Type", "text/html");
  ResponseWriter.WriteHeader(status);
  if (Error) ResponseWriter.Write(Error->message());
}

}  // namespace server
