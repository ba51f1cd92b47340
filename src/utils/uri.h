#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

// Checks a scrape URI: it must read as a request URI (an absolute URI, or an absolute path
// starting with "/") whose scheme is "http" or "https". Errors:
// `invalid URI format: parse "<uri>": <reason>` and "unsupported scheme: <scheme>". The URI
// in an error has its password replaced by "xxxxx".
Status ValidateURI(std::string_view text);

// The URI with the password of its user information, if any, replaced by "xxxxx".
std::string RedactURI(std::string_view text);

}  // namespace utils
