#pragma once

// The udev database entry of a block device, /run/udev/data/b<major>:<minor>: its "E:"
// records are the device's properties. A pure parser of the file's text and a thin reader
// that takes the database root.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace kstat {

// Property names and values of one device. It borrows its views from the parsed text, which
// the caller keeps alive while using it. Reusable: Clear keeps its memory.
class UdevProperties {
 public:
  void Clear() { entries_.clear(); }
  // Adds a property; a later Set of the same name replaces the earlier value.
  void Set(std::string_view name, std::string_view value) { entries_.emplace_back(name, value); }
  // The value of name, or nothing when the property is absent.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The value of name, or "" when the property is absent.
  std::string_view Value(std::string_view name) const { return Get(name).value_or(""); }
  bool empty() const { return entries_.empty(); }

 private:
  // In file order, repeated names included; lookups take the last.
  std::vector<std::pair<std::string_view, std::string_view>> entries_;
};

// Parses the text of a udev data file into out (cleared first). Lines that begin with "E:"
// are split at their first "=" into name and value, neither trimmed; a line without "=" and
// every other kind of record are ignored. A line over kMaxLineBytes ends the parse: what came
// before it is kept.
void ParseUdevData(std::string_view text, UdevProperties& out);

// Reads <udev_root>/b<major>:<minor> into buf (reused between calls) and parses it into out,
// whose views borrow buf. A file that cannot be opened is an error and leaves out empty. A
// read error after opening ends the reading without an error: the complete lines read so far
// are parsed.
utils::Status ReadUdevDeviceProperties(const std::string& udev_root, uint32_t major, uint32_t minor,
                                       std::string& buf, UdevProperties& out);

}  // namespace kstat
