// The program as a process under faults: a mounted filesystem whose statfs never returns,
// a thousand clients that stall half-way through a request, and SIGTERM while scrapes are in
// flight. Everything runs on loopback against a daemon started for the test, and every wait
// is bounded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fault/stuck_mount.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Daemon;
using utils::UniqueFd;

#ifdef TESSELLOR_STUCK_FS
const char* const kStuckFs = TESSELLOR_STUCK_FS;
#else
const char* const kStuckFs = nullptr;
#endif

// For messages: a duration in milliseconds.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A GET on a fresh connection, and how long it took.
std::pair<std::optional<test::Response>, Clock::duration> TimedGet(uint16_t port,
                                                                   const std::string& path) {
  const auto t0 = Clock::now();
  auto r = test::Get(port, path);
  return {std::move(r), Clock::now() - t0};
}

// The median time of n GETs, each on a fresh connection; nullopt when one is not a 200.
std::optional<Clock::duration> MedianTime(uint16_t port, const std::string& path, int n) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < n; ++i) {
    auto [r, took] = TimedGet(port, path);
    if (!r || r->status != 200) return std::nullopt;
    times.push_back(took);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The value of the sample of `family` whose mountpoint label is mount_point, or "" when the
// exposition has none.
std::string SampleValue(const std::string& body, const std::string& family,
                        const std::string& mount_point) {
  const std::string head = family + "{";
  const std::string label = "mountpoint=\"" + mount_point + "\"";
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const std::string_view line(body.data() + start, end - start);
    if (line.starts_with(head) && line.find(label) != std::string_view::npos) {
      return std::string(line.substr(line.rfind(' ') + 1));
    }
    start = end + 1;
  }
  return "";
}

// A TCP connection to 127.0.0.1:port (invalid when refused).
UniqueFd ConnectLoopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// How many sockets the process holds open.
int SocketsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    if (std::filesystem::read_symlink(e.path(), ec2).string().starts_with("socket:")) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------------------
// A filesystem whose statfs never returns.

TEST(FaultTest, AStatfsThatNeverReturnsCostsOneBoundThenNothing) {
  if (kStuckFs == nullptr) {
    GTEST_SKIP()
        << "the stuck_fs helper was not built: libfuse3 was not found (scripts/install-deps "
           "installs libfuse3-dev)";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the FUSE filesystem needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";

  Daemon d;
  ASSERT_TRUE(d.WaitHealthy()) << d.process().Stderr();
  const auto baseline = MedianTime(d.port(), "/metrics", 3);
  ASSERT_TRUE(baseline.has_value());

  test::TempDir dir;
  const std::string mnt = dir / "mnt";
  ASSERT_TRUE(std::filesystem::create_directory(mnt));
  // Declared after the daemon and the directory, so it is stopped and unmounted before they
  // go, also on failure (its held call must be answered before the daemon can be reaped).
  // Only the daemon's statfs calls are held: the mount is visible to every process here, and
  // other programs on this machine must not hang on it.
  test::StuckMount fs(kStuckFs, mnt, d.process().pid());
  const auto state = fs.WaitReady(5s);
  if (state == test::StuckMount::State::kRefused) {
    GTEST_SKIP() << "the FUSE mount was refused: " << fs.Output();
  }
  ASSERT_EQ(state, test::StuckMount::State::kReady)
      << "the FUSE helper did not get ready within 5 s: " << fs.Output();
  // The daemon reads the mount table of process 1; the test mounted in its own namespace.
  if (!test::MountedIn("/proc/1/mountinfo", mnt)) {
    GTEST_SKIP() << "the test's mount is not in /proc/1/mountinfo (the test runs in another "
                    "mount namespace than process 1), so the daemon cannot see it";
  }

  // First scrape: the call is held, and the scrape gives up on it at the bound.
  auto [first, first_took] = TimedGet(d.port(), "/metrics");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(SampleValue(first->body, "node_filesystem_device_error", mnt), "1") << first->body;
  EXPECT_LT(first_took, 5500ms) << Ms(first_took) << " ms";
  EXPECT_GE(first_took, 4900ms) << Ms(first_took) << " ms: the statfs call was not held";
  EXPECT_EQ(fs.Held(), 1) << fs.Output();

  // Second scrape: the mount point is stuck, so no new call and no new wait.
  auto [second, second_took] = TimedGet(d.port(), "/metrics");
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->status, 200);
  EXPECT_EQ(SampleValue(second->body, "node_filesystem_device_error", mnt), "1") << second->body;
  EXPECT_LT(second_took, *baseline + 1s)
      << Ms(second_took) << " ms, against " << Ms(*baseline) << " ms without the stuck mount";
  EXPECT_EQ(fs.Held(), 1) << "statfs was called again on the stuck mount point: " << fs.Output();

  std::cout << "scrapes: " << Ms(*baseline) << " ms without the stuck mount, then "
            << Ms(first_took) << " ms and " << Ms(second_took) << " ms with it\n";
  EXPECT_TRUE(fs.Stop()) << "the helper did not stop and unmount by itself: " << fs.Output();
  EXPECT_FALSE(test::MountedIn("/proc/self/mountinfo", mnt));
}

