// Accept and Accept-Encoding negotiation over arbitrary header values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "prom/negotiate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  // The same bytes serve as both Accept and Accept-Encoding; whatever they hold, each negotiation
  // must pick a value with a non-empty name.
  const prom::Format f = prom::NegotiateFormat(header);
  if (prom::ContentType(f).empty()) __builtin_trap();
  const prom::Encoding e = prom::NegotiateEncoding(header);
  if (prom::EncodingName(e).empty()) __builtin_trap();
  return 0;
}
