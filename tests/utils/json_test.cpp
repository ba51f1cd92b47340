#include "utils/json.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(JSONStringTest, EscapesLikeAnHTMLSafeEncoder) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"tessellor is running normally.", "\"tessellor is running normally.\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nend\ttab\rcr", "\"line\\nend\\ttab\\rcr\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"<b>&</b>", "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""},
      {"gr\xC3\xBC\xC3\x9F", "\"gr\xC3\xBC\xC3\x9F\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"bad\xFFtail", "\"bad\\ufffdtail\""},
      {"cut\xC3", "\"cut\\ufffd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace utils
