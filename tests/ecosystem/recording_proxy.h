#pragma once

// A TCP relay on 127.0.0.1 that sits between a scraper and the daemon and writes down, for
// every HTTP exchange that passes, the request's target and Accept header and the response's
// status and Content-Type. The bytes are relayed unchanged, so the scraper sees exactly what
// the daemon sent. Made for tests: one thread, a few connections, loopback only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct Exchange {
  std::string target;        // from the request line
  std::string accept;        // "" when the request had no Accept header
  int status = 0;            // of the response
  std::string content_type;  // "" when the response had none
};

class RecordingProxy {
 public:
  // Listens on a free port of 127.0.0.1 and relays every connection to upstream_port there.
  explicit RecordingProxy(uint16_t upstream_port);
  // Stops the relay thread and closes every connection.
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The exchanges whose response head has passed so far, in the order of the responses.
  // Thread-safe.
  std::vector<Exchange> exchanges() const;

 private:
  struct Link;
  void Run();
  void Record(Exchange e);

  const uint16_t upstream_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Exchange> exchanges_;  // guarded by mu_
  std::thread thread_;               // last: starts once everything above is set
};

}  // namespace test
