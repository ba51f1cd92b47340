// The Btrfs commit_stats parser over arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kstat/btrfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto stats = kstat::ParseBtrfsCommitStats(text);
  // An accepted file has no blank line.
  if (stats.ok() && text.find("\n\n") != std::string_view::npos) __builtin_trap();
  if (!stats.ok() && stats.error().message().empty()) __builtin_trap();
  // The same bytes as a RAID profile name, on filesystems of up to four devices.
  for (size_t n = 0; n <= 4; ++n) (void)kstat::BtrfsRaidRatio(text, n);
  return 0;
}