// ---------------------------------------------------------------------------------------
// A thousand clients stalled half-way through a request.

TEST(FaultTest, AThousandStalledClientsDoNotDelayANewRequest) {
  constexpr int kStalled = 1000;
  constexpr rlim_t kDescriptors = kStalled + 200;  // the stalled sockets and the rest
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < kDescriptors) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kDescriptors) {
      GTEST_SKIP() << "the descriptor limit (hard " << lim.rlim_max << ") does not allow "
                   << kStalled << " connections";
    }
    lim.rlim_cur = kDescriptors;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      GTEST_SKIP() << "could not raise the descriptor limit to " << kDescriptors;
    }
  }

  Daemon d;  // inherits the limit; it raises its own to the hard limit anyway
  ASSERT_TRUE(d.WaitHealthy()) << d.process().Stderr();
  const auto usual_metrics = MedianTime(d.port(), "/metrics", 7);
  const auto usual_healthz = MedianTime(d.port(), "/healthz", 7);
  ASSERT_TRUE(usual_metrics && usual_healthz);

  std::vector<UniqueFd> stalled;
  stalled.reserve(kStalled);
  for (int i = 0; i < kStalled; ++i) {
    UniqueFd fd = ConnectLoopback(d.port());
    ASSERT_TRUE(fd.valid()) << "connection " << i << " was refused";
    ASSERT_TRUE(SendAll(fd.get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // no end
    stalled.push_back(std::move(fd));
  }
  // The daemon has accepted every one (it holds a socket for each, plus its listener).
  ASSERT_TRUE(test::WaitUntil(10s, [&] { return SocketsOf(d.process().pid()) > kStalled; }))
      << "the daemon holds " << SocketsOf(d.process().pid()) << " sockets";
  std::this_thread::sleep_for(100ms);  // and has read their half requests

  const auto after_metrics = MedianTime(d.port(), "/metrics", 7);
  const auto after_healthz = MedianTime(d.port(), "/healthz", 7);
  ASSERT_TRUE(after_metrics.has_value()) << "a scrape failed behind the stalled clients";
  ASSERT_TRUE(after_healthz.has_value()) << "a health check failed behind the stalled clients";
  const auto bound = [](Clock::duration usual) {
    return std::max<Clock::duration>(2 * usual, 200ms);
  };
  EXPECT_LE(*after_metrics, bound(*usual_metrics))
      << "/metrics: " << Ms(*after_metrics) << " ms, usually " << Ms(*usual_metrics) << " ms";
  EXPECT_LE(*after_healthz, bound(*usual_healthz))
      << "/healthz: " << Ms(*after_healthz) << " ms, usually " << Ms(*usual_healthz) << " ms";

  std::cout << "usually /metrics " << Ms(*usual_metrics) << " ms, /healthz " << Ms(*usual_healthz)
            << " ms; behind " << kStalled << " stalled clients " << Ms(*after_metrics) << " ms and "
            << Ms(*after_healthz) << " ms\n";

  // The stalled clients are still waiting: nothing was answered or closed (else this test
  // would not have measured what it means to).
  std::vector<pollfd> polls;
  for (const UniqueFd& fd : stalled) polls.push_back({fd.get(), POLLIN, 0});
  EXPECT_EQ(::poll(polls.data(), polls.size(), 0), 0);
}

// ---------------------------------------------------------------------------------------
// SIGTERM with scrapes in flight.

// One scrape on its own connection: everything the server sent until it closed, and when
// the response was whole (Clock::time_point::max() when never).
struct Scrape {
  UniqueFd fd;
  std::string bytes;
  Clock::time_point whole_at = Clock::time_point::max();
};

// The length of a whole response at the start of `bytes` (headers and Content-Length bytes
// of body), or 0 when it is not all there.
size_t WholeLength(const std::string& bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  const std::string head = bytes.substr(0, end + 2);
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.compare(at, 15, "Content-Length:") == 0 ||
        head.compare(at, 15, "content-length:") == 0) {
      const size_t length = std::stoul(head.substr(at + 15));
      return bytes.size() >= end + 4 + length ? end + 4 + length : 0;
    }
  }
  return 0;
}

