/*
 * Relays TCP connections from a loopback port to the daemon's port on a single thread, and writes
 * down each HTTP exchange that passes. Run polls the listening socket and both ends of every Link;
 * bytes read from one end go first through that direction's HeadSplitter, then unchanged to the
 * other end. Each request head queues a half-filled Exchange on its Link; each final response head
 * takes the oldest one and records it under mu_, so exchanges() lists them in response order. The
 * destructor sets stop_, which Run sees within one 50 ms poll.
 */
#include "ecosystem/recording_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

namespace test {
namespace {

// One message head: its start line and its header fields.
struct Head {
  std::string start_line;
  std::vector<std::pair<std::string, std::string>> fields;

  // Header names match case-insensitively; the first match wins, and nullopt means no such field.
  std::optional<std::string> Field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// The text ends before the blank line, with no trailing CRLF, so the last field line runs to npos.
// Lines without a colon are dropped.
Head ParseHead(std::string_view text) {
  Head h;
  size_t eol = text.find("\r\n");
  h.start_line = std::string(text.substr(0, eol));
  while (eol != std::string_view::npos) {
    // Skips the CRLF that ended the previous line.
    text.remove_prefix(eol + 2);
    eol = text.find("\r\n");
    const std::string_view line = text.substr(0, eol);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return h;
}

// The status code of a response's start line ("HTTP/1.1 200 OK"), or 0.
int StatusOf(const Head& h) {
  const size_t sp = h.start_line.find(' ');
  int status = 0;
  if (sp != std::string::npos) {
    // from_chars stops at the first non-digit, so "HTTP/1.1 200 OK" gives 200; on failure status
    // stays 0.
    std::from_chars(h.start_line.data() + sp + 1, h.start_line.data() + h.start_line.size(),
                    status);
  }
  return status;
}

// The target of a request's start line ("GET /metrics HTTP/1.1").
std::string TargetOf(const Head& h) {
  const size_t a = h.start_line.find(' ');
  if (a == std::string::npos) return "";
  const size_t b = h.start_line.find(' ', a + 1);
  // For "GET /metrics HTTP/1.1", a is 3 and b is 12, so the substring has length 8: "/metrics".
  return h.start_line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

// Cuts one direction of an HTTP/1.1 connection into message heads, stepping over bodies by
// their Content-Length. A body whose end it cannot know (chunked, or a response read to the
// end of the stream) ends the parsing of that direction: the bytes still pass unchanged.
class HeadSplitter {
 public:
  explicit HeadSplitter(bool responses) : responses_(responses) {}

  template <typename OnHead>
  void Feed(const char* data, size_t n, const OnHead& on_head) {
    // Once lost_ is set, the direction is never parsed again, but the caller still relays its
    // bytes.
    if (lost_) return;
    buf_.append(data, n);
    size_t pos = 0;
    while (!lost_) {
      // skip_ counts the body bytes still to step over, which may span several Feed calls.
      if (skip_ > 0) {
        const size_t k = std::min(skip_, buf_.size() - pos);
        skip_ -= k;
        pos += k;
        if (skip_ > 0) break;
        continue;
      }
      const size_t end = buf_.find("\r\n\r\n", pos);
      if (end == std::string::npos) {
        // More than 64 KiB without a blank line ends parsing instead of growing buf_ without
        // bound.
        if (buf_.size() - pos > 64 * 1024) lost_ = true;  // not HTTP as we know it
        break;
      }
      const Head h = ParseHead(std::string_view(buf_).substr(pos, end - pos));
      pos = end + 4;
      on_head(h);
      const int status = responses_ ? StatusOf(h) : 0;
      // Responses of 1xx, 204 and 304 carry no body, so the next head follows at once.
      if (responses_ && ((status >= 100 && status < 200) || status == 204 || status == 304)) {
        continue;  // no body
      }
      const auto te = h.Field("Transfer-Encoding");
      const auto cl = h.Field("Content-Length");
      // A request without Content-Length has no body, but a response without one runs to the end
      // of the stream.
      if (te || (!cl && responses_)) {
        lost_ = true;
      } else if (cl) {
        size_t len = 0;
        // The whole value must be digits: "12x" or an overflowing number gives up on the
        // direction.
        const auto r = std::from_chars(cl->data(), cl->data() + cl->size(), len);
        if (r.ec != std::errc() || r.ptr != cl->data() + cl->size()) {
          lost_ = true;
        } else {
          skip_ = len;
        }
      }
    }
    // Keeps only the unparsed tail, such as a partial head, for the next call.
    buf_.erase(0, pos);
  }

 private:
  const bool responses_;
  std::string buf_;
  size_t skip_ = 0;
  bool lost_ = false;
};

// Returns the connected descriptor, or -1 after closing it on any failure.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A peer that stops reading must not hold the relay thread forever.
void BoundSends(int fd) {
  timeval tv{};
  tv.tv_sec = 5;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a send that times
    // out under SO_SNDTIMEO also ends the loop with false.
    const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

// One relayed connection: the scraper's side and the daemon's side.
struct RecordingProxy::Link {
  // The Link owns both descriptors and closes them on destruction; copying is deleted so neither
  // is closed twice.
  Link(int c, int u) : client(c), upstream(u) {}
  ~Link() {
    ::close(client);
    ::close(upstream);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int client;
  int upstream;
  HeadSplitter requests{false};
  HeadSplitter responses{true};
  std::deque<Exchange> waiting;  // requests whose response head has not passed yet
};

// The zeroed port asks the kernel for a free one, which getsockname then reports. On any failure
// listen_fd_ stays -1, no thread starts and ok() is false.
RecordingProxy::RecordingProxy(uint16_t upstream_port) : upstream_port_(upstream_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

RecordingProxy::~RecordingProxy() {
  stop_ = true;
  // Joins before closing listen_fd_, because Run still polls it until it sees stop_.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<Exchange> RecordingProxy::exchanges() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exchanges_;
}

void RecordingProxy::Record(Exchange e) {
  std::lock_guard<std::mutex> lock(mu_);
  exchanges_.push_back(std::move(e));
}

void RecordingProxy::Run() {
  std::vector<std::unique_ptr<Link>> links;
  std::vector<char> buf(64 * 1024);
  while (!stop_) {
    // The poll set is rebuilt each pass: entry 0 is the listener, and link i has its client at
    // 1+2i and its upstream at 2+2i.
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& l : links) {
      fds.push_back({l->client, POLLIN, 0});
      fds.push_back({l->upstream, POLLIN, 0});
    }
    // A short timeout so that the destructor's stop is seen promptly.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;

    // Links are only marked here and erased after the loop, so the indices into fds stay valid.
    std::vector<bool> closed(links.size(), false);
    for (size_t i = 0; i < links.size(); ++i) {
      Link& l = *links[i];
      for (const bool from_client : {true, false}) {
        const pollfd& p = fds[1 + 2 * i + (from_client ? 0 : 1)];
        if (closed[i] || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(p.fd, buf.data(), buf.size(), 0);
        // End of stream or an error on either side drops the whole link, closing both ends.
        if (n <= 0) {
          closed[i] = true;
          continue;
        }
        if (from_client) {
          l.requests.Feed(buf.data(), static_cast<size_t>(n), [&](const Head& h) {
            // The status and Content-Type stay empty until the matching response head arrives.
            l.waiting.push_back({TargetOf(h), h.Field("Accept").value_or(""), 0, ""});
          });
        } else {
          l.responses.Feed(buf.data(), static_cast<size_t>(n), [&](const Head& h) {
            const int status = StatusOf(h);
            if (status >= 100 && status < 200) return;  // an interim answer
            Exchange e;
            // A response with no queued request is recorded with an empty target and Accept.
            if (!l.waiting.empty()) {
              e = std::move(l.waiting.front());
              l.waiting.pop_front();
            }
            e.status = status;
            e.content_type = h.Field("Content-Type").value_or("");
            Record(std::move(e));
          });
        }
        if (!SendAll(from_client ? l.upstream : l.client, buf.data(), static_cast<size_t>(n))) {
          closed[i] = true;
        }
      }
    }
    // Erasing from the back keeps the lower indices in closed aligned with links.
    for (size_t i = links.size(); i-- > 0;) {
      if (closed[i]) links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // A new link is polled from the next pass on, since fds was built before it existed.
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int u = ConnectLoopback(upstream_port_);
      if (u < 0) {
        ::close(c);  // the scraper sees the daemon as down, as it would without us
        continue;
      }
      BoundSends(c);
      BoundSends(u);
      links.push_back(std::make_unique<Link>(c, u));
    }
  }
}

}  // namespace test
