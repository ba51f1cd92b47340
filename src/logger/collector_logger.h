#pragma once

// The collector logger: the process-wide structured key-value logger the collectors take at
// construction. Its minimum level is info and it writes to standard error; a record below
// info is dropped before anything is formatted, so a collector's debug line costs a scrape
// one atomic load.
//
// Line format: "YYYY/MM/DD HH:MM:SS LEVEL message key=value ...\n" in local time. A value is
// quoted when it is empty or holds a space, "=", a quote, a control or non-printable
// character, or bytes that are not UTF-8. Thread-safe; writes are serialised.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "logger/logger.h"
#include "utils/result.h"

namespace logger {

// One key-value pair of a record. It borrows its key and text value: build it in the call.
class KV {
 public:
  using Value = std::variant<std::string_view, const utils::Error*, int64_t, uint64_t, double>;

  KV(std::string_view key, std::string_view v) : key_(key), value_(v) {}
  KV(std::string_view key, const char* v) : key_(key), value_(std::string_view(v)) {}
  KV(std::string_view key, const std::string& v) : key_(key), value_(std::string_view(v)) {}
  KV(std::string_view key, const utils::Error& v) : key_(key), value_(&v) {}
  template <std::signed_integral T>
  KV(std::string_view key, T v) : key_(key), value_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  KV(std::string_view key, T v) : key_(key), value_(static_cast<uint64_t>(v)) {}
  KV(std::string_view key, double v) : key_(key), value_(v) {}

  std::string_view key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string_view key_;
  Value value_;
};

class CollectorLogger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  bool Enabled(Level level) const {
    return static_cast<int>(level) <= min_level_.load(std::memory_order_relaxed);
  }

  void Debug(std::string_view msg, std::initializer_list<KV> kvs = {}) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, msg, kvs);
  }
  void Info(std::string_view msg, std::initializer_list<KV> kvs = {}) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, msg, kvs);
  }
  void Warn(std::string_view msg, std::initializer_list<KV> kvs = {}) const {
    if (Enabled(Level::kWarn)) Write(Level::kWarn, msg, kvs);
  }
  void Error(std::string_view msg, std::initializer_list<KV> kvs = {}) const {
    if (Enabled(Level::kError)) Write(Level::kError, msg, kvs);
  }

  // The text of one record, without the leading date and time.
  static void AppendRecord(std::string& out, Level level, std::string_view msg,
                           std::initializer_list<KV> kvs);

  // For tests only: capture lines instead of writing them, and change the minimum level.
  // Not safe while other threads log.
  void SetSinkForTesting(Sink sink);
  void SetLevelForTesting(Level level) {
    min_level_.store(static_cast<int>(level), std::memory_order_relaxed);
  }

 private:
  void Write(Level level, std::string_view msg, std::initializer_list<KV> kvs) const;

  std::atomic<int> min_level_{static_cast<int>(Level::kInfo)};
  Sink sink_;
};

// The process-wide collector logger.
CollectorLogger& GetCollectorLogger();

}  // namespace logger
