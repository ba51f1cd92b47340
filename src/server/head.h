#pragma once

// The favicon: a built-in 32 x 32, 32-bit ICO image (4286 bytes), made at compile time and
// served from the program's memory.

#include <array>
#include <cstdint>
#include <memory>

#include "http/http.h"

namespace server {

inline constexpr size_t kFaviconSize = 4286;

// The icon's bytes.
const std::array<uint8_t, kFaviconSize>& FaviconBytes();

class favicon final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override;
};

std::shared_ptr<favicon> NewFavicon();

}  // namespace server
