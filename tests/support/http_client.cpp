#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace test {

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Comparing lengths first makes strncasecmp over k.size() compare whole names; the first match
    // in received order wins.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

Connection::Connection(uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  // After a failed connect fd_ is -1, which connected() reports and Read answers with nullopt.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE in the
    // test process. Partial sends loop over the remaining bytes.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Connection::Fill() {
  pollfd p{fd_, POLLIN, 0};
  // A poll timeout, a poll error, recv returning 0 at end of stream and a recv error all return
  // false.
  if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<Response> Connection::Read(bool head) {
  if (fd_ < 0) return std::nullopt;
  size_t end;
  // Buffers until the blank line that ends the headers; end is its offset.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  Response r;
  std::string_view header(buf_.data(), end);
  size_t eol = header.find("\r\n");
  const std::string_view status_line = header.substr(0, eol);
  // HTTP/1.1 200 OK
  const size_t sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  // The three characters after the first space are the code, and everything after the next space
  // is the reason. Example: HTTP/1.1 404 Not Found gives sp1 8, status 404 and reason Not Found.
  r.status = std::atoi(std::string(status_line.substr(sp1 + 1, 3)).c_str());
  if (status_line.size() > sp1 + 5) r.reason = std::string(status_line.substr(sp1 + 5));
  // Each pass drops the line just parsed and its CRLF. The last header line has no CRLF inside
  // header, so eol becomes npos and the loop ends after that line. Lines without a colon are
  // skipped, and leading spaces of a value are trimmed.
  while (eol != std::string_view::npos) {
    header.remove_prefix(eol + 2);
    eol = header.find("\r\n");
    const std::string_view line = header.substr(0, eol);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Drops the headers and the blank line; body bytes already received stay at the front of buf_.
  buf_.erase(0, end + 4);
  // HEAD replies and 204, 304 and 1xx responses carry no body, so nothing more is read.
  if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
  const std::string cl = r.Header("Content-Length");
  if (!cl.empty()) {
    // With Content-Length, exactly n bytes are taken and any later bytes stay buffered. Without
    // it, the body is everything read until end of stream or timeout.
    const size_t n = std::stoul(cl);
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
  } else {
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

bool Connection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Waits at least 1 ms so that a remaining time rounded down to zero still blocks briefly. Data
    // that arrives is kept in buf_ and is not taken as a close.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<size_t>(n));
  }
  return false;
}

std::optional<Response> Fetch(uint16_t port, std::string_view method, std::string_view target,
                              const std::vector<std::string>& headers, std::string_view body) {
  Connection c(port);
  if (!c.connected()) return std::nullopt;
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const std::string& h : headers) req.append(h).append("\r\n");
  // POST always gets a Content-Length, which is 0 for an empty body.
  if (!body.empty() || method == "POST") {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("Connection: close\r\n\r\n").append(body);
  if (!c.Send(req)) return std::nullopt;
  // HEAD tells Read not to wait for the body that the Content-Length would announce.
  return c.Read(method == "HEAD");
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // Binding to port 0 makes the system choose a port, and getsockname reads it back before the
  // socket is closed.
  return ntohs(addr.sin_port);
}

}  // namespace test
