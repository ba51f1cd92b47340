#pragma once

// Independent decoders of what prom::Compress emits: zlib for gzip, libzstd's own decoder.

#include <optional>
#include <string>
#include <string_view>

#include "prom/negotiate.h"

namespace prom_test {

// The decompressed bytes, or nothing when the input is not one complete, valid stream.
std::optional<std::string> Gunzip(std::string_view in);
std::optional<std::string> Unzstd(std::string_view in);

// By encoding; identity returns the input.
std::optional<std::string> Decompress(prom::Encoding e, std::string_view in);

}  // namespace prom_test
