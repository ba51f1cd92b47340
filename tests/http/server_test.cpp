/*
 * Tests Server end to end over loopback TCP. The client is test::Connection, which sends raw bytes
 * and reads responses one at a time. The fixture must Listen before Serve so the chosen port is
 * known, runs Serve on its own thread, and in TearDown calls Shutdown before joining that thread,
 * because Serve returns only once the server stops. The tests cover keep-alive and pipelining,
 * HEAD, shared bodies, closing rules, 400 answers, 100-continue, concurrency, graceful and
 * timed-out shutdown, Listen error text, and WorkerPool growth and shrinking.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "http/worker_pool.h"
#include "support/http_client.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port, serving on a thread of its own.
class ServerTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<Handler> handler) {
    // Port 0 lets the system pick a free port, which Port() reads back after Listen succeeds.
    server_ = std::make_unique<Server>("127.0.0.1:0", std::move(handler));
    ASSERT_TRUE(server_->Listen().ok());
    port_ = server_->Port();
    // serve_result_ is written by the serving thread and read only after serving_ has been joined.
    serving_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }
  // Shutdown's status is ignored here; a test that already shut down and reset server_ skips this
  // block.
  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
      if (serving_.joinable()) serving_.join();
    }
  }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::thread serving_;
  utils::Status serve_result_;
};

std::shared_ptr<Handler> Echo() {
  return std::make_shared<HandlerFunc>([](ResponseWriter& w, const Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(r.method + " " + r.path + " ?" + r.raw_query + " body=" + r.body);
  });
}

TEST_F(ServerTest, ServesRequestsWithKeepAliveAndPipelining) {
  Start(Echo());
  test::Connection c(port_);
  ASSERT_TRUE(c.connected());
  // Two pipelined requests go out in one send, and the responses must come back in order on the
  // same connection.
  ASSERT_TRUE(
      c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
             "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  // The path arrives percent-decoded ("/a%20b" becomes "/a b") while raw_query stays as sent.
  EXPECT_EQ(r1->body, "GET /a b ?x=1 body=");
  EXPECT_EQ(r1->Header("Content-Length"), std::to_string(r1->body.size()));
  EXPECT_FALSE(r1->Header("Date").empty());
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "POST /p ? body=abc");
  // HEAD: the same headers, no body.
  ASSERT_TRUE(c.Send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Read(true) tells the client not to expect a body. Content-Length is still that of the
  // GET-style body "HEAD /h ? body=", which is 15 bytes.
  auto r3 = c.Read(/*head=*/true);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->Header("Content-Length"), std::to_string(std::string("HEAD /h ? body=").size()));
  // Reading the next response cleanly proves the HEAD response sent no body bytes to desynchronise
  // the stream.
  auto r4 = c.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, "GET /after ? body=");
}

