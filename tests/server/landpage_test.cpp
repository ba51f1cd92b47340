#include "server/landpage.h"

#include <gtest/gtest.h>

#include <cstring>

#include "server/head.h"
#include "server/ratelimit_middleware.h"
#include "server/text_template.h"

namespace server {
namespace {

http::ResponseWriter Serve(http::Handler& h, const std::string& path) {
  http::Request r;
  r.method = "GET";
  r.path = path;
  http::ResponseWriter w;
  h.ServeHTTP(w, r);
  return w;
}

TEST(LandingPageTest, ThePageInItsOrder) {
  auto page = NewLandingPage("", "tessellor", {{"/stats", "Metrics"}, {"/healthz", "Health Check"}},
                             "1.2.3");
  ASSERT_TRUE(page.ok()) << page.error().message();
  http::ResponseWriter w = Serve(**page, "/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=UTF-8");
  const std::string& body = w.body();
  EXPECT_TRUE(body.starts_with("\n<!DOCTYPE html>\n"));
  size_t at = 0;
  for (const std::string& item : std::vector<std::string>{
           "<html", "<head>", "<meta charset=\"UTF-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
           "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">",
           "<title>tessellor</title>", "<style>", std::string(kLandingPageCSS), "</style>",
           "</head>", "<body>", "<h1>tessellor</h1>", "<ul>",
           "<li><a href=\"/stats\">Metrics</a></li>",
           "<li><a href=\"/healthz\">Health Check</a></li>", "</ul>",
           "<p class=\"version\">Version: 1.2.3</p>", "</body>", "</html>"}) {
    const size_t found = body.find(item, at);
    ASSERT_NE(found, std::string::npos) << item.substr(0, 60);
    at = found + item.size();
  }
}

TEST(LandingPageTest, ValuesGoInAsTheyAre) {
  auto page = NewLandingPage("body{}", "<b>n</b>", {{"/x?a=1&b=2", "<i>t</i>"}}, "<em>1</em>");
  ASSERT_TRUE(page.ok());
  const std::string& body = (*page)->page();
  EXPECT_NE(body.find("<title><b>n</b></title>"), std::string::npos);
  EXPECT_NE(body.find("<a href=\"/x?a=1&b=2\"><i>t</i></a>"), std::string::npos);
  EXPECT_NE(body.find("Version: <em>1</em>"), std::string::npos);
  EXPECT_NE(body.find("<style>\nbody{}\n"), std::string::npos);
  EXPECT_EQ(body.find(kLandingPageCSS.substr(0, 40)), std::string::npos);
}

TEST(LandingPageTest, EveryOtherPathIsAPlain404) {
  auto page = NewLandingPage("", "tessellor", {}, "1");
  ASSERT_TRUE(page.ok());
  for (const char* path : {"/index.html", "/foo", "/healthz/", "//"}) {
    http::ResponseWriter w = Serve(**page, path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(LandingPageTest, TheBuiltInStyleSheet) {
  EXPECT_EQ(kLandingPageCSS.size(), 6254u);
  // Two complete sheets: each styles every element of the page and has its narrow-screen rule.
  for (const std::string_view selector :
       {"\nbody {", "\nh1 {", "\nh2 {", "\nul {", "\nul li {", "\nul li:hover {", "\na {",
        "\na:hover {", "\np {", "\np.version {", "\nbutton {", "\nbutton:hover {",
        "@media (max-width: 768px)"}) {
    const size_t first = kLandingPageCSS.find(selector);
    ASSERT_NE(first, std::string_view::npos) << selector;
    EXPECT_NE(kLandingPageCSS.find(selector, first + 1), std::string_view::npos) << selector;
  }
  for (const std::string_view look :
       {"linear-gradient(45deg, #6e7dff, #00b5e2", "Arial", "18px", "4.5em", "3.5em",
        "rgba(255, 255, 255, 0.15)", "max-width: 600px", "blur(10px)", "8s", "infinite"}) {
    EXPECT_NE(kLandingPageCSS.find(look), std::string_view::npos) << look;
  }
}

TEST(TextTemplateTest, ParseAndExecuteErrors) {
  const struct {
    std::string text, error;
  } bad[] = {
      {"a {{.X", "template: t:1: unclosed action"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"\n{{range .L}}x", "template: t:2: unexpected EOF: {{range}} without {{end}}"},
      {"{{if .X}}{{end}}", "template: t:1: unexpected \"if .X\" in action"},
      {"{{ . }}", "template: t:1: unexpected \".\" in action"},
  };
  for (const auto& c : bad) {
    auto t = TextTemplate::Parse("t", c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().message(), c.error);
  }
  auto t = TextTemplate::Parse("t", "a\n{{ .Missing }}");
  ASSERT_TRUE(t.ok());
  auto out = t->Execute({});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "template: t:2: executing \"t\" at <.Missing>: can't evaluate field Missing");
  auto r = TextTemplate::Parse("t", "[{{range .L}}({{.V}}){{end}}]");
  TemplateData d;
  d.lists["L"] = {TemplateData{{{"V", "1"}}, {}}, TemplateData{{{"V", "2"}}, {}}};
  EXPECT_EQ(*r->Execute(d), "[(1)(2)]");
}

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

TEST(FaviconTest, AnICOOfTheStatedLayout) {
  auto f = NewFavicon();
  http::ResponseWriter w = Serve(*f, "/favicon.ico");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "image/x-icon");
  ASSERT_EQ(w.body().size(), 4286u);
  const auto* b = reinterpret_cast<const uint8_t*>(w.body().data());
  // Header: reserved 0, type 1 (icon), one image.
  EXPECT_EQ(Le16(b), 0);
  EXPECT_EQ(Le16(b + 2), 1);
  EXPECT_EQ(Le16(b + 4), 1);
  // Directory entry: 32 x 32, 32 bits, 4264 bytes at offset 22.
  EXPECT_EQ(b[6], 32);
  EXPECT_EQ(b[7], 32);
  EXPECT_EQ(Le16(b + 12), 32);
  EXPECT_EQ(Le32(b + 14), 40u + 4096 + 128);
  EXPECT_EQ(Le32(b + 18), 22u);
  // Bitmap header: 40 bytes, width 32, height 64 (image and mask), 32 bits, uncompressed.
  EXPECT_EQ(Le32(b + 22), 40u);
  EXPECT_EQ(Le32(b + 26), 32u);
  EXPECT_EQ(Le32(b + 30), 64u);
  EXPECT_EQ(Le16(b + 36), 32);
  EXPECT_EQ(Le32(b + 38), 0u);
  // Opaque picture inside, transparent corners, and a mask of zeros.
  const uint8_t* px = b + 62;
  EXPECT_EQ(px[3], 0) << "bottom-left corner";
  EXPECT_EQ(px[(16 * 32 + 16) * 4 + 3], 255) << "centre";
  for (int i = 0; i < 128; ++i) ASSERT_EQ(b[62 + 4096 + i], 0);
  EXPECT_EQ(std::memcmp(FaviconBytes().data(), b, 4286), 0);
}

TEST(RatelimitMiddlewareTest, RefusesWith429OnceTheBucketIsEmpty) {
  HandlerFunc limit = Ratelimit(std::chrono::hours(1), 1);
  ASSERT_TRUE(limit);
  const std::vector<HandlerFunc> chain = {limit};
  http::Request hr;
  for (int i = 0; i < 2; ++i) {
    http::ResponseWriter w;
    Request r{hr, w, std::nullopt, chain};
    limit(r);
    if (i == 0) {
      EXPECT_FALSE(r.Error.has_value());
      continue;
    }
    ASSERT_TRUE(r.Error.has_value());
    EXPECT_EQ(w.status(), 429);
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/html");
    EXPECT_EQ(w.body(), "rate limited");
  }
  EXPECT_FALSE(Ratelimit(std::chrono::hours(1), 0));
  EXPECT_FALSE(Ratelimit(std::chrono::nanoseconds(0), 2));
}

}  // namespace
}  // namespace server
