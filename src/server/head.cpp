#include "server/head.h"

#include <string_view>

namespace server {
namespace {

struct RGBA {
  uint8_t r, g, b, a;
};

constexpr int kSide = 32;

constexpr uint8_t Mix(uint8_t from, uint8_t to, int num, int den) {
  return static_cast<uint8_t>(from + (to - from) * num / den);
}

// Inside a rounded rectangle [x0, x1] x [y0, y1] with corner radius rad.
constexpr bool InRounded(int x, int y, int x0, int y0, int x1, int y1, int rad) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const int cx = x < x0 + rad ? x0 + rad : x > x1 - rad ? x1 - rad : x;
  const int cy = y < y0 + rad ? y0 + rad : y > y1 - rad ? y1 - rad : y;
  const int dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= rad * rad;
}

// The picture, in top-down rows: a stack of three drives in white on a rounded square that
// runs from the landing page's blue to its cyan, each drive with a small cyan light. Three
// broad stripes keep it legible at 16 pixels.
constexpr RGBA Pixel(int x, int y) {
  if (!InRounded(x, y, 0, 0, kSide - 1, kSide - 1, 7)) return {0, 0, 0, 0};
  constexpr RGBA kFrom{0x6e, 0x7d, 0xff, 0xff};
  constexpr RGBA kTo{0x00, 0xb5, 0xe2, 0xff};
  const int t = x + y;  // 0 .. 62, top left to bottom right
  RGBA bg{Mix(kFrom.r, kTo.r, t, 62), Mix(kFrom.g, kTo.g, t, 62), Mix(kFrom.b, kTo.b, t, 62), 0xff};
  for (const int top : {6, 13, 20}) {
    if (!InRounded(x, y, 6, top, 25, top + 5, 2)) continue;
    if (y >= top + 2 && y <= top + 3 && x >= 20 && x <= 22) return {0x00, 0xb5, 0xe2, 0xff};
    return {0xff, 0xff, 0xff, 0xff};
  }
  return bg;
}

constexpr void Put16(std::array<uint8_t, kFaviconSize>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xff);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

constexpr void Put32(std::array<uint8_t, kFaviconSize>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xff);
}

constexpr std::array<uint8_t, kFaviconSize> MakeIcon() {
  std::array<uint8_t, kFaviconSize> b{};
  // Header: reserved, type 1 (icon), one image.
  Put16(b, 0, 0);
  Put16(b, 2, 1);
  Put16(b, 4, 1);
  // Directory entry: 32 x 32, no palette, 1 plane, 32 bits, size and offset of the image.
  b[6] = kSide;
  b[7] = kSide;
  Put16(b, 10, 1);
  Put16(b, 12, 32);
  Put32(b, 14, 40 + 4096 + 128);
  Put32(b, 18, 22);
  // Bitmap header: the height counts the colour image and the mask.
  Put32(b, 22, 40);
  Put32(b, 26, kSide);
  Put32(b, 30, 2 * kSide);
  Put16(b, 34, 1);
  Put16(b, 36, 32);
  Put32(b, 38, 0);
  Put32(b, 42, 4096 + 128);
  // Pixels, bottom-up rows of blue, green, red, alpha; then the mask, all zero (the alpha
  // channel decides).
  size_t at = 62;
  for (int row = kSide - 1; row >= 0; --row) {
    for (int x = 0; x < kSide; ++x) {
      const RGBA p = Pixel(x, row);
      b[at++] = p.b;
      b[at++] = p.g;
      b[at++] = p.r;
      b[at++] = p.a;
    }
  }
  return b;
}

constexpr std::array<uint8_t, kFaviconSize> kIcon = MakeIcon();

}  // namespace

const std::array<uint8_t, kFaviconSize>& FaviconBytes() { return kIcon; }

void favicon::ServeHTTP(http::ResponseWriter& w, const http::Request&) {
  w.Header().Set("Content-Type", "image/x-icon");
  w.WriteHeader(200);
  w.Write(std::string_view(reinterpret_cast<const char*>(kIcon.data()), kIcon.size()));
}

std::shared_ptr<favicon> NewFavicon() { return std::make_shared<favicon>(); }

}  // namespace server
