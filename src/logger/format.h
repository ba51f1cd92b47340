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

// The file line format: "[<LEVEL>] <time>  [<file>:<line>]: <fields> <message>\n", each field
// of text, time, boolean or integer value written as "key=value " (other fields are left
// out), and "[<file>:<line>]" left out when the entry has no caller. The time is local,
// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and Z for UTC.
void AppendFileLine(std::string& out, const Entry& entry);

// RFC 3339 with nanoseconds, in local time: 2024-03-05T14:07:09.12345+08:00.
void AppendRFC3339Nano(std::string& out, Time t);

// Name of a level in the file format ("WARNING" for warn).
std::string_view FileLevelName(Level level);

// A field value written the way the start-up format writes it (before quoting).
void AppendFieldText(std::string& out, const Field::Value& value);

// Appends value, double-quoted when it holds anything but ASCII letters, digits and
// - . _ / @ ^ +.
void AppendLogfmtValue(std::string& out, std::string_view value);

}  // namespace logger
