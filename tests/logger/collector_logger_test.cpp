/*
 * Tests the collector logger's record text and its shared instance. A record is the level word,
 * the message, then key=value pairs, with values quoted and escaped only when needed. The shared
 * logger drops debug records and prefixes every other record with a date and time.
 */
#include "logger/collector_logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logger {
namespace {

// Builds one record through the static AppendRecord, with no date and no sink involved.
std::string Record(Level level, std::string_view msg, std::initializer_list<KV> kvs) {
  std::string out;
  CollectorLogger::AppendRecord(out, level, msg, kvs);
  return out;
}

TEST(CollectorLoggerTest, RecordFormatAndQuoting) {
  const utils::Error err("open /run/udev/data/b8:0: no such file or directory");
  EXPECT_EQ(Record(Level::kDebug, "Failed to parse udev info", {{"err", err}}),
            "DEBUG Failed to parse udev info "
            "err=\"open /run/udev/data/b8:0: no such file or directory\"\n");
  EXPECT_EQ(Record(Level::kError, "Failed to parse ATA value", {{"device", "sda"}, {"n", 7}}),
            "ERROR Failed to parse ATA value device=sda n=7\n");
  // Quoting rules: an empty value, a space, an equals sign, a quote, a newline, the wide-space
  // case and an invalid byte force quotes. A lone backslash and the multi-byte letters stay bare,
  // and the invalid byte is written as \xff.
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"q\"", "\"q\\\"\""},
      {"back\\slash", "back\\slash"},
      {"nl\n", "\"nl\\n\""},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"\xE2\x80\x83wide space", "\"\xE2\x80\x83wide space\""},
      {"bad\xFF", "\"bad\\xff\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Record(Level::kInfo, "m", {{"k", c.value}}), "INFO m k=" + c.written + "\n")
        << c.value;
  }
}

TEST(CollectorLoggerTest, DebugIsDroppedAndOthersAreWrittenWithADate) {
  CollectorLogger& log = GetCollectorLogger();
  std::vector<std::string> lines;
  // The sink must be reset before lines goes out of scope, because the logger is shared.
  log.SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  log.Debug("dropped", {{"k", "v"}});
  log.Error("kept", {{"k", "v"}});
  log.SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // YYYY/MM/DD HH:MM:SS
  ASSERT_GE(lines[0].size(), 20u);
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][7], '/');
  EXPECT_EQ(lines[0][13], ':');
  // The date and time take 19 characters and a space, so the record text starts at index 20.
  EXPECT_EQ(lines[0].substr(20), "ERROR kept k=v\n");
}

}  // namespace
}  // namespace logger