// A shared body is sent as it is by every response that holds it (GET and HEAD alike); a
// handler that writes after sharing works on its own copy.
TEST_F(ServerTest, SharedBodiesAreSentWhole) {
  // The body is 300000 'x' plus "end", so 300003 bytes.
  const auto shared = std::make_shared<const std::string>(std::string(300000, 'x') + "end");
  Start(std::make_shared<HandlerFunc>([shared](ResponseWriter& w, const Request& r) {
    w.ShareBody(shared);
    // Only "/more" writes after sharing, so only that response differs from the shared string.
    if (r.path == "/more") w.Write("+");
  }));
  test::Connection c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(
      c.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nHEAD /b HTTP/1.1\r\nHost: h\r\n\r\n"
             "GET /more HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->body == *shared);
  auto b = c.Read(/*head=*/true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Header("Content-Length"), std::to_string(shared->size()));
  auto more = c.Read();
  ASSERT_TRUE(more);
  EXPECT_TRUE(more->body == *shared + "+");
  // The shared string still has its original 300003 bytes, so the "+" went into a copy and not
  // into the shared body.
  EXPECT_EQ(shared->size(), 300003u);
}

TEST_F(ServerTest, ConnectionCloseAndHTTP10) {
  Start(Echo());
  {
    test::Connection c(port_);
    // With "Connection: close" the server must close the socket after the response; WaitClosed
    // allows up to 2s.
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(c.Read());
    EXPECT_TRUE(c.WaitClosed(2s));
  }
  {
    test::Connection c(port_);
    // An HTTP/1.0 request with no Host header is answered with 200 and then closed, since there is
    // no keep-alive.
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(c.WaitClosed(2s));
  }
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheServerGoesOn) {
  Start(Echo());
  // The three bad requests are a line that is not a request line, an invalid escape "%zz", and a
  // target without a leading "/". Each uses a fresh connection; the final Get shows the server
  // still serves.
  for (const char* bad : {"NOT HTTP AT ALL\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n",
                          "GET relative HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    test::Connection c(port_);
    ASSERT_TRUE(c.Send(bad));
    auto r = c.Read();
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
  }
  auto ok = test::Get(port_, "/fine");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, ExpectContinueIsAnswered) {
  Start(Echo());
  test::Connection c(port_);
  ASSERT_TRUE(
      c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n"
             "Expect: 100-continue\r\n\r\n"));
  // The interim 100 response arrives before any body bytes are sent; the body goes out only after
  // it.
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("ok"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /p ? body=ok");
}

TEST_F(ServerTest, ASlowHandlerDoesNotDelayOthers) {
  std::latch release(1);
  // "/slow" blocks on the latch, so the five "/fast" requests on other connections can finish only
  // if a blocked handler does not hold up other connections.
  Start(std::make_shared<HandlerFunc>([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/slow") release.wait();
    w.Write("done");
  }));
  test::Connection slow(port_);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 5; ++i) {
    auto r = test::Get(port_, "/fast");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
  release.count_down();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForRequestsInProgress) {
  // entered tells the test that the slow handler is running, so Shutdown starts with a request
  // truly in progress.
  std::latch entered(1);
  std::atomic<bool> release{false};
  Start(std::make_shared<HandlerFunc>([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/slow") {
      entered.count_down();
      while (!release.load()) std::this_thread::sleep_for(1ms);
    }
    w.Write("finished");
  }));
  test::Connection idle(port_);
  ASSERT_TRUE(idle.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read());  // now idle, kept alive
  test::Connection busy(port_);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.wait();

  // The releaser lets the handler finish after 200ms. Shutdown must wait for it, checked against a
  // 150ms lower bound that leaves room for timing slack.
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    release = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  const utils::Status st = server_->Shutdown(t0 + 5s);
  releaser.join();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  // The idle keep-alive connection is closed by Shutdown without waiting for the deadline.
  EXPECT_TRUE(idle.WaitClosed(1s));
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  // The in-progress request is still answered in full, but marked "Connection: close" because the
  // server is stopping.
  EXPECT_EQ(r->Header("Connection"), "close");
  serving_.join();
  // After Shutdown, Serve returns an error that Is kServerClosed rather than success.
  EXPECT_TRUE(serve_result_.error().Is(kServerClosed));
  // Nothing listens any more.
  EXPECT_FALSE(test::Connection(port_).connected());
  // Resetting server_ makes TearDown skip its Shutdown; serving_ is already joined.
  server_.reset();
}

TEST(ServerShutdownTest, ARequestThatHasArrivedIsAnswered) {
  // The request reaches the socket right before the stop begins, so the stop may find the
  // connection still marked idle: it must answer it all the same, every time.
  for (int round = 0; round < 20; ++round) {
    Server server("127.0.0.1:0", Echo());
    ASSERT_TRUE(server.Listen().ok());
    std::thread serving([&] { (void)server.Serve(); });
    test::Connection c(server.Port());
    ASSERT_TRUE(c.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c.Read());  // accepted, answered, idle again
    ASSERT_TRUE(c.Send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Shutdown starts right after the send, racing the server's read of "/second"; twenty rounds
    // give the race many chances to show.
    EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 2s).ok());
    serving.join();
    auto r = c.Read();
    ASSERT_TRUE(r) << "round " << round << ": the arrived request went unanswered";
    EXPECT_EQ(r->body, "GET /second ? body=");
  }
}

