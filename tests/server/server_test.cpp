/*
 * Exercises the HTTP server end to end: each test builds a RunningServer that binds a loopback
 * port the system chooses, runs the server on a background thread and talks to it through the
 * plain-socket client. The tests cover /healthz, the configurable metrics path, unrouted paths, a
 * redirect of a doubled slash, a gather failure triggered on demand, and a handler chain whose
 * refusal ends the request. A process-wide SwitchableCollector is registered once and sends
 * nothing unless switched on, so scrapes in the other tests stay empty. Teardown calls Exit and
 * Stop, then joins the serving thread.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "exporter/registry.h"
#include "support/http_client.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// Registered once in the process-wide collector registry; sends two identical samples while
// `broken` is set, nothing otherwise.
class SwitchableCollector final : public prom::Collector {
 public:
  void Describe(prom::DescChannel&) const override {}
  // Two samples with the same descriptor and the same label value make the scrape fail with the
  // duplicate error that AFailedGatherAnswers500WithTheErrors expects. While the switch is off
  // nothing is sent, which is why a normal scrape in these tests has an empty body.
  void Collect(prom::Channel& ch) const override {
    if (!broken) return;
    ch.Send(prom::MustNewConstMetric(desc_, prom::ValueType::kGauge, 1, "x"));
    ch.Send(prom::MustNewConstMetric(desc_, prom::ValueType::kGauge, 2, "x"));
  }
  // Atomic because a test flips it on its own thread while Collect runs on a server thread.
  std::atomic<bool> broken{false};

 private:
  prom::Desc desc_{"test_twice", "Sent twice.", {"label"}};
};

// The function-local static runs its lambda once per process, so the collector is registered only
// once however many RunningServers call this.
SwitchableCollector& Switch() {
  static auto* c = [] {
    auto collector = std::make_shared<SwitchableCollector>();
    exporter::Register(collector);
    return collector.get();
  }();
  return *c;
}

// A Server set up on a free loopback port and running.
class RunningServer {
 public:
  explicit RunningServer(std::string metrics_path = "/metrics",
                         std::vector<HandlerFunc> chain = {}) {
    // Registers the switchable collector before the server can serve any scrape.
    Switch();
    s_ = NewServer("tessellor", "9.9.9");
    s_->CommonConfig.Address = "127.0.0.1";
    // Port 0 lets the system pick a free port; the real one is read back after Listen.
    s_->CommonConfig.Port = 0;
    s_->CommonConfig.MetricsPath = std::move(metrics_path);
    for (auto& h : chain) s_->Use(std::move(h));
    // Setup and Listen run on the constructor's thread, so the port is accepting before any test
    // request is sent. On failure no thread is started and the destructor does nothing.
    ok_ = s_->setupHttpServer().ok() && s_->http_server()->Listen().ok();
    if (!ok_) return;
    port_ = s_->http_server()->Port();
    serving_ = std::thread([this] {
      // A Run error is recorded on the server, and Exit is called whether Run failed or returned
      // normally.
      if (utils::Status st = s_->Run(); !st.ok()) s_->set_error(st.error());
      s_->Exit();
    });
  }
  ~RunningServer() {
    if (!ok_) return;
    // join waits for the serving thread, which ends only once Run has returned.
    s_->Exit();
    s_->Stop();
    serving_.join();
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  Server& server() { return *s_; }

 private:
  std::unique_ptr<Server> s_;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::thread serving_;
};

// HEAD must get the same headers, including the Content-Length of the full body, but no body.
// Fetch tells the client not to read a body for HEAD.
TEST(HealthzTest, AnyMethodGetsTheJSONBody) {
  RunningServer rs;
  ASSERT_TRUE(rs.ok());
  for (const char* method : {"GET", "POST", "HEAD", "DELETE"}) {
    auto r = test::Fetch(rs.port(), method, "/healthz");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    const std::string body = "{\"status\":\"ok\",\"message\":\"tessellor is running normally.\"}\n";
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(r->body, std::string(method) == "HEAD" ? "" : body) << method;
  }
}

// A trailing slash does not match a route, so it gets 404. A doubled leading slash is answered
// with a 301 to the cleaned path, with the query kept.
TEST(RoutesTest, MetricsPathAndUnroutedPaths) {
  RunningServer rs;
  ASSERT_TRUE(rs.ok());
  auto m = test::Get(rs.port(), "/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(m->body, "");
  for (const char* path : {"/healthz/", "/metrics/", "/nothing"}) {
    auto r = test::Get(rs.port(), path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n");
  }
  auto redirect = test::Get(rs.port(), "//metrics?x=1");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->Header("Location"), "/metrics?x=1");
}

TEST(RoutesTest, AnotherMetricsPathMovesTheRoute) {
  RunningServer rs("/stats");
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(test::Get(rs.port(), "/stats")->status, 200);
  EXPECT_EQ(test::Get(rs.port(), "/metrics")->status, 404);
}

// setupHttpServer rejects each of these before listening: empty, relative, the root, and the two
// fixed paths. A trailing slash on another path passes ValidateMetricsPath.
TEST(RoutesTest, MetricsPathsThatCannotBeServedFailSetUp) {
  for (const char* path : {"", "metrics", "/", "/healthz", "/favicon.ico"}) {
    auto s = NewServer("tessellor", "1.0.0");
    s->CommonConfig.MetricsPath = path;
    const utils::Status st = s->setupHttpServer();
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_NE(st.message().find("invalid metrics path"), std::string::npos);
  }
  EXPECT_TRUE(ValidateMetricsPath("/stats/").ok());
}

// The gzip Accept-Encoding shows that the error reply is sent as plain text without
// Content-Encoding. The switch is reset right after the request, before any assertion, so a
// failure cannot leave it on for later tests.
TEST(MetricsTest, AFailedGatherAnswers500WithTheErrors) {
  RunningServer rs;
  ASSERT_TRUE(rs.ok());
  Switch().broken = true;
  auto r = test::Get(rs.port(), "/metrics", {"Accept-Encoding: gzip"});
  Switch().broken = false;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r->HasHeader("Content-Encoding"));
  EXPECT_EQ(r->body,
            "An error has occurred while serving metrics:\n\n"
            "1 error(s) occurred:\n"
            "* collected metric \"test_twice\" {label=\"x\"} 2 was collected before with the same "
            "name and label values\n");
  // The next scrape starts afresh.
  EXPECT_EQ(test::Get(rs.port(), "/metrics")->status, 200);
}

// The second link refuses only /metrics, so the third link runs only for /healthz, giving first
// /metrics, first /healthz, third /healthz. seen is guarded by mu because the links run on server
// threads.
TEST(ChainTest, LinksRunInOrderAndARefusalEndsTheRequest) {
  std::vector<std::string> seen;
  std::mutex mu;
  std::vector<HandlerFunc> chain = {
      [&](Request& r) {
        std::lock_guard lock(mu);
        seen.push_back("first " + r.Request.path);
      },
      [&](Request& r) {
        if (r.Request.path != "/metrics") return;
        r.Error = utils::Error("rate limited");
        r.Fail(429);
      },
      [&](Request& r) {
        std::lock_guard lock(mu);
        seen.push_back("third " + r.Request.path);
      },
  };
  RunningServer rs("/metrics", std::move(chain));
  ASSERT_TRUE(rs.ok());
  auto refused = test::Get(rs.port(), "/metrics");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->Header("Content-Type"), "text/html");
  EXPECT_EQ(refused->body, "rate limited");
  auto passed = test::Get(rs.port(), "/healthz");
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"first /metrics", "first /healthz", "third /healthz"}));
}

// Exit is called from two threads at once, and WaitFor then shows the signal ended up closed.
TEST(ExitTest, ExitTwiceClosesOnce) {
  auto s = NewServer("tessellor", "1.0.0");
  EXPECT_FALSE(s->ExitSignal.IsClosed());
  std::thread a([&] { s->Exit(); });
  std::thread b([&] { s->Exit(); });
  a.join();
  b.join();
  EXPECT_TRUE(s->ExitSignal.WaitFor(1s));
}

}  // namespace
}  // namespace server
