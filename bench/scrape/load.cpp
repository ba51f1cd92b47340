/*
 * Drives loopback HTTP/1.1 load against the daemon and measures it. A Client holds one kept-alive
 * socket and a receive buffer: `buf_` holds the bytes received, and `start_` marks where the
 * unread ones begin. Fetch sends a request, calls Fill until the header's blank line arrives,
 * parses the status and headers, then consumes exactly Content-Length body bytes, so the next
 * response starts at `start_`. RunPhase, RunBurst and RunPaired give Clients to threads or loops
 * and read the daemon's CPU through procstat around the timed work. Quantile summarizes the
 * latencies collected.
 */
#include "load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "procstat.h"

namespace scrape {
namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// send may write only part of the data, so this loops until everything is out; MSG_NOSIGNAL makes
// a peer that has closed give an error here instead of raising SIGPIPE in this process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Header names and some values compare case-insensitively; strings of different lengths never
// match.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Strips the optional whitespace around a header value, and also a stray trailing CR.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// There is no Connection header, so HTTP/1.1's default keep-alive applies and one Client reuses
// its socket across scrapes.
std::string MetricsRequest(uint16_t port, bool gzip) {
  std::string r = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nUser-Agent: tessellor-scrape-bench/1\r\n"
                  "Accept: application/openmetrics-text;version=1.0.0,application/"
                  "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/"
                  "*;q=0.1\r\n"
                  "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n";
  if (gzip) r += "Accept-Encoding: gzip\r\n";
  return r + "\r\n";
}

Client::Client(uint16_t port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::Connect(std::string& error) {
  // Reconnecting drops any bytes buffered from the old connection, since they cannot belong to a
  // response on the new one.
  if (fd_ >= 0) ::close(fd_);
  buf_.clear();
  start_ = 0;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  timeval tv{};
  // For example, a timeout of 2500 ms gives tv_sec 2 and tv_usec 500000. When it expires, recv
  // fails with EAGAIN, which Fill reports as a time-out.
  tv.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout_.count() % 1000 * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool Client::Fill(std::string& error) {
  // The buffer is reset only when every byte has been consumed; otherwise new data is appended
  // after the unread bytes, so a partly received response is kept.
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  constexpr size_t kChunk = 256 * 1024;
  const size_t old = buf_.size();
  // The buffer grows by a whole chunk for recv to write into, then shrinks to what actually
  // arrived; after an error it shrinks back to `old`.
  buf_.resize(old + kChunk);
  ssize_t n;
  do {
    n = ::recv(fd_, buf_.data() + old, kChunk, 0);
  } while (n < 0 && errno == EINTR);
  buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) {
    error = errno == EAGAIN ? "time-out waiting for the response"
                            : std::string("recv: ") + std::strerror(errno);
    return false;
  }
  if (n == 0) {
    error = "connection closed by the server";
    return false;
  }
  return true;
}

bool Client::Fetch(const std::string& request, Reply& reply, bool keep_body, std::string& error) {
  reply = Reply{};
  // On a failed send, or an end of stream before the header is complete, the socket is closed and
  // one fresh connection is tried.
  for (int attempt = 0;; ++attempt) {
    if (fd_ < 0 && !Connect(error)) return false;
    bool sent = SendAll(fd_, request);
    size_t end = std::string::npos;
    while (sent && (end = buf_.find("\r\n\r\n", start_)) == std::string::npos) {
      if (!Fill(error)) break;
    }
    if (end != std::string::npos) break;
    // A kept-alive connection the server closed before this request: one more try.
    ::close(fd_);
    fd_ = -1;
    // No retry after a second failure, or once part of a response has arrived, because resending
    // could pair the reply with the wrong request.
    if (attempt > 0 || buf_.size() > start_) {
      if (error.empty()) error = "send failed";
      return false;
    }
  }
  // Recomputed because the loop's `end` is scoped inside the loop; the loop only exits here with
  // the header complete.
  const size_t end = buf_.find("\r\n\r\n", start_);
  std::string_view head(buf_.data() + start_, end - start_);
  size_t content_length = std::string::npos;
  bool close = false;
  {
    const size_t eol = head.find("\r\n");
    const std::string_view status = head.substr(0, eol);
    // The code is read at offsets 9 to 11, so "HTTP/1.1 200 OK" gives "200". Twelve characters is
    // the shortest line that still holds a code.
    if (status.size() < 12 || status.substr(0, 5) != "HTTP/") {
      error = "bad status line";
      return false;
    }
    reply.status = std::atoi(std::string(status.substr(9, 3)).c_str());
    std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
    while (!rest.empty()) {
      const size_t e = rest.find("\r\n");
      const std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = Trim(line.substr(colon + 1));
      if (IEquals(name, "Content-Length")) content_length = std::stoull(std::string(value));
      if (IEquals(name, "Content-Encoding")) reply.gzip = IEquals(value, "gzip");
      if (IEquals(name, "Connection")) close = IEquals(value, "close");
      // The body length comes only from Content-Length, so a chunked body could not be delimited.
      if (IEquals(name, "Transfer-Encoding")) {
        error = "chunked responses are not expected";
        return false;
      }
    }
  }
  if (content_length == std::string::npos) {
    error = "response without Content-Length";
    return false;
  }
  start_ = end + 4;
  size_t remaining = content_length;
  // The body may span several Fill calls. When `keep_body` is false the bytes are only counted and
  // skipped, so large bodies are never copied.
  while (remaining > 0) {
    if (start_ == buf_.size() && !Fill(error)) return false;
    const size_t take = std::min(remaining, buf_.size() - start_);
    if (keep_body) reply.body.append(buf_.data() + start_, take);
    start_ += take;
    remaining -= take;
  }
  reply.body_bytes = content_length;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  // After a Connection: close reply, `fd_` is -1, so the next Fetch connects again.
  if (close) {
    ::close(fd_);
    fd_ = -1;
  }
  return true;
}

// Each try uses a new Client and asks the server to close, so no connection outlives a failed
// probe. A refused connect just means the daemon is not listening yet, and the probe is retried
// 200 µs later.
std::optional<Clock::time_point> WaitHealthy(uint16_t port, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  while (Clock::now() < end) {
    Client c(port, std::chrono::seconds(2));
    std::string error;
    Reply r;
    if (c.Connect(error) && c.Fetch(request, r, false, error) && r.status == 200) {
      return Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

// Binding to port 0 lets the kernel pick a port; the socket is closed before returning, so another
// process may take it. Returns 0 if binding fails.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

PhaseResult RunPhase(pid_t daemon, uint16_t port, const PhaseOptions& o) {
  PhaseResult result;
  const std::string request = MetricsRequest(port, o.gzip);
  // The socket time-out exceeds the phase's own limit by 30 s, e.g. `max_seconds` 60 gives 90000
  // ms, so a slow scrape is cut off by the phase limit rather than by a socket error.
  const auto timeout =
      std::chrono::milliseconds(static_cast<int64_t>(o.max_seconds * 1000) + 30000);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < o.clients; ++i) {
    clients.push_back(std::make_unique<Client>(port, timeout));
    // Returns before any thread starts, with the error from the first connect that failed.
    if (!clients.back()->Connect(result.error)) return result;
  }

  // `go` releases every worker at once, `stop` ends them, `ready` counts finished warm-ups and
  // `done` counts timed scrapes.
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::atomic<size_t> done{0};
  std::mutex mu;
  double bytes = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) {
    threads.emplace_back([&, i] {
      Client& c = *clients[static_cast<size_t>(i)];
      std::vector<double> latencies;
      double my_bytes = 0;
      std::string error;
      Reply reply;
      bool ok = c.Fetch(request, reply, false, error);  // warm-up, not timed
      if (ok && (reply.status != 200 || reply.gzip != o.gzip)) {
        error = "warm-up scrape: status " + std::to_string(reply.status) +
                (reply.gzip != o.gzip ? ", unexpected Content-Encoding" : "");
        ok = false;
      }
      ready.fetch_add(1);
      // A failed warm-up sets stop, so the main loop ends and the other workers skip their timed
      // loop.
      if (!ok) stop = true;
      while (!go.load() && !stop.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
      while (ok && !stop.load()) {
        const auto t0 = Clock::now();
        if (!c.Fetch(request, reply, false, error)) {
          ok = false;
          break;
        }
        const auto t1 = Clock::now();
        if (reply.status != 200) {
          error = "status " + std::to_string(reply.status);
          ok = false;
          break;
        }
        latencies.push_back(Millis(t1 - t0));
        my_bytes += static_cast<double>(reply.body_bytes);
        done.fetch_add(1);
      }
      // Results merge under `mu`; only the first error is kept.
      std::lock_guard lock(mu);
      if (!ok && result.error.empty()) result.error = error;
      if (!ok) stop = true;
      result.latency_ms.insert(result.latency_ms.end(), latencies.begin(), latencies.end());
      bytes += my_bytes;
    });
  }
  const auto limit = Clock::now() + timeout;
  // The CPU baseline is read only after the warm-ups (or the limit), so their CPU is not counted
  // in the phase.
  while (ready.load() < o.clients && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::optional<CpuTimes> cpu0 = ReadCpuTimes(daemon);
  const auto t0 = Clock::now();
  go = true;
  while (!stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // With `min_seconds` 3 and `min_scrapes` 30, a phase that has done only 20 scrapes at 3 s runs
    // on until the 30th, or until `max_seconds`.
    if ((elapsed >= o.min_seconds && done.load() >= o.min_scrapes) || elapsed >= o.max_seconds) {
      stop = true;
    }
  }
  for (std::thread& t : threads) t.join();
  // Read after join, so the CPU of every timed scrape that finished is included.
  const std::optional<CpuTimes> cpu1 = ReadCpuTimes(daemon);
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!cpu0 || !cpu1) {
    if (result.error.empty()) result.error = "cannot read the daemon's CPU time";
  } else {
    result.cpu_seconds = cpu1->user + cpu1->sys - cpu0->user - cpu0->sys;
    result.cpu_user_seconds = cpu1->user - cpu0->user;
  }
  if (!result.latency_ms.empty()) {
    // The mean body size: total bytes divided by the number of timed scrapes.
    result.body_bytes = bytes / static_cast<double>(result.latency_ms.size());
  }
  return result;
}

BurstResult RunBurst(uint16_t port, int clients, bool gzip, int rounds) {
  BurstResult result;
  const std::string request = MetricsRequest(port, gzip);
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < clients; ++i) {
    cs.push_back(std::make_unique<Client>(port, std::chrono::seconds(120)));
    if (!cs.back()->Connect(result.error)) return result;
  }
  // Every thread reaches the barrier in every round, even after an error (it just skips the
  // fetch), so the others are never left waiting.
  std::barrier sync(clients);
  std::mutex mu;
  double bytes = 0;
  size_t n = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      std::string error;
      Reply reply;
      for (int r = 0; r < rounds; ++r) {
        sync.arrive_and_wait();
        if (!error.empty()) continue;
        if (!cs[static_cast<size_t>(i)]->Fetch(request, reply, false, error)) continue;
        // A non-200 reply is still counted in the byte total and in `n`.
        if (reply.status != 200) error = "status " + std::to_string(reply.status);
        std::lock_guard lock(mu);
        bytes += static_cast<double>(reply.body_bytes);
        ++n;
      }
      std::lock_guard lock(mu);
      if (!error.empty() && result.error.empty()) result.error = error;
    });
  }
  for (std::thread& t : threads) t.join();
  if (n > 0) result.body_bytes = bytes / static_cast<double>(n);
  return result;
}

