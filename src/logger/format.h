#pragma once

// The service logger's line formats, as pure functions of an entry.

#include <span>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace logger {

struct Entry {
  Level level = Level::kInfo;
  std::string_view message;
  std::span<const Field> fields;
  Time time{};
  const SourceLocation* caller = nullptr;  // null when caller recording is off
};

// Name of a level in the start-up format ("warning" for warn).
std::string_view StartupLevelName(Level level);

// The start-up line format: "level=<name> msg=<message> key=value..." with logfmt quoting,
// or, for a terminal, the coloured form.
void AppendStartupLine(std::string& out, const Entry& entry, bool terminal);

// A field value written the way the start-up format writes it (before quoting).
void AppendFieldText(std::string& out, const Field::Value& value);

// Appends value, double-quoted when it holds anything but ASCII letters, digits and
// - . _ / @ ^ +.
void AppendLogfmtValue(std::string& out, std::string_view value);

}  // namespace logger
