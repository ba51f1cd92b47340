#pragma once

// Choosing the exposition format from Accept and the compression from Accept-Encoding.

#include <span>
#include <string_view>

#include "prom/encode.h"

namespace prom {

enum class Encoding { kIdentity, kGzip, kZstd };

// Entries are ranked by q (highest first, ties in header order). The first that is
// application/vnd.google.protobuf with proto=io.prometheus.client.MetricFamily and an
// encoding of delimited, text or compact-text, or text/plain with version 0.0.4 or none,
// decides; otherwise the text format.
Format NegotiateFormat(std::string_view accept);

// The Content-Type of a format, ending in "; escaping=underscores".
std::string_view ContentType(Format f);

// Offers identity, gzip and zstd in that order; an entry naming an offer, or "*", makes it
// the choice when its q is strictly higher than the choice so far. No matching entry, or a
// best q of 0, gives identity.
Encoding NegotiateEncoding(std::string_view accept_encoding);
// The same over several Accept-Encoding fields. Each is read up to its first malformed entry;
// the entries of all fields count.
Encoding NegotiateEncoding(std::span<const std::string_view> fields);

// "identity", "gzip" or "zstd".
std::string_view EncodingName(Encoding e);

}  // namespace prom