PairedResult RunPaired(pid_t daemon, uint16_t port, int pairs, std::chrono::milliseconds pause) {
  PairedResult result;
  Client c(port, std::chrono::seconds(120));
  const std::string requests[2] = {MetricsRequest(port, false), MetricsRequest(port, true)};
  Reply reply;
  double last = 0;
  // One of each first, untimed; then each request's CPU runs from its start to the next one's.
  for (int i = -2; i <= 2 * pairs; ++i) {
    std::this_thread::sleep_for(pause);
    const std::optional<double> now = CpuClockSeconds(daemon);
    if (!now) {
      result.error = "cannot read the daemon's CPU clock";
      return result;
    }
    if (i > 0)
      (i % 2 == 1 ? result.plain_cpu_ms : result.gzip_cpu_ms).push_back((*now - last) * 1000);
    last = *now;
    if (i == 2 * pairs) break;
    // Adding 2 keeps the operand non-negative, since in C++ -1 % 2 is -1.
    const bool gzip = (i + 2) % 2 == 1;
    if (!c.Fetch(requests[gzip], reply, false, result.error)) return result;
    if (reply.status != 200 || reply.gzip != gzip) {
      result.error = "paired scrapes: status " + std::to_string(reply.status);
      return result;
    }
    // Overwritten on each plain reply, so the last one's size remains.
    if (!gzip) result.plain_bytes = static_cast<double>(reply.body_bytes);
  }
  return result;
}

// Takes its own copy of the samples to sort. With 10 samples, q = 0.5 gives rank 5, i.e. v[4], and
// q = 0.99 gives ceil(9.9) = 10, the largest value. q = 0 is raised to rank 1 (the minimum), and
// ranks above the size are clamped to it.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  if (rank == 0) rank = 1;
  return v[std::min(rank, v.size()) - 1];
}

}  // namespace scrape
