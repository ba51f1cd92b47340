// The udev data file parser over arbitrary text: it must never crash, and every value it
// hands out must lie inside the text it parsed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kstat/udev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kstat::UdevProperties props;
  kstat::ParseUdevData(text, props);
  for (const std::string_view name : {"ID_MODEL", "ID_SERIAL_SHORT", "ID_ATA", "", "A", "E"}) {
    const std::optional<std::string_view> v = props.Get(name);
    if (!v) continue;
    if (v->data() < text.data() || v->data() + v->size() > text.end()) __builtin_trap();
    // Only a line holding "E:<name>=" can have given the property.
    if (text.find("E:" + std::string(name) + "=") == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
