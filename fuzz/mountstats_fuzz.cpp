// The mountstats parser over arbitrary text: it must never crash, and what it accepts must
// hold together (records inside the text, spans inside the lists, a second parse into the
// same reused records giving the same result).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kstat/mountstats.h"

namespace {

bool Inside(std::string_view text, std::string_view part) {
  return part.empty() ||
         (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

uint64_t Digest(std::string_view text, const kstat::MountStats& ms) {
  uint64_t sum = 0;
  for (const kstat::Mount& m : ms.mounts()) {
    if (!Inside(text, m.device) || !Inside(text, m.mount_point) || !Inside(text, m.type)) {
      __builtin_trap();
    }
    sum = sum * 31 + m.device.size();
    if (!m.has_stats) continue;
    const kstat::NFSStats& s = m.stats;
    if (!Inside(text, s.stat_version) || !Inside(text, s.opts)) __builtin_trap();
    if (!Inside(text, s.Option("addr"))) __builtin_trap();
    sum += static_cast<uint64_t>(s.age.count()) + s.bytes.write_pages + s.events[26];
    for (const kstat::NFSOperationStats& op : s.operations) {
      if (!Inside(text, op.operation)) __builtin_trap();
      sum = sum * 31 + op.requests + op.errors;
    }
    for (const kstat::NFSTransportStats& t : s.transports) {
      if (t.protocol != "tcp" && t.protocol != "udp" && t.protocol != "rdma") __builtin_trap();
      sum = sum * 31 + t.bind + t.cumulative_pending_queue + t.rdma[kstat::kRDMACounters - 1];
    }
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static kstat::MountStats ms;  // reused, as a scrape thread reuses its records
  const bool ok = kstat::ParseMountStats(text, ms).ok();
  if (!ok && !ms.mounts().empty()) __builtin_trap();
  const uint64_t first = ok ? Digest(text, ms) : 0;
  if (kstat::ParseMountStats(text, ms).ok() != ok) __builtin_trap();
  if (ok && Digest(text, ms) != first) __builtin_trap();
  return 0;
}
