// The program as a process: configuration, start-up, logging, graceful stop, the stop
// deadline, listening failure, command-line errors.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Lines of text, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  // A final piece with no newline is still returned. A trailing newline adds no empty entry,
  // because the loop stops at text.size().
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Whether each of `want` occurs in `lines`, in this order (other lines may come between);
// an entry matches a line that contains it.
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  // Greedy matching is enough to check a subsequence. Each line advances i at most once, so two
  // wanted entries never match the same line.
  size_t i = 0;
  for (const std::string& l : lines) {
    if (i < want.size() && l.find(want[i]) != std::string::npos) ++i;
  }
  return i == want.size();
}

using test::Daemon;

TEST(ProgramTest, ServesFromItsConfigurationAndStopsGracefullyOnSigterm) {
  // The configuration moves the metrics route, so the default path must answer 404.
  Daemon d("metricsPath: /stats\n");
  ASSERT_TRUE(d.WaitHealthy()) << d.process().Stderr();
  EXPECT_EQ(test::Get(d.port(), "/stats")->status, 200);
  EXPECT_EQ(test::Get(d.port(), "/metrics")->status, 404);
  d.process().Signal(SIGTERM);
  const auto t0 = std::chrono::steady_clock::now();
  // Wait returns no value if the process is still running when the timeout ends.
  const auto status = d.process().Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // With no request in flight, the stop must finish well inside the one-second deadline the next
  // test reaches.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1100ms);

  const std::string addr = "127.0.0.1:" + std::to_string(d.port());
  // The last line on standard output has no line end.
  EXPECT_EQ(d.process().Stdout(),
            "Listening and serving tessellor on [http://" + addr + "]\nShutting down server...");
  // Start-up lines on standard error until the log file takes over.
  EXPECT_TRUE(
      InOrder(Lines(d.process().Stderr()), {"level=info msg=\"tessellor version: 1.0.0\\n\"",
                                            "level=info msg=\"Loaded config file from: ",
                                            "level=info msg=\"CommonConfig file loaded\""}))
      << d.process().Stderr();
  // Once the log file takes over, later lines must not reach standard error.
  EXPECT_EQ(d.process().Stderr().find("Server is running"), std::string::npos);
  // Everything after in the log file, in its line format.
  const std::string log = d.Log();
  const std::vector<std::string> lines = Lines(log);
  EXPECT_TRUE(InOrder(lines, {":  Server is running on " + addr,
                              ":  Using command-line parameters to override configuration",
                              ":  tessellor sucessfully setup. SetUp running.",
                              ":  Runing  tessellor", ":  service received signal: terminated",
                              ":  Stopping Server", ":  Shutting down server...",
                              ":  Server gracefully stopped", ":  Exit exporter server completed"}))
      << log;
  // In a clean stop every file line is INFO, with the caller in brackets and two spaces on each
  // side of the location.
  const std::regex line_format(
      R"(\[INFO\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)  \[[^\]]+\.(cpp|h):\d+\]:  .*)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, line_format)) << l;
}

TEST(ProgramTest, ARequestRunningAtTheDeadlineIsAbandoned) {
  Daemon d;
  ASSERT_TRUE(d.WaitHealthy()) << d.process().Stderr();
  test::Connection stalled(d.port());
  // The request lacks its closing blank line, so the server keeps waiting for headers and the stop
  // must reach its deadline.
  ASSERT_TRUE(stalled.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));  // never finished
  // Gives the server time to accept the connection before the signal arrives.
  std::this_thread::sleep_for(50ms);
  d.process().Signal(SIGINT);
  const auto t0 = std::chrono::steady_clock::now();
  const auto status = d.process().Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The stop waits the full deadline of about one second, then still exits with status 0.
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(
      InOrder(Lines(d.Log()), {"service received signal: interrupt", "Stopping Server",
                               ":  Server shutdown timed out", "Exit exporter server completed"}))
      << d.Log();
  // The timeout line is logged at WARNING.
  EXPECT_NE(d.Log().find("\n[WARNING] "), std::string::npos) << d.Log();
}

