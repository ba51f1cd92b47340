/*
 * Turns a log entry into one line of text, appending to a caller-owned string: either the start-up
 * format (logfmt key=value, or a coloured terminal form) or the file format. Field values are
 * written by AppendFieldText and times by AppendLocalTime. The start-up form also sorts fields by
 * key and quotes values through AppendLogfmtValue. No function keeps state, so buffering and
 * locking are left to the caller.
 */
#include "logger/format.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "utils/format_float.h"
#include "utils/quote.h"

namespace logger {
namespace {

// Any byte outside the plain set forces quoting, including each byte of a multi-byte UTF-8
// character. An empty value has no bytes, so it is written bare and the field appears as just
// "key=".
bool NeedsLogfmtQuoting(std::string_view v) {
  for (const char c : v) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    if (!plain) return true;
  }
  return false;
}

// ANSI foreground colour codes: red for panic, fatal and error, yellow for warn, cyan for info,
// and white for debug, trace and anything else.
int Colour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError: return 31;
    case Level::kWarn: return 33;
    case Level::kInfo: return 36;
    default: return 37;
  }
}

// Fields in ascending key order, without copying them.
std::vector<const Field*> SortedFields(std::span<const Field> fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& f : fields) sorted.push_back(&f);
  // stable_sort keeps fields that share a key in the order they were attached.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key() < b->key(); });
  return sorted;
}

// Counts UTF-8 characters by skipping continuation bytes (top bits 10), so "é", which is two
// bytes, counts as one; the terminal form pads messages by this count.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string_view StartupLevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarn: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

std::string_view FileLevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARNING";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "UNKNOWN";
}

namespace {

// Appends the local date and time of t with the given layout for its whole seconds, then the
// fraction of the second (up to nine digits, trailing zeros dropped, nothing when it is zero).
// Returns the broken-down local time, for the zone that follows.
std::tm AppendLocalTime(std::string& out, Time t, const char* layout) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(ns.count() / 1000000000);
  long frac = static_cast<long>(ns.count() % 1000000000);
  // Before the epoch the remainder is negative. For example, -1.5 s gives secs -1 and frac
  // -500000000, which is corrected to secs -2 and frac 500000000 so that strftime sees the earlier
  // whole second.
  if (frac < 0) frac += 1000000000, --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  out.append(buf, std::strftime(buf, sizeof buf, layout, &tm));
  if (frac != 0) {
    // The fraction is printed as nine digits with leading zeros, then trailing zeros are trimmed,
    // so 120000000 ns becomes ".12". frac is nonzero here, so the trim always stops at a nonzero
    // digit.
    int len = std::snprintf(buf, sizeof buf, ".%09ld", frac);
    while (buf[len - 1] == '0') --len;
    out.append(buf, static_cast<size_t>(len));
  }
  return tm;
}

}  // namespace

void AppendRFC3339Nano(std::string& out, Time t) {
  const std::tm tm = AppendLocalTime(out, t, "%Y-%m-%dT%H:%M:%S");
  char buf[32];
  // tm_gmtoff is seconds east of UTC. For example, 19800 gives 19800/3600 = 5 hours and 19800/60 %
  // 60 = 30 minutes, written as "+05:30".
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    const long a = offset < 0 ? -offset : offset;
    const int len = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                                  a / 3600, a / 60 % 60);
    out.append(buf, static_cast<size_t>(len));
  }
}

void AppendFileLine(std::string& out, const Entry& e) {
  out.push_back('[');
  out.append(FileLevelName(e.level));
  out.append("] ");
  AppendRFC3339Nano(out, e.time);
  out.append("  ");
  if (e.caller != nullptr) {
    fmt::format_to(std::back_inserter(out), "[{}:{}]", e.caller->file_name(), e.caller->line());
  }
  out.append(": ");
  for (const Field& f : e.fields) {
    const Field::Value& v = f.value();
    // Double and error values are left out of the file format entirely, key included.
    if (std::holds_alternative<double>(v) || std::holds_alternative<utils::Error>(v)) continue;
    out.append(f.key()).push_back('=');
    if (const auto* t = std::get_if<Time>(&v)) {
      AppendRFC3339Nano(out, *t);
    } else {
      AppendFieldText(out, v);
    }
    out.push_back(' ');
  }
  // Each field already ends with a space, so the message follows two spaces after the last field.
  // With no fields, it follows ": " and one space.
  out.push_back(' ');
  out.append(e.message);
  out.push_back('\n');
}

void AppendFieldText(std::string& out, const Field::Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { out.append(s); }
    void operator()(bool b) const { out.append(b ? "true" : "false"); }
    void operator()(int64_t i) const { fmt::format_to(std::back_inserter(out), "{}", i); }
    void operator()(double d) const { utils::AppendFloat(out, d); }
    void operator()(const utils::Error& e) const { out.append(e.message()); }
    void operator()(const Time& t) const {
      // Date, time with fraction, zone offset and zone name: 2006-01-02 15:04:05.5 +0100 CET.
      const std::tm tm = AppendLocalTime(out, t, "%Y-%m-%d %H:%M:%S");
      char buf[64];
      out.append(buf, std::strftime(buf, sizeof buf, " %z %Z", &tm));
    }
  };
  std::visit(Visitor{out}, value);
}

void AppendLogfmtValue(std::string& out, std::string_view value) {
  if (NeedsLogfmtQuoting(value)) {
    utils::AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

void AppendStartupLine(std::string& out, const Entry& e, bool terminal) {
  std::string text;
  const auto fields = SortedFields(e.fields);
  if (terminal) {
    static constexpr std::string_view kShort[] = {"PANI", "FATA", "ERRO", "WARN",
                                                  "INFO", "DEBU", "TRAC"};
    const int colour = Colour(e.level);
    fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m ", colour,
                   kShort[static_cast<int>(e.level)]);
    std::string_view msg = e.message;
    // Only the terminal form drops one trailing newline, because it ends the line itself after the
    // fields.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    out.append(msg);
    // Pads the message to 44 characters and then adds one space; each field adds its own leading
    // space. For example, a 40-character message gets four pad spaces, the separator and the
    // field's space: six spaces before the first key.
    for (size_t n = RuneCount(msg); n < 44; ++n) out.push_back(' ');
    out.push_back(' ');
    for (const Field* f : fields) {
      fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", colour, f->key());
      // text is reused for every field; it holds the unquoted value so the whole rendered value
      // can be tested for quoting.
      text.clear();
      AppendFieldText(text, f->value());
      AppendLogfmtValue(out, text);
    }
    out.push_back('\n');
    return;
  }
  out.append("level=").append(StartupLevelName(e.level));
  // An empty message leaves out msg= altogether.
  if (!e.message.empty()) {
    out.append(" msg=");
    AppendLogfmtValue(out, e.message);
  }
  for (const Field* f : fields) {
    out.push_back(' ');
    out.append(f->key()).push_back('=');
    text.clear();
    AppendFieldText(text, f->value());
    AppendLogfmtValue(out, text);
  }
  out.push_back('\n');
}

}  // namespace logger
