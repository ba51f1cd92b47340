#pragma once

// The load generator: scrapers over loopback HTTP/1.1 on plain sockets, each keeping its
// connection alive, as Prometheus does. Every socket operation has a time-out, and every
// phase a time limit, so a stuck daemon ends the benchmark instead of hanging it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scrape {

// The request a Prometheus server sends, with or without "Accept-Encoding: gzip".
std::string MetricsRequest(uint16_t port, bool gzip);

struct Reply {
  int status = 0;
  bool gzip = false;      // Content-Encoding: gzip
  size_t body_bytes = 0;  // as sent (compressed when gzip)
  std::string body;       // only when asked for
};

class Client {
 public:
  Client(uint16_t port, std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(std::string& error);
  // Sends request and reads its whole response (reconnecting first when the server closed
  // the connection). The body is kept only when keep_body.
  bool Fetch(const std::string& request, Reply& reply, bool keep_body, std::string& error);

 private:
  bool Fill(std::string& error);  // reads more into buf_

  uint16_t port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string buf_;
  size_t start_ = 0;  // unread bytes of buf_ begin here
};

// Polls GET /healthz until it answers 200 or timeout passes; returns when the answer came.
std::optional<std::chrono::steady_clock::time_point> WaitHealthy(uint16_t port,
                                                                 std::chrono::milliseconds timeout);

// A free TCP port on 127.0.0.1 (free a moment ago).
uint16_t FreePort();

struct PhaseOptions {
  int clients = 1;
  bool gzip = false;
  size_t min_scrapes = 30;  // the phase ends once it has both these scrapes...
  double min_seconds = 3;   // ...and this much time,
  double max_seconds = 60;  // or at this time in any case
};

struct PhaseResult {
  std::vector<double> latency_ms;  // one per timed scrape
  double cpu_seconds = 0;          // the daemon's user + system time during the phase
  double cpu_user_seconds = 0;     // of which user time
  double wall_seconds = 0;
  double body_bytes = 0;  // mean per scrape
  std::string error;      // empty when every scrape answered 200
};

// One untimed scrape per client first (each client's worker thread in the daemon then has
// its buffers), then the timed scrapes, each client sending its next request as soon as the
// previous answer is complete.
PhaseResult RunPhase(pid_t daemon, uint16_t port, const PhaseOptions& options);

// rounds x clients scrapes, the clients of a round sent together (after a barrier), so that
// `clients` scrapes are in flight at once. Returns the mean body size, or an error.
struct BurstResult {
  double body_bytes = 0;
  std::string error;
};
BurstResult RunBurst(uint16_t port, int clients, bool gzip, int rounds);

// Single requests alternating plain and gzip on one connection, `pairs` of each, with a pause
// before each so that the daemon has finished the previous one; the daemon's CPU clock is
// read before each request, so each request's CPU is known to the nanosecond. Adjacent
// requests share the conditions of the machine, so their difference is the cost of gzip.
struct PairedResult {
  std::vector<double> plain_cpu_ms, gzip_cpu_ms;
  double plain_bytes = 0;  // body size of the last plain answer
  std::string error;
};
PairedResult RunPaired(pid_t daemon, uint16_t port, int pairs, std::chrono::milliseconds pause);

// The value at quantile q (nearest rank) of the samples.
double Quantile(std::vector<double> v, double q);

}  // namespace scrape
