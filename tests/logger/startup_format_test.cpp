/*
 * Tests the startup logfmt line format, its terminal colour variant, the Sprint joiner, level
 * parsing in Init, level filtering, and call-site capture by Fmt. Line builds an Entry with no
 * time or caller and formats it with AppendStartupLine. Tests that change the global logger reset
 * it with InitDefaultLog before and after, so their level does not leak into other tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/format.h"
#include "logger/logger.h"
#include "support/capture_stderr.h"

namespace logger {
namespace {

std::string Line(Level level, std::string_view msg, const std::vector<Field>& fields,
                 bool terminal = false) {
  std::string out;
  Entry e;
  e.level = level;
  e.message = msg;
  e.fields = fields;
  AppendStartupLine(out, e, terminal);
  return out;
}

TEST(StartupFormatTest, PlainLines) {
  // The message's trailing newline is escaped inside quotes rather than ending the line early.
  EXPECT_EQ(Line(Level::kInfo, "tessellor version: 1.0.0\n", {}),
            "level=info msg=\"tessellor version: 1.0.0\\n\"\n");
  EXPECT_EQ(Line(Level::kWarn, "plain", {}), "level=warning msg=plain\n");
  // An empty message drops the msg key entirely.
  EXPECT_EQ(Line(Level::kError, "", {}), "level=error\n");
  // Fields in ascending key order, whatever order they were given in.
  EXPECT_EQ(Line(Level::kError, "Failed to write healthz response to client",
                 {{"path", "/healthz"}, {"method", "GET"}, {"error", utils::Error("broken pipe")}}),
            "level=error msg=\"Failed to write healthz response to client\" "
            "error=\"broken pipe\" method=GET path=/healthz\n");
  // An empty text value is written bare after the equals sign, unlike the collector record, which
  // writes two quotes.
  EXPECT_EQ(Line(Level::kDebug, "m", {{"n", 42}, {"b", true}, {"empty", ""}}),
            "level=debug msg=m b=true empty= n=42\n");
}

// Unlike the collector format, a backslash forces quotes and is doubled, and multi-byte letters
// are quoted. Control characters use short escapes or \x forms. Every character in the first case
// stays bare.
TEST(StartupFormatTest, QuotingTable) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"abcXYZ019-._/@^+", "abcXYZ019-._/@^+"},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bell\a", "\"bell\\a\""},
      {"gr\xC3\xBC\xC3\x9F", "\"gr\xC3\xBC\xC3\x9F\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"\xC2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLogfmtValue(out, c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }
}

TEST(StartupFormatTest, TerminalLines) {
  // The message is padded to 44 columns, 15 characters plus 29 spaces, and one more space comes
  // before the fields.
  EXPECT_EQ(Line(Level::kInfo, "Stopping Server", {}, true),
            "\x1b[36mINFO\x1b[0m Stopping Server" + std::string(44 - 15, ' ') + " \n");
  // The message's newline is dropped, so x is padded with 43 spaces. Then come two spaces, the key
  // in the level's colour, and the quoted value.
  EXPECT_EQ(Line(Level::kWarn, "x\n", {{"k", "a b"}}, true),
            "\x1b[33mWARN\x1b[0m x" + std::string(43, ' ') + "  \x1b[33mk\x1b[0m=\"a b\"\n");
  const std::string long_message(50, 'm');
  // A message longer than 44 columns is neither padded nor cut.
  EXPECT_EQ(Line(Level::kError, long_message, {}, true),
            "\x1b[31mERRO\x1b[0m " + long_message + " \n");
  // Level names are cut to four letters in the terminal form.
  EXPECT_EQ(Line(Level::kDebug, "d", {}, true).substr(0, 14), "\x1b[37mDEBU\x1b[0m ");
}

TEST(SprintTest, SpacesOnlyBetweenNonTextNeighbours) {
  // A space goes between two neighbours only when neither is a string: 1 and 2 get one, and
  // anything next to x gets none.
  EXPECT_EQ(internal::Sprint("Failed to open config file: ", utils::Error("denied")),
            "Failed to open config file: denied");
  EXPECT_EQ(internal::Sprint(1, 2, "x", 3), "1 2x3");
  EXPECT_EQ(internal::Sprint("a", "b"), "ab");
}

TEST(InitTest, LevelTexts) {
  const struct {
    std::string text;
    Level level;
    bool warned;
  } cases[] = {
      {"info", Level::kInfo, false},   {"INFO", Level::kInfo, false},
      {"Info", Level::kInfo, false},   {"Warn", Level::kWarn, false},
      {"DEBUG", Level::kDebug, false}, {"warning", Level::kWarn, true},
      {"error", Level::kWarn, true},   {"", Level::kWarn, true},
  };
  // Starts from the default state so the captured warnings of each case are comparable.
  InitDefaultLog();
  // Matching ignores case. The texts warning and error and the empty string are unknown, fall back
  // to warn, and produce two warnings.
  for (const auto& c : cases) {
    // With a null output the logger writes to standard error, where the test captures the
    // warnings.
    const std::string err = test::CaptureStderr([&] { Init(nullptr, c.text); });
    EXPECT_EQ(GetLevel(), c.level) << c.text;
    if (c.warned) {
      std::string lower = c.text;
      // The warning repeats the level text in lower case, so the expected text is lowered the same
      // way.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
      EXPECT_EQ(err, "level=warning msg=\"unknown log level: " + lower +
                         ", use default level: warn\"\n"
                         "level=warning msg=\"support level is [debug,info,warn]\"\n")
          << c.text;
    } else {
      EXPECT_EQ(err, "") << c.text;
    }
  }
  InitDefaultLog();
}

TEST(LoggerTest, EntriesBelowTheLevelAreNotWritten) {
  InitDefaultLog();
  Init(nullptr, "warn");
  const std::string err = test::CaptureStderr([] {
    Infof("hidden {}", 1);
    Warnf("shown {}", 2);
    // Error joins its arguments the way Sprint does.
    Error("joined: ", 3);
    WithFields({{"method", "GET"}}).Error("with fields");
    LogOutput("{}", "");
  });
  EXPECT_EQ(err,
            "level=warning msg=\"shown 2\"\n"
            "level=error msg=\"joined: 3\"\n"
            "level=error msg=\"with fields\" method=GET\n");
  InitDefaultLog();
}

}  // namespace
}  // namespace logger

namespace logger {
namespace {

// The location a logging call records is the caller's line, not the logger's.
std::string_view BaseName(const char* path) {
  std::string_view p(path);
  // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so the whole path is kept.
  return p.substr(p.rfind('/') + 1);
}

TEST(SourceLocationTest, RecordsTheCallingLine) {
  // Fmt records where it is constructed, which is the next line.
  const int line = __LINE__ + 1;
  const Fmt<int> f("x {}");
  EXPECT_EQ(f.loc.line(), line);
  EXPECT_EQ(BaseName(f.loc.file_name()), "startup_format_test.cpp");
  const int line2 = __LINE__ + 1;
  const SourceLocation here = SourceLocation::current();
  EXPECT_EQ(here.line(), line2);
}

}  // namespace
}  // namespace logger