TEST(ProgramTest, ASecondSignalWhileStoppingIsIgnored) {
  Daemon d;
  ASSERT_TRUE(d.WaitHealthy()) << d.process().Stderr();
  test::Connection stalled(d.port());
  ASSERT_TRUE(stalled.Send("GET /metrics HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  d.process().Signal(SIGTERM);
  // The second signal arrives while the first stop is still waiting on the stalled request. It
  // must not kill the process or change its exit status.
  std::this_thread::sleep_for(200ms);
  d.process().Signal(SIGTERM);
  const auto status = d.process().Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST(ProgramTest, APortInUseEndsWithStatusOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel pick a free port, which getsockname reads back; the listening
  // socket then holds that port.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Daemon d("", {}, ntohs(addr.sin_port));
  const auto status = d.process().Wait(5s);
  ::close(fd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string bind_error =
      "listen tcp 127.0.0.1:" + std::to_string(d.port()) + ": bind: address already in use";
  // The bind error is also the last line on standard error.
  EXPECT_TRUE(d.process().Stderr().ends_with("\n" + bind_error + "\n")) << d.process().Stderr();
  EXPECT_TRUE(InOrder(
      Lines(d.Log()),
      {":  ListenAndServe Error: " + bind_error, ":  Run error: " + bind_error,
       ":  Stopping Server", ":  Server gracefully stopped", ":  Exit exporter server completed"}))
      << d.Log();
}

TEST(ProgramTest, ALogSizeThatDoesNotParseEndsStartUp) {
  test::TempDir dir;
  // The log key has no value, so the size text is empty and fails to parse.
  const std::string config = dir.Write("t.yaml", "port: 1\nlog:\n");
  test::Process p({test::ProgramPath(), "-c", config});
  const auto status = p.Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // Quotes are escaped because the cause sits inside a logfmt msg value. SetUp error appears
  // twice, and the last expected line is the raw error.
  const std::string cause = "parsing \\\"\\\": invalid syntax";
  EXPECT_TRUE(
      InOrder(Lines(p.Stderr()),
              {"level=error msg=\"Parsing log size failed: " + cause + "\"",
               "level=error msg=\"SetUp error: " + cause + "\"",
               "level=error msg=\"SetUp error: " + cause + "\"", "parsing \"\": invalid syntax"}))
      << p.Stderr();
  EXPECT_EQ(p.Stdout(), "");
}

TEST(ProgramTest, HelpAndBadOptions) {
  test::Process help({test::ProgramPath(), "-h"});
  // Help goes to standard error and exits with 0.
  ASSERT_EQ(help.Wait(5s), 0);
  EXPECT_NE(help.Stderr().find("usage: tessellor [<flags>]"), std::string::npos);
  EXPECT_NE(help.Stderr().find("--rate_limit_size=100"), std::string::npos);
  EXPECT_EQ(help.Stdout(), "");

  test::Process version({test::ProgramPath(), "--version"});
  // Unknown flags, --version among them, exit with 1.
  ASSERT_EQ(version.Wait(5s), 1);
  EXPECT_TRUE(
      version.Stderr().ends_with("\ntessellor: error: unknown long flag '--version', try --help\n"))
      << version.Stderr();
}

TEST(ProgramTest, TheRateLimiterGovernsEveryRoute) {
  Daemon d("", {"--use_ratelimit", "--rate_limit_size", "2", "--rate_limit_interval", "1s"});
  ASSERT_TRUE(d.WaitHealthy()) << d.process().Stderr();
  // Waits past two refill intervals, so the bucket of size 2 is full before the burst.
  std::this_thread::sleep_for(2100ms);  // the bucket is full again
  std::vector<std::thread> burst;
  // status and body are sized in advance, so each thread writes only its own slot; 0 marks a
  // request that failed.
  std::vector<int> status(3);
  std::vector<std::string> body(3);
  const char* paths[] = {"/healthz", "/", "/metrics"};
  for (int i = 0; i < 3; ++i) {
    burst.emplace_back([&, i] {
      auto r = test::Get(d.port(), paths[i]);
      status[i] = r ? r->status : 0;
      body[i] = r ? r->body : "";
    });
  }
  for (auto& t : burst) t.join();
  int refused = 0;
  for (int i = 0; i < 3; ++i) {
    if (status[i] == 429) {
      ++refused;
      EXPECT_EQ(body[i], "rate limited");
    } else {
      EXPECT_EQ(status[i], 200) << paths[i];
    }
  }
  // Three concurrent requests against a bucket of two: exactly one is refused, whichever route it
  // hit.
  EXPECT_EQ(refused, 1);
}

TEST(ProgramTest, ALimiterThatCannotBeBuiltLeavesTheServiceUnlimited) {
  // A size of 0 makes building the limiter fail. The service starts anyway without rate limiting
  // and logs the cause.
  Daemon d("", {"--use_ratelimit", "--rate_limit_size", "0"});
  ASSERT_TRUE(d.WaitHealthy()) << d.process().Stderr();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(test::Get(d.port(), "/healthz")->status, 200);
  EXPECT_NE(d.Log().find("]:  ratelimit middleware init error: limit must be greater than zero\n"),
            std::string::npos)
      << d.Log();
}

}  // namespace
