/*
 * Tests for the shared text and file helpers. ForEachLine hands each line to a callback that
 * returns a status, and Fields splits on runs of white space into a fixed number of slots while
 * counting every field. The Parse functions turn text into numbers, with errors naming the input.
 * CheckRoot validates a root directory, and ReadFile and ReadAttribute read into a caller's
 * buffer.
 */
#include "kstat/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kstat/read.h"

namespace kstat {
namespace {

// Every line the callback sees is collected, so a failure shows which lines came before it.
std::vector<std::string> Lines(std::string_view text, utils::Status* st = nullptr) {
  std::vector<std::string> out;
  const utils::Status s = ForEachLine(text, [&](std::string_view line) {
    out.emplace_back(line);
    return utils::Ok();
  });
  if (st) *st = s;
  return out;
}

TEST(ForEachLineTest, SplitsLikeALineScanner) {
  EXPECT_EQ(Lines(""), std::vector<std::string>{});
  EXPECT_EQ(Lines("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(Lines("a\n"), std::vector<std::string>{"a"});
  // "\r\n" is removed with the line end, an empty middle line is kept, and a last line without a
  // line end is still delivered. Empty text yields no lines.
  EXPECT_EQ(Lines("a\r\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  const std::string longest(kMaxLineBytes, 'x');
  utils::Status st;
  EXPECT_EQ(Lines(longest + "\nok", &st).size(), 2u);
  EXPECT_TRUE(st.ok());
  // A line one byte over kMaxLineBytes stops the scan with kLineTooLong. Earlier lines were
  // already delivered, and later ones are never seen.
  EXPECT_EQ(Lines("first\n" + longest + "x\nnever", &st), std::vector<std::string>{"first"});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(kLineTooLong));
}

TEST(SplitFieldsTest, RunsOfWhiteSpace) {
  // count is 6, every field found, but size() is capped by the template bound of 4; fields past it
  // are counted but not stored.
  Fields<4> f("  8   0 sda\t1 2 3");
  EXPECT_EQ(f.count, 6u);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], "8");
  EXPECT_EQ(f[2], "sda");
  EXPECT_EQ(f[3], "1");
  EXPECT_EQ(Fields<2>("   ").count, 0u);
}

TEST(ParseTest, NumbersAndTheirErrors) {
  EXPECT_EQ(*ParseUint64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint64("18446744073709551616").error().message(),
            "parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint64("12x").error().message(), "parsing \"12x\": invalid syntax");
  EXPECT_FALSE(ParseUint64("").ok());
  EXPECT_FALSE(ParseUint64("-1").ok());
  // ParseUint64 rejects any sign, while ParseInt64 takes "+" and "-". ParseFloat64 accepts
  // exponents, Inf and NaN, yet fails when a value like "1e999" overflows.
  EXPECT_FALSE(ParseUint64("+1").ok());
  EXPECT_EQ(*ParseUint32("4294967295"), UINT32_MAX);
  EXPECT_FALSE(ParseUint32("4294967296").ok());
  EXPECT_EQ(*ParseInt64("-20"), -20);
  EXPECT_EQ(*ParseInt64("+7"), 7);
  EXPECT_FALSE(ParseInt64("-").ok());
  EXPECT_EQ(*ParseFloat64("3600.25"), 3600.25);
  EXPECT_EQ(*ParseFloat64("1e3"), 1000);
  EXPECT_EQ(*ParseFloat64("-0.5"), -0.5);
  EXPECT_TRUE(std::isinf(*ParseFloat64("+Inf")));
  EXPECT_TRUE(std::isnan(*ParseFloat64("NaN")));
  EXPECT_FALSE(ParseFloat64("abc").ok());
  EXPECT_FALSE(ParseFloat64("1.5x").ok());
  EXPECT_FALSE(ParseFloat64("1e999").ok());
}

TEST(CheckRootTest, MissingAndNotADirectory) {
  EXPECT_TRUE(CheckRoot("/proc").ok());
  EXPECT_EQ(CheckRoot("/nonexistent/root").message(),
            "could not read \"/nonexistent/root\": stat /nonexistent/root: no such file or "
            "directory");
  EXPECT_EQ(CheckRoot("/proc/self/status").message(),
            "mount point \"/proc/self/status\" is not a directory");
}

TEST(ReadTest, WholeFilesAndBoundedAttributes) {
  std::string buf;
  ASSERT_TRUE(ReadFile("/proc/self/status", buf).ok());
  EXPECT_NE(buf.find("Name:"), std::string::npos);
  const utils::Status st = ReadFile("/nonexistent/file", buf);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsNotExist());
  // After a failed read the buffer is empty, not left holding the previous file.
  EXPECT_EQ(buf, "");
  // The read stops at the given byte limit, here the first 5 bytes.
  ASSERT_TRUE(ReadAttribute("/proc/self/status", buf, 5).ok());
  EXPECT_EQ(buf, "Name:");
}

}  // namespace
}  // namespace kstat
