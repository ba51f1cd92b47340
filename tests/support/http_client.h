#pragma once

// A small blocking HTTP/1.1 client over loopback for tests, written on plain sockets so that
// it checks our server independently of the library the server is built on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test {

struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, or "" (names compare without regard to case).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class Connection {
 public:
  explicit Connection(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Reads one response; for a HEAD request pass head = true (no body follows the headers).
  std::optional<Response> Read(bool head = false);
  // True when the server closed the connection (end of stream) within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  bool Fill();  // reads more into buf_; false on end of stream, error or timeout

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buf_;
};

// One request on a fresh connection. Extra headers are "Name: value" lines.
std::optional<Response> Fetch(uint16_t port, std::string_view method, std::string_view target,
                              const std::vector<std::string>& headers = {},
                              std::string_view body = {});

inline std::optional<Response> Get(uint16_t port, std::string_view target,
                                   const std::vector<std::string>& headers = {}) {
  return Fetch(port, "GET", target, headers);
}

// A TCP port that was free a moment ago on 127.0.0.1.
uint16_t FreePort();

}  // namespace test