TEST_F(ServerTest, ShutdownTimesOutOnAStalledRequest) {
  Start(Echo());
  test::Connection stalled(port_);
  // The half-sent request leaves the connection mid-read rather than idle, so Shutdown cannot
  // close it and must wait.
  ASSERT_TRUE(stalled.Send("GET /half HTTP/1.1\r\nHost:"));  // half a request
  // The pause gives the server time to receive the partial bytes before the stop begins.
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  const utils::Status st = server_->Shutdown(t0 + 300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));
  EXPECT_EQ(st.message(), "context deadline exceeded");
  // With a 300ms deadline, the expected time lies between 280ms, allowing clock slack, and 2s.
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 2s);
  // Serve has returned even though Shutdown failed with kDeadlineExceeded.
  serving_.join();
  // Finish the request: the connection is served and closed, so the server can go.
  ASSERT_TRUE(stalled.Send(" h\r\n\r\n"));
  EXPECT_TRUE(stalled.Read());
  // Once the stalled connection has been answered and closed, a second Shutdown succeeds.
  EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 2s).ok());
}

TEST(ServerListenTest, ErrorsReadLikeListenErrors) {
  const struct {
    std::string addr, error;
  } cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {":::9121", "listen tcp: address :::9121: too many colons in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
  };
  // Each message has the form "listen tcp: address <part>: <reason>". For a bad port, <part> is
  // only the port text, for example "99999".
  for (const auto& c : cases) {
    Server s(c.addr, Echo());
    const utils::Status st = s.Listen();
    ASSERT_FALSE(st.ok()) << c.addr;
    EXPECT_EQ(st.message(), c.error);
  }
  Server first("127.0.0.1:0", Echo());
  ASSERT_TRUE(first.Listen().ok());
  const std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  Server second(addr, Echo());
  const utils::Status st = second.Listen();
  ASSERT_FALSE(st.ok());
  // A bind failure uses another form, "listen tcp <addr>: bind: <reason>", with the full address
  // after "tcp".
  EXPECT_EQ(st.message(), "listen tcp " + addr + ": bind: address already in use");
  // Serve on an address that cannot be bound returns that error at once.
  EXPECT_EQ(second.Serve().message(), st.message());
}

TEST(ServerListenTest, IPv6AndEmptyHost) {
  // "[::1]:0" is the bracketed IPv6 loopback and ":0" has an empty host; both must Listen and get
  // a nonzero port.
  for (const std::string addr : {"[::1]:0", ":0"}) {
    Server s(addr, Echo());
    ASSERT_TRUE(s.Listen().ok()) << addr;
    EXPECT_NE(s.Port(), 0);
  }
}

TEST(WorkerPoolTest, RunsEveryTaskAndShrinksWhenIdle) {
  // The tasks block on go until all eight have started, so the pool must have grown to eight or
  // more threads. Afterwards the count is expected to fall back to 1.
  WorkerPool pool(1, 50ms);
  std::atomic<int> done{0};
  std::latch all(8);
  std::latch go(1);
  for (int i = 0; i < 8; ++i) {
    pool.Submit([&] {
      all.count_down();
      go.wait();  // all eight run at once: none waited for a busy thread
      ++done;
    });
  }
  all.wait();
  EXPECT_GE(pool.ThreadCount(), 8u);
  go.count_down();
  EXPECT_TRUE([&] {
    // Polls every 10ms for up to 200 rounds, about 2s, until all tasks are done and the pool is
    // back to one thread.
    for (int i = 0; i < 200 && (done < 8 || pool.ThreadCount() > 1); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return done == 8 && pool.ThreadCount() == 1;
  }());
}

}  // namespace
}  // namespace http
