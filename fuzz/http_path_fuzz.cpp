// Path decoding, cleaning and escaping over arbitrary request targets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/mux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string path;
  if (!http::UnescapePath(target, path)) return 0;
  const std::string clean = http::CleanPath(path);
  // A clean path is rooted and cleaning it again changes nothing.
  if (clean.empty() || clean[0] != '/' || http::CleanPath(clean) != clean) __builtin_trap();
  // Escaping then unescaping gives the path back.
  std::string back;
  if (!http::UnescapePath(http::EscapePath(clean), back) || back != clean) __builtin_trap();
  return 0;
}
