#pragma once

// The option naming the configuration file (config, -c), the one-letter form -h of the
// help option, and the reader of the exporter settings from that file.

#include <string>

#include "config/settings.h"
#include "utils/flags.h"
#include "utils/result.h"

namespace exporter {

inline constexpr const char* kDefaultConfigPath = "/etc/brenvik-exporter/tessellor.yaml";

// The path of the configuration file (the default until the command line is parsed).
std::string& ConfigPath();

void DefineFlags(utils::FlagSet& flags);

// Decodes the first document of the configuration file into target, in place. A file that
// does not exist is logged ("<path> file not found") and is no error; one that cannot be
// opened is logged and returned; otherwise the decoder's error or none (an empty file is
// the error "EOF").
utils::Status Unpack(config::Settings& target);

}  // namespace exporter
