/*
 * Holds the process-wide logger state and turns each enabled call into one formatted line, written
 * to the configured output or to standard error. Enabled reads the level atomically without the
 * lock. Log then holds the mutex across formatting and writing, so one thread at a time uses the
 * shared buffer and the output. Init and InitDefaultLog change output, format and caller recording
 * under the same mutex and store the level atomically.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include "logger/format.h"

namespace logger {
namespace {

enum class Format { kStartup, kFile };

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::mutex mu;                   // guards everything below
  std::shared_ptr<Output> output;  // null: standard error
  Format format = Format::kStartup;
  bool record_caller = false;
  int terminal = -1;  // decided when the first entry is formatted
  std::string buf;
};

// Never destroyed: threads may still log while the process exits.
State& S() {
  static State* s = new State;
  return *s;
}

// Loops because write may accept only part of the bytes, and retries when a signal interrupts it.
// Any other error stops the loop and leaves errno for the caller.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

utils::Result<size_t> WriteStderr(std::string_view bytes) {
  if (WriteAll(2, bytes)) return bytes.size();
  return utils::Error::FromErrno(errno, "write", "/dev/stderr");
}

}  // namespace

bool Enabled(Level level) {
  // Lower numbers are more severe: at level info (4) an error (2) passes and a debug (5) does not.
  return static_cast<int>(level) <= S().level.load(std::memory_order_relaxed);
}

Level GetLevel() { return static_cast<Level>(S().level.load(std::memory_order_relaxed)); }

bool WriteStdout(std::string_view bytes) { return WriteAll(1, bytes); }

void Log(Level level, std::string_view message, std::span<const Field> fields,
         const SourceLocation& caller) {
  State& s = S();
  if (!Enabled(level)) return;
  std::lock_guard lock(s.mu);
  Entry e;
  e.level = level;
  e.message = message;
  e.fields = fields;
  e.caller = s.record_caller ? &caller : nullptr;
  // The shared buffer is cleared and reused for every entry and is touched only while the lock is
  // held.
  s.buf.clear();
  if (s.format == Format::kFile) {
    e.time = std::chrono::system_clock::now();
    AppendFileLine(s.buf, e);
  } else {
    if (s.terminal < 0) s.terminal = ::isatty(2) ? 1 : 0;
    AppendStartupLine(s.buf, e, s.terminal == 1);
  }
  const utils::Result<size_t> r = s.output ? s.output->Write(s.buf) : WriteStderr(s.buf);
  if (!r.ok()) {
    std::string report = "Failed to write to log, ";
    report.append(r.error().message()).push_back('\n');
    // The failure report goes straight to descriptor 2 rather than through Log, so a failing
    // output cannot recurse or take the held lock again. A failure to write the report is ignored.
    WriteAll(2, report);
  }
}

void InitDefaultLog() {
  Init(nullptr, "info");
  // At process start output, format and caller recording are these already; setting them
  // again lets a process (a test) return to the start-up configuration.
  std::lock_guard lock(S().mu);
  S().format = Format::kStartup;
  S().output = nullptr;
  S().record_caller = false;
}

void Init(std::shared_ptr<Output> output, std::string_view level) {
  State& s = S();
  if (output) {
    // The lock covers only this block, because the Warnf calls below go through Log, which takes
    // the same mutex.
    std::lock_guard lock(s.mu);
    s.record_caller = true;
    s.format = Format::kFile;
    s.output = std::move(output);
  }
  std::string lower(level);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Level chosen = Level::kWarn;
  bool known = true;
  if (lower == "info") {
    chosen = Level::kInfo;
  } else if (lower == "warn") {
    chosen = Level::kWarn;
  } else if (lower == "debug") {
    chosen = Level::kDebug;
  } else {
    known = false;
  }
  // Stored before the warnings, so at warn they pass Enabled and are written.
  s.level.store(static_cast<int>(chosen), std::memory_order_relaxed);
  if (!known) {
    Warnf("unknown log level: {}, use default level: warn", lower);
    Warnf("support level is [debug,info,warn]");
  }
}

}  // namespace logger
