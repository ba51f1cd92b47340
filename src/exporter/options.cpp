/*
 * Binds the configuration-file path option and -h to a FlagSet, then reads that file and decodes
 * its exporter settings. DefineFlags and the parse must come before Unpack for a path given on the
 * command line to be used.
 */
#include "exporter/options.h"

#include "exporter/yaml_decode.h"
#include "logger/logger.h"
#include "utils/file.h"
#include "utils/read_file.h"

namespace exporter {

std::string& ConfigPath() {
  static std::string* path = new std::string(kDefaultConfigPath);
  return *path;
}

void DefineFlags(utils::FlagSet& flags) {
  flags.String("config", 'c', &ConfigPath(), kDefaultConfigPath, "Configuration file");
  flags.HelpShort('h');
}

utils::Status Unpack(config::Settings& target) {
  const std::string& path = ConfigPath();
  if (!utils::FileExists(path)) {
    logger::Errorf("{} file not found", path);
    return utils::Ok();
  }
  auto text = utils::ReadWholeFile(path);
  if (!text.ok()) {
    logger::Error("Failed to open config file: ", text.error());
    return text.error();
  }
  return DecodeSettings(*text, target);
}

}  // namespace exporter
