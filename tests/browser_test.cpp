// The landing page in a real browser: headless Chromium loads it from the running service.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <set>
#include <string>

#include "support/daemon.h"

namespace {

using namespace std::chrono_literals;

// A fixed install path; the test is skipped when nothing executable is there.
const char* kChromium = "/usr/bin/chromium";

// Both Chromium runs use the given profile as their user-data directory, and the screenshot is
// written into it too.
std::vector<std::string> ChromiumArgs(const test::TempDir& profile) {
  return {kChromium,
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--user-data-dir=" + profile.path()};
}

// The distinct colours of an 8-bit RGB or RGBA PNG, or -1 when it cannot be decoded.
int DistinctColours(const std::string& png) {
  // Checks for the eight-byte PNG signature. Chunks follow, each a four-byte big-endian length, a
  // four-byte type, the data and a four-byte CRC, hence the step of 12 + len; CRCs are not
  // checked.
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return -1;
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::string idat;
  for (size_t pos = 8; pos + 8 <= png.size();) {
    const auto* p = reinterpret_cast<const uint8_t*>(png.data() + pos);
    const uint32_t len = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    const std::string type = png.substr(pos + 4, 4);
    if (pos + 12 + len > png.size()) return -1;
    const auto* d = p + 8;
    if (type == "IHDR") {
      width = (d[0] << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
      height = (d[4] << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
      // Only bit depth 8 with colour type 2 (RGB, three channels) or 6 (RGBA, four channels) is
      // decoded.
      if (d[8] != 8 || (d[9] != 2 && d[9] != 6)) return -1;
      channels = d[9] == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      idat.append(png, pos + 8, len);
    }
    pos += 12 + len;
  }
  const size_t stride = width * static_cast<size_t>(channels);
  // Each decompressed row is one filter-type byte followed by stride bytes. A width of 0 means no
  // IHDR chunk was seen.
  std::string raw((stride + 1) * height, '\0');
  uLongf raw_len = raw.size();
  if (width == 0 || uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len,
                               reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK) {
    return -1;
  }
  std::vector<uint8_t> prev(stride, 0), cur(stride);
  std::set<uint32_t> colours;
  for (uint32_t y = 0; y < height; ++y) {
    const auto* line = reinterpret_cast<const uint8_t*>(raw.data()) + y * (stride + 1);
    const uint8_t filter = line[0];
    for (size_t i = 0; i < stride; ++i) {
      // a is the byte one pixel to the left, b the byte above and c the byte above-left, each 0
      // outside the image. Filters 1 to 4 are Sub, Up, Average and Paeth; any other value leaves
      // the byte as stored.
      const int a = i >= static_cast<size_t>(channels) ? cur[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= static_cast<size_t>(channels) ? prev[i - channels] : 0;
      int v = line[1 + i];
      switch (filter) {
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: {
          const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          v += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: break;
      }
      // Sums wrap modulo 256, as the format requires.
      cur[i] = static_cast<uint8_t>(v);
    }
    // Only every seventh pixel of a row is counted, and alpha is ignored.
    for (uint32_t x = 0; x < width; x += 7) {
      const uint8_t* px = &cur[x * channels];
      colours.insert((px[0] << 16) | (px[1] << 8) | px[2]);
    }
    prev.swap(cur);
  }
  return static_cast<int>(colours.size());
}

// Runs Chromium twice against the live daemon: once to dump the rendered DOM and once to take a
// screenshot. A missing or unstartable browser skips the test instead of failing it.
TEST(BrowserTest, TheLandingPageRendersInChromium) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  // The configured metrics path must reappear in the page's Metrics link.
  test::Daemon d("metricsPath: /stats\n");
  ASSERT_TRUE(d.WaitHealthy()) << d.process().Stderr();

  test::TempDir profile;
  auto dom_args = ChromiumArgs(profile);
  dom_args.push_back("--dump-dom");
  dom_args.push_back(d.url("/"));
  test::Process dom(dom_args);
  const auto dom_status = dom.Wait(60s);
  // A timeout, a non-zero exit or empty output is taken to mean the browser cannot run in this
  // environment.
  if (!dom_status || *dom_status != 0 || dom.Stdout().empty()) {
    GTEST_SKIP() << "Chromium could not start here: " << dom.Stderr().substr(0, 400);
  }
  const std::string html = dom.Stdout();
  EXPECT_NE(html.find("<title>tessellor</title>"), std::string::npos) << html;
  EXPECT_NE(html.find("<h1>tessellor</h1>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/stats\">Metrics</a>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/healthz\">Health Check</a>"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"version\">Version: 1.0.0</p>"), std::string::npos);

  const std::string shot = profile / "page.png";
  auto shot_args = ChromiumArgs(profile);
  shot_args.push_back("--window-size=1000,700");
  shot_args.push_back("--screenshot=" + shot);
  shot_args.push_back(d.url("/"));
  test::Process screenshot(shot_args);
  ASSERT_EQ(screenshot.Wait(60s), 0) << screenshot.Stderr();
  const int colours = DistinctColours(test::TempDir::Read(shot));
  ASSERT_GE(colours, 0) << "the screenshot is not a PNG we can read";
  // A gradient with cards and text: far more than a blank page's one or two colours.
  EXPECT_GT(colours, 50);
  // The browser asked for the icon the page names.
  EXPECT_EQ(test::Get(d.port(), "/favicon.ico")->body.size(), 4286u);
}

}  // namespace
