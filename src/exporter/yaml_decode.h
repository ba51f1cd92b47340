#pragma once

// Decoding the YAML configuration file into existing records, in place: a key that is present
// overwrites its field, an absent key leaves it, a key with no value (null) resets it to its
// empty or zero value. Scalars resolve as in YAML 1.1 (yes/no/on/off are booleans, 010 is
// octal). A syntax error, a repeated key in a mapping, or a document that is not a mapping
// leaves the record untouched; a value of the wrong type is an error while every other key
// still applies.

#include <string_view>

#include "config/settings.h"
#include "exporter/config.h"
#include "utils/result.h"

namespace exporter {

// Decodes the first document of text into cfg. No document (an empty or comment-only text)
// decodes to nothing and is no error.
utils::Status DecodeConfig(std::string_view text, Config& cfg);

// Decodes the first document of text into settings. No document is the error "EOF".
utils::Status DecodeSettings(std::string_view text, config::Settings& settings);

// The error of a text without any document.
extern const utils::ErrorCode kNoDocument;  // "EOF"

}  // namespace exporter
