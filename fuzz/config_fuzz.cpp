// The configuration file decoder over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exporter/yaml_decode.h"

// Results are dropped; only a crash or trap counts. DecodeConfig overwrites only the keys present,
// so it starts from a copy of the defaults.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  exporter::Config cfg = exporter::DefaultConfig();
  (void)exporter::DecodeConfig(text, cfg);
  config::Settings settings;
  (void)exporter::DecodeSettings(text, settings);
  return 0;
}
