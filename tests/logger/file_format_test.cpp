/*
 * Tests the file log line format and its RFC 3339 timestamps under fixed time zones. InZone sets
 * TZ and calls tzset so the formatting code sees the new local zone, then restores the old
 * setting. At builds a fixed instant, so every expected string can be exact. AppendFileLine writes
 * the bracketed level, the time, the caller location, the text fields and then the message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "logger/format.h"

namespace logger {
namespace {

// Runs fn with the local time zone set to tz (POSIX form), then restores it.
template <typename Fn>
void InZone(const char* tz, Fn fn) {
  // The old value is copied before setenv runs, because setenv may invalidate the string getenv
  // returned.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", tz, 1);
  ::tzset();
  // fn runs between the two tzset calls. A failing ASSERT inside fn only returns from fn, so TZ is
  // still restored afterwards.
  fn();
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// 2024-03-05T06:07:09 UTC plus ns nanoseconds.
Time At(long ns) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(1709618829) +
                                                         std::chrono::nanoseconds(ns)));
}

TEST(RFC3339Test, FractionAndZone) {
  // Trailing zeros of the fraction are dropped, and a zero fraction is left out. UTC prints Z and
  // other zones print a signed offset. POSIX TZ signs are inverted: CST-8 is eight hours east,
  // +08:00, giving 14:07. NST+3:30 gives -03:30 and 02:37.
  const struct {
    const char* tz;
    long ns;
    std::string text;
  } cases[] = {
      {"UTC0", 123450000, "2024-03-05T06:07:09.12345Z"},
      {"UTC0", 0, "2024-03-05T06:07:09Z"},
      {"UTC0", 1, "2024-03-05T06:07:09.000000001Z"},
      {"CST-8", 123450000, "2024-03-05T14:07:09.12345+08:00"},
      {"CST-8", 0, "2024-03-05T14:07:09+08:00"},
      {"NST+3:30", 500000000, "2024-03-05T02:37:09.5-03:30"},
  };
  for (const auto& c : cases) {
    InZone(c.tz, [&] {
      std::string out;
      AppendRFC3339Nano(out, At(c.ns));
      EXPECT_EQ(out, c.text) << c.tz;
    });
  }
}

TEST(FileFormatTest, ExactBytes) {
  InZone("UTC0", [] {
    const SourceLocation here = SourceLocation::current();
    const std::string where =
        "[" + std::string(here.file_name()) + ":" + std::to_string(here.line()) + "]";
    const auto line = [&](Level level, std::string_view msg, std::vector<Field> fields,
                          bool with_caller) {
      Entry e;
      e.level = level;
      e.message = msg;
      e.fields = fields;
      // 120000000 ns is written as .12 once trailing zeros are dropped.
      e.time = At(120000000);
      // Without a caller, the bracketed location is left out but its colon stays.
      e.caller = with_caller ? &here : nullptr;
      std::string out;
      AppendFileLine(out, e);
      return out;
    };
    const std::string t = "2024-03-05T06:07:09.12Z";
    EXPECT_EQ(line(Level::kInfo, "Stopping Server", {}, true),
              "[INFO] " + t + "  " + where + ":  Stopping Server\n");
    EXPECT_EQ(line(Level::kWarn, "Server shutdown timed out", {}, false),
              "[WARNING] " + t + "  :  Server shutdown timed out\n");
    // A text field; an error field is left out; the message's own line end stays.
    EXPECT_EQ(line(Level::kError, "Failed\n", {{"k", "v"}, {"error", utils::Error("x")}}, true),
              "[ERROR] " + t + "  " + where + ": k=v  Failed\n\n");
    // The float field f=1.5 is not written, while the time field appears in RFC 3339 form.
    EXPECT_EQ(line(Level::kInfo, "m", {{"n", 3}, {"b", false}, {"f", 1.5}, {"at", At(0)}}, true),
              "[INFO] " + t + "  " + where + ": n=3 b=false at=2024-03-05T06:07:09Z  m\n");
    // Placeholder texts inside a message stay as they are.
    EXPECT_EQ(line(Level::kDebug, "%time% %levelname% [%filename%:%lineno%] %extends%", {}, false),
              "[DEBUG] " + t + "  :  %time% %levelname% [%filename%:%lineno%] %extends%\n");
  });
}

}  // namespace
}  // namespace logger