// "" when the response is whole: status 200, a body of Content-Length bytes whose last line
// ends with a line end, nothing after it. Otherwise what is wrong.
std::string CheckWhole(const std::string& bytes) {
  if (!bytes.starts_with("HTTP/1.1 200 ")) return "not a 200 response";
  const size_t length = WholeLength(bytes);
  if (length == 0) return "cut before the end of its Content-Length body";
  if (length != bytes.size()) return "bytes after the response";
  if (bytes.back() != '\n') return "the last line has no line end";
  return "";
}

void RunScrape(Scrape& s, std::latch& go, std::atomic<int>& sent) {
  go.wait();
  const bool ok =
      SendAll(s.fd.get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  sent.fetch_add(1);
  if (!ok) return;
  char buf[65536];
  while (true) {
    pollfd p{s.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(s.fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return;  // closed (or reset) by the server
    s.bytes.append(buf, static_cast<size_t>(n));
    if (s.whole_at == Clock::time_point::max() && WholeLength(s.bytes) != 0) {
      s.whole_at = Clock::now();
    }
  }
}

// A scrape of the real host takes a few milliseconds, so 50 of them on this machine's two
// cores keep the server busy for tens of milliseconds. All 50 connections are made first;
// then 50 threads send their request at once, and SIGTERM goes out as soon as the last
// request is written, when most of them are queued or running. A round counts when at least
// one response became whole at the client only after the signal (the server was still
// answering while stopping); if none did, the round is repeated on a new daemon, at most
// kRounds times.
TEST(FaultTest, SigtermWithFiftyScrapesInFlightCutsNoResponse) {
  constexpr int kScrapes = 50;
  constexpr int kRounds = 5;
  int informative = 0;
  for (int round = 0; round < kRounds && informative == 0; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Daemon d;
    ASSERT_TRUE(d.WaitHealthy()) << d.process().Stderr();
    std::vector<Scrape> scrapes(kScrapes);
    for (Scrape& s : scrapes) {
      s.fd = ConnectLoopback(d.port());
      ASSERT_TRUE(s.fd.valid());
    }
    std::latch go(1);
    std::atomic<int> sent = 0;
    std::vector<std::thread> threads;
    for (Scrape& s : scrapes) {
      threads.emplace_back(RunScrape, std::ref(s), std::ref(go), std::ref(sent));
    }
    go.count_down();
    test::WaitUntil(5s, [&] { return sent.load() == kScrapes; });
    d.process().Signal(SIGTERM);
    const auto signalled = Clock::now();
    const auto status = d.process().Wait(5s);
    const auto took = Clock::now() - signalled;
    for (std::thread& t : threads) t.join();

    ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, 1100ms) << Ms(took) << " ms from SIGTERM to exit";
    int whole = 0, nothing = 0, after_signal = 0;
    for (int i = 0; i < kScrapes; ++i) {
      const Scrape& s = scrapes[i];
      if (s.bytes.empty()) {
        ++nothing;  // closed or refused before the server began to answer: allowed
        continue;
      }
      const std::string wrong = CheckWhole(s.bytes);
      EXPECT_EQ(wrong, "") << "scrape " << i << ": " << s.bytes.size() << " bytes, starting "
                           << s.bytes.substr(0, 200);
      if (wrong.empty()) ++whole;
      if (s.whole_at != Clock::time_point::max() && s.whole_at > signalled) ++after_signal;
    }
    std::cout << "round " << round << ": " << whole << " whole (" << after_signal
              << " finished after SIGTERM), " << nothing << " without an answer; exit after "
              << Ms(took) << " ms\n";
    if (after_signal > 0) ++informative;
  }
  if (informative == 0) {
    GTEST_SKIP() << "no scrape was still in flight at SIGTERM in " << kRounds << " rounds";
  }
}

}  // namespace
