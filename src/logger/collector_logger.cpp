/*
 * Formats and writes the collector logger's records. Write stamps the local time and lets
 * AppendRecord render the level, the message and each key-value pair. Then, under one process-wide
 * mutex, it hands the line to a test sink if one is set, or writes it to file descriptor 2. Text
 * values pass through AppendValue, which quotes them only when NeedsQuoting finds something that
 * would break the key=value layout.
 */
#include "logger/collector_logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "utils/format_float.h"
#include "utils/quote.h"

namespace logger {
namespace {

std::mutex& WriteMutex() {
  // Allocated and never freed, so the mutex outlives static destruction and a late log call still
  // finds it.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = utils::DecodeRune(s, i, r);
    // A step of zero means no rune was decoded. That forces quoting and also keeps the loop from
    // stalling.
    if (n == 0) return true;
    if (r == '=' || r == '"' || IsUnicodeSpace(r) || !utils::IsPrintable(r)) return true;
    i += n;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    utils::AppendQuoted(out, v);
  } else {
    out.append(v);
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    // kError and any other value print as ERROR.
    default: return "ERROR";
  }
}

}  // namespace

void CollectorLogger::AppendRecord(std::string& out, Level level, std::string_view msg,
                                   std::initializer_list<KV> kvs) {
  out.append(LevelName(level)).push_back(' ');
  out.append(msg);
  std::string tmp;
  for (const KV& kv : kvs) {
    out.push_back(' ');
    out.append(kv.key()).push_back('=');
    const KV::Value& v = kv.value();
    if (const auto* s = std::get_if<std::string_view>(&v)) {
      AppendValue(out, *s);
    } else if (const auto* e = std::get_if<const utils::Error*>(&v)) {
      AppendValue(out, (*e)->message());
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      fmt::format_to(std::back_inserter(out), "{}", *i);
    } else if (const auto* u = std::get_if<uint64_t>(&v)) {
      fmt::format_to(std::back_inserter(out), "{}", *u);
    } else {
      // A double is formatted into a scratch string first so it goes through the same quoting as
      // text.
      tmp.clear();
      utils::AppendFloat(tmp, std::get<double>(v));
      AppendValue(out, tmp);
    }
  }
  out.push_back('\n');
}

void CollectorLogger::Write(Level level, std::string_view msg,
                            std::initializer_list<KV> kvs) const {
  std::string line;
  line.reserve(128);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  // The timestamp is built before the lock is taken, so the lock covers only the delivery of the
  // finished line.
  line.append(stamp, std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm));
  AppendRecord(line, level, msg, kvs);
  std::lock_guard lock(WriteMutex());
  if (sink_) {
    sink_(line);
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero-length write drops the rest of the line, and the error is not reported.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void CollectorLogger::SetSinkForTesting(Sink sink) {
  std::lock_guard lock(WriteMutex());
  sink_ = std::move(sink);
}

CollectorLogger& GetCollectorLogger() {
  static CollectorLogger* logger = new CollectorLogger;
  return *logger;
}

}  // namespace logger
