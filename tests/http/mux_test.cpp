/*
 * Tests CleanPath and ServeMux routing. They cover exact patterns, subtree patterns ending in "/",
 * the 301 redirects for a missing trailing slash or an unclean path, and the patterns Handle
 * refuses. The MuxTest fixture registers handlers that write their own pattern and serves
 * in-memory requests straight through the mux, with no socket. The returned status, Location and
 * body show which pattern won.
 */
#include "http/mux.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// Each case maps an input to its cleaned form. A trailing slash survives cleaning, even after
// "..", as in "/a/b/../" giving "/a/". Empty and relative inputs gain a leading "/", and ".."
// above the root stops at "/".
TEST(CleanPathTest, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/metrics", "/metrics"},
      {"//metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"/metrics//", "/metrics/"},
      {"/./metrics", "/metrics"},
      {"/a/../metrics", "/metrics"},
      {"/../..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"metrics", "/metrics"},
      {"/a/./b/.", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// Serves a request through the table; returns status, Location and body.
struct Result {
  int status;
  std::string location;
  std::string body;
};

class MuxTest : public ::testing::Test {
 protected:
  // The handler's body "route <pattern>" names the pattern that matched. An ASSERT in this void
  // helper returns only from the helper, not from the calling test.
  void Route(std::string pattern) {
    ASSERT_TRUE(mux_.Handle(pattern, std::make_shared<HandlerFunc>(
                                         [pattern](ResponseWriter& w, const Request&) {
                                           w.Write("route " + pattern);
                                         }))
                    .ok());
  }
  // Builds a bare Request with just method, path and raw query, and calls ServeHTTP directly.
  Result Serve(std::string path, std::string query = "", std::string method = "GET") {
    Request r;
    r.method = method;
    r.path = path;
    r.raw_query = query;
    ResponseWriter w;
    mux_.ServeHTTP(w, r);
    return {w.status(), std::string(w.Header().Get("Location")), w.body()};
  }

  ServeMux mux_;
};

TEST_F(MuxTest, ExactPathsAndNotFound) {
  Route("/metrics");
  Route("/healthz");
  EXPECT_EQ(Serve("/metrics").body, "route /metrics");
  EXPECT_EQ(Serve("/healthz", "", "POST").body, "route /healthz");
  // An exact pattern does not match its path with a slash added, and no subtree pattern covers it,
  // so this is a 404.
  const Result r = Serve("/metrics/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(Serve("/metricsx").status, 404);
  EXPECT_EQ(Serve("/").status, 404);
}

TEST_F(MuxTest, RootTakesTheRestAndSubtreesTakeTheirPaths) {
  Route("/");
  Route("/metrics");
  Route("/stats/");
  Route("/stats/deep/");
  EXPECT_EQ(Serve("/anything/else").body, "route /");
  // "/metrics/" is not covered by the exact "/metrics" pattern, so it falls through to the root
  // subtree "/".
  EXPECT_EQ(Serve("/metrics/").body, "route /");
  EXPECT_EQ(Serve("/stats/").body, "route /stats/");
  EXPECT_EQ(Serve("/stats/x/y").body, "route /stats/");
  // When subtree patterns nest, the longer one wins: "/stats/deep/z" goes to "/stats/deep/", not
  // "/stats/".
  EXPECT_EQ(Serve("/stats/deep/z").body, "route /stats/deep/");
}

TEST_F(MuxTest, SubtreeRedirectKeepsTheQuery) {
  Route("/stats/");
  // Only "/stats/" is registered, so "/stats" is redirected to the slash form with the raw query
  // appended after "?".
  const Result r = Serve("/stats", "a=1&b=2");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.location, "/stats/?a=1&b=2");
  // The Location inside the HTML body has "&" escaped as "&amp;".
  EXPECT_EQ(r.body, "<a href=\"/stats/?a=1&amp;b=2\">Moved Permanently</a>.\n\n");
  // Only GET gets the small HTML body.
  EXPECT_EQ(Serve("/stats", "", "POST").body, "");
}

TEST_F(MuxTest, UncleanPathsRedirectToTheCleanForm) {
  Route("/metrics");
  const struct {
    std::string path, query, location;
  } cases[] = {
      {"//metrics", "", "/metrics"},     {"/./metrics", "x=1", "/metrics?x=1"},
      {"/a/../metrics", "", "/metrics"}, {"/metrics/.", "", "/metrics"},
      {"/a b/../x y", "", "/x%20y"},
  };
  // Each unclean path is redirected to its CleanPath form with any query appended. The space in "x
  // y" comes out percent-encoded as "%20" in Location.
  for (const auto& c : cases) {
    const Result r = Serve(c.path, c.query);
    EXPECT_EQ(r.status, 301) << c.path;
    EXPECT_EQ(r.location, c.location) << c.path;
  }
}

TEST_F(MuxTest, RefusesBadPatterns) {
  // Each of these registrations is expected to fail. The empty pattern and one without a leading
  // "/" are refused, and so is a second registration of "/x".
  EXPECT_FALSE(mux_.Handle("", nullptr).ok());
  EXPECT_FALSE(mux_.Handle("metrics", nullptr).ok());
  Route("/x");
  EXPECT_FALSE(mux_.Handle("/x", nullptr).ok());
}

}  // namespace
}  // namespace http
