#pragma once

// The service logger: the process-wide levelled logger of the lifecycle, configuration and
// HTTP code. It starts on standard error in a short start-up format and can be switched to
// another output. An entry below the current level costs one atomic load and nothing else:
// no formatting, no lock.
//
// Every operation is safe to call from any thread. Formatting and writing an entry happen
// under one lock, so entries are written whole, one at a time, and the output is never
// entered by two threads at once.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace logger {

// A lower number is more severe; an entry is written when its number is at most the level.
enum class Level : int { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// The logger configuration record (the "log" section of the configuration file).
struct Config {
  std::string Level;
  std::string LogPath;
  std::string MaxSize;
  std::chrono::nanoseconds MaxAge{0};
};

// A byte sink that takes whole entries, one write call per entry. Returns the count written
// or the error.
class Output {
 public:
  virtual ~Output() = default;
  virtual utils::Result<size_t> Write(std::string_view bytes) = 0;
};

using Time = std::chrono::system_clock::time_point;

// Where a logging call was made. (Our own, because clang 14 with libstdc++ 12 lacks
// std::source_location; the compiler builtins give the same answer on both compilers.)
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr int line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, int line) : file_(file), line_(line) {}
  const char* file_;
  int line_;
};

// A named value attached to an entry.
class Field {
 public:
  using Value = std::variant<std::string, bool, int64_t, double, utils::Error, Time>;

  Field(std::string key, std::string_view v) : key_(std::move(key)), value_(std::string(v)) {}
  Field(std::string key, const char* v) : key_(std::move(key)), value_(std::string(v)) {}
  Field(std::string key, std::string v) : key_(std::move(key)), value_(std::move(v)) {}
  Field(std::string key, bool v) : key_(std::move(key)), value_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Field(std::string key, T v)
      : key_(std::move(key)), value_(static_cast<int64_t>(v)) {}
  Field(std::string key, double v) : key_(std::move(key)), value_(v) {}
  Field(std::string key, utils::Error v) : key_(std::move(key)), value_(std::move(v)) {}
  Field(std::string key, Time v) : key_(std::move(key)), value_(v) {}

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

// Whether an entry at this level would be written.
bool Enabled(Level level);
Level GetLevel();

// Writes one entry (when its level is enabled). The message is taken as it is.
void Log(Level level, std::string_view message, std::span<const Field> fields,
         const SourceLocation& caller);

// The start-up configuration: standard error, level info, the start-up line format.
void InitDefaultLog();

// The configuration after the configuration file is read. With an output: caller recording
// on, the file line format, and that output from now on (it is never closed). Without one,
// output, format and caller recording stay. Then the level: "info", "warn" or "debug" in
// any letter case; any other text gives warn and two warn lines saying so.
void Init(std::shared_ptr<Output> output, std::string_view level);

// Writes bytes to standard output, unbuffered. Returns false when the write failed.
bool WriteStdout(std::string_view bytes);

// A format string that remembers where it was written, so the caller's location comes
// with it without a macro.
template <typename... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> str;
  SourceLocation loc;
  template <typename S>
  consteval FormatWithLocation(const S& s,  // NOLINT(google-explicit-constructor)
                               SourceLocation l = SourceLocation::current())
      : str(s), loc(l) {}
};
template <typename... Args>
using Fmt = FormatWithLocation<std::type_identity_t<Args>...>;

namespace internal {

template <typename... Args>
void Logf(Level level, const SourceLocation& loc, fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
  Log(level, fmt::format(f, std::forward<Args>(args)...), {}, loc);
}

template <typename T>
void SprintOne(std::string& out, bool& prev_text, const T& v) {
  constexpr bool kText = std::is_convertible_v<const T&, std::string_view>;
  if (!out.empty() && !kText && !prev_text) out.push_back(' ');
  if constexpr (kText) {
    out.append(std::string_view(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
  prev_text = kText;
}

// Joins the default text forms of the arguments; a space goes between two neighbours only
// when neither is text.
template <typename... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool prev_text = true;
  (SprintOne(out, prev_text, args), ...);
  return out;
}

template <typename... Args>
void LogSprint(Level level, const SourceLocation& loc, const Args&... args) {
  if (!Enabled(level)) return;
  Log(level, Sprint(args...), {}, loc);
}

}  // namespace internal

// Printf-style operations: the format uses {} placeholders.
template <typename... Args>
void Errorf(Fmt<Args...> f, Args&&... args) {
  internal::Logf(Level::kError, f.loc, f.str, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(Fmt<Args...> f, Args&&... args) {
  internal::Logf(Level::kWarn, f.loc, f.str, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(Fmt<Args...> f, Args&&... args) {
  internal::Logf(Level::kInfo, f.loc, f.str, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(Fmt<Args...> f, Args&&... args) {
  internal::Logf(Level::kDebug, f.loc, f.str, std::forward<Args>(args)...);
}
// Print with a format, at info level.
template <typename... Args>
void Printf(Fmt<Args...> f, Args&&... args) {
  internal::Logf(Level::kInfo, f.loc, f.str, std::forward<Args>(args)...);
}

// Operations that join their arguments' text forms: logger::Error("Failed: ", err).
// (Class templates so that the caller's location can follow a parameter pack.)
template <typename... Args>
struct Error {
  explicit Error(const Args&... args, SourceLocation loc = SourceLocation::current()) {
    internal::LogSprint(Level::kError, loc, args...);
  }
};
template <typename... Args>
Error(const Args&...) -> Error<Args...>;

template <typename... Args>
struct Warn {
  explicit Warn(const Args&... args, SourceLocation loc = SourceLocation::current()) {
    internal::LogSprint(Level::kWarn, loc, args...);
  }
};
template <typename... Args>
Warn(const Args&...) -> Warn<Args...>;

template <typename... Args>
struct Info {
  explicit Info(const Args&... args, SourceLocation loc = SourceLocation::current()) {
    internal::LogSprint(Level::kInfo, loc, args...);
  }
};
template <typename... Args>
Info(const Args&...) -> Info<Args...>;

// An entry with fields attached: logger::WithFields({{"method", m}}).Error("text").
class FieldLogger {
 public:
  explicit FieldLogger(std::vector<Field> fields) : fields_(std::move(fields)) {}

  void Error(std::string_view msg, SourceLocation loc = SourceLocation::current()) {
    Log(Level::kError, msg, fields_, loc);
  }
  void Warn(std::string_view msg, SourceLocation loc = SourceLocation::current()) {
    Log(Level::kWarn, msg, fields_, loc);
  }
  void Info(std::string_view msg, SourceLocation loc = SourceLocation::current()) {
    Log(Level::kInfo, msg, fields_, loc);
  }

 private:
  std::vector<Field> fields_;
};

inline FieldLogger WithFields(std::vector<Field> fields) { return FieldLogger(std::move(fields)); }

// Writes the formatted text to standard output unchanged (no line end added) and logs the
// same text at info level.
template <typename... Args>
void LogOutput(fmt::format_string<Args...> f, Args&&... args) {
  const std::string text = fmt::format(f, std::forward<Args>(args)...);
  WriteStdout(text);
  if (Enabled(Level::kInfo)) Log(Level::kInfo, text, {}, SourceLocation::current());
}

}  // namespace logger
