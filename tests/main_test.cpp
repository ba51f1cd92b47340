// The program as a process: start-up, graceful stop, stop deadline, listening failure.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr uint16_t kPort = 9121;

// Lines of text, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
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

// Whether `want` appear in `lines` in this order (other lines may come between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const std::string& l : lines) {
    if (i < want.size() && l == want[i]) ++i;
  }
  return i == want.size();
}

bool Healthy() {
  auto r = test::Get(kPort, "/healthz");
  return r && r->status == 200;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(test::Connection(kPort, 100ms).connected())
        << "port " << kPort << " is taken by another process; stop it and run the tests again";
  }
};

TEST_F(ProgramTest, SigtermWhileIdleStopsGracefully) {
  test::Process p({test::ProgramPath()});
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(test::WaitUntil(5s, Healthy)) << p.Stderr();
  p.Signal(SIGTERM);
  const auto t0 = std::chrono::steady_clock::now();
  const auto status = p.Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1100ms);
  EXPECT_EQ(p.Stdout(),
            "Listening and serving tessellor on [http://0.0.0.0:9121]\nShutting down server...");
  const auto lines = Lines(p.Stderr());
  EXPECT_TRUE(InOrder(lines,
                      {
                          "level=info msg=\"tessellor version: 1.0.0\\n\"",
                          "level=info msg=\"Server is running on 0.0.0.0:9121\"",
                          "level=info msg=\"tessellor sucessfully setup. SetUp running.\"",
                          "level=info msg=\"Runing  tessellor\"",
                          "level=info msg=\"service received signal: terminated\"",
                          "level=info msg=\"Stopping Server\"",
                          "level=info msg=\"Shutting down server...\"",
                          "level=info msg=\"Server gracefully stopped\"",
                          "level=info msg=\"Exit exporter server completed\"",
                      }))
      << p.Stderr();
}

TEST_F(ProgramTest, RequestRunningAtTheDeadlineIsAbandoned) {
  test::Process p({test::ProgramPath()});
  ASSERT_TRUE(test::WaitUntil(5s, Healthy)) << p.Stderr();
  test::Connection stalled(kPort);
  ASSERT_TRUE(stalled.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));  // never finished
  std::this_thread::sleep_for(50ms);
  p.Signal(SIGINT);
  const auto t0 = std::chrono::steady_clock::now();
  const auto status = p.Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 1500ms);
  const auto lines = Lines(p.Stderr());
  EXPECT_TRUE(InOrder(lines,
                      {
                          "level=info msg=\"service received signal: interrupt\"",
                          "level=info msg=\"Stopping Server\"",
                          "level=warning msg=\"Server shutdown timed out\"",
                          "level=info msg=\"Exit exporter server completed\"",
                      }))
      << p.Stderr();
}

TEST_F(ProgramTest, PortInUseEndsWithStatusOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  test::Process p({test::ProgramPath()});
  const auto status = p.Wait(5s);
  ::close(fd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string err = p.Stderr();
  const std::string bind_error = "listen tcp 0.0.0.0:9121: bind: address already in use";
  EXPECT_TRUE(InOrder(Lines(err),
                      {
                          "level=error msg=\"ListenAndServe Error: " + bind_error + "\\n\"",
                          "level=error msg=\"Run error: " + bind_error + "\"",
                          "level=info msg=\"Stopping Server\"",
                          "level=info msg=\"Server gracefully stopped\"",
                          "level=info msg=\"Exit exporter server completed\"",
                          bind_error,
                      }))
      << err;
  EXPECT_TRUE(err.ends_with(bind_error + "\n")) << err;
}

TEST_F(ProgramTest, SecondSignalWhileStoppingIsIgnored) {
  test::Process p({test::ProgramPath()});
  ASSERT_TRUE(test::WaitUntil(5s, Healthy)) << p.Stderr();
  test::Connection stalled(kPort);
  ASSERT_TRUE(stalled.Send("GET /metrics HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  p.Signal(SIGTERM);  // during the stop: must neither kill the process nor change its status
  const auto status = p.Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
