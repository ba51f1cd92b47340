#pragma once

// Plain HTTP/1.1 server: one I/O thread for every socket, handlers on a WorkerPool. No read,
// write, header or idle time-outs. Keep-alive, pipelining, HEAD without a body.
//
// Lifecycle: Listen (or ListenAndServe) binds; Serve runs until Shutdown is called and then
// returns the kServerClosed error. Shutdown stops accepting, closes idle connections and
// waits, until the deadline, for requests in progress (any connection that has begun to
// receive a request) to finish; their connections close after the response. A server whose
// Shutdown timed out must not be destroyed while the process lives on: the abandoned
// handlers may still use it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/http.h"
#include "utils/result.h"

namespace http {

// Serve's result once Shutdown was called: "http: Server closed".
extern const utils::ErrorCode kServerClosed;
// Shutdown's result when requests were still running at the deadline.
extern const utils::ErrorCode kDeadlineExceeded;

class Server {
 public:
  // addr is "host:port": host an IPv4 address, an IPv6 address in brackets, a name, or empty
  // for every address; port a decimal number (0 for any free port).
  Server(std::string addr, std::shared_ptr<Handler> handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Errors read like "listen tcp 0.0.0.0:9121: bind: address already in
  // use".
  utils::Status Listen();
  // The port bound by Listen.
  uint16_t Port() const;
  // Serves until Shutdown; listens first if Listen was not called.
  utils::Status Serve();
  utils::Status ListenAndServe() { return Serve(); }
  // See the lifecycle above. Safe to call from any thread, also before Serve.
  utils::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  const std::string& addr() const;

 private:
  friend class Connection;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
