#pragma once

// A synthetic host for the benchmarks of the metrics layer: 400 families holding 20,000
// samples in all (about two thirds counters, one third gauges), each family with 1 to 4
// labels shaped like what storage collectors report (device, mountpoint, fstype, uuid).
// Eight collectors, one per storage subsystem, send them through a prom::Registry.
//
// The collectors hold their label values and sample values ready-made, so a gather measures
// the metrics layer (channel, copies, checks, ordering) and not the reading of kernel files.
// Families are sent in an order that is not the name order, and the devices of a family in
// the kernel's listing order, which is not the label order: the gather has to sort both.

#include <cstddef>
#include <memory>

#include "prom/registry.h"

namespace bench {

inline constexpr size_t kFamilies = 400;
inline constexpr size_t kSamples = 20'000;

// A registry holding the eight synthetic collectors. Deterministic: every call builds the
// same samples.
std::shared_ptr<prom::Registry> NewSyntheticRegistry();

}  // namespace bench
