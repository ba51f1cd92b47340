#include "utils/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utils {
namespace {

using namespace std::chrono_literals;

// The program's options, defined as the packages define them.
struct Values {
  std::string scrape_uri, config;
  bool insecure = false, use = false;
  std::chrono::nanoseconds interval{};
  int64_t size = 0;
};

FlagSet Define(Values& v) {
  FlagSet f;
  f.String("scrape_uri", 's', &v.scrape_uri, "", "Scrape URI");
  f.Bool("insecure", 0, &v.insecure, false, "Ignore server certificate if using https.");
  f.String("config", 'c', &v.config, "/etc/x.yaml", "Configuration file");
  f.HelpShort('h');
  f.Duration("rate_limit_interval", 0, &v.interval, "1s", "rate limit interval");
  f.Int("rate_limit_size", 0, &v.size, "100", "rate limit size");
  f.Bool("use_ratelimit", 0, &v.use, false, "use rate limit");
  return f;
}

TEST(FlagSetTest, Defaults) {
  Values v;
  FlagSet f = Define(v);
  ASSERT_EQ(f.Parse({}).outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(v.scrape_uri, "");
  EXPECT_EQ(v.config, "/etc/x.yaml");
  EXPECT_FALSE(v.insecure);
  EXPECT_EQ(v.interval, 1s);
  EXPECT_EQ(v.size, 100);
}

TEST(FlagSetTest, CommandLines) {
  const struct {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;  // the error, or a check of the values
  } cases[] = {
      {{"--scrape_uri=http://a"}, FlagSet::Outcome::kOk, "uri=http://a"},
      {{"--scrape_uri", "http://b"}, FlagSet::Outcome::kOk, "uri=http://b"},
      {{"-s", "http://c"}, FlagSet::Outcome::kOk, "uri=http://c"},
      {{"-shttp://d"}, FlagSet::Outcome::kOk, "uri=http://d"},
      {{"--config="}, FlagSet::Outcome::kOk, "config="},
      {{"--config=", "-s", "x"}, FlagSet::Outcome::kOk, "config= uri=x"},
      {{"-c", "/tmp/t.yaml"}, FlagSet::Outcome::kOk, "config=/tmp/t.yaml"},
      {{"--insecure"}, FlagSet::Outcome::kOk, "insecure"},
      {{"--insecure", "--no-insecure"}, FlagSet::Outcome::kOk, ""},
      {{"--use_ratelimit", "--rate_limit_size", "2", "--rate_limit_interval=1.5s"},
       FlagSet::Outcome::kOk,
       "use size=2 interval=1500ms"},
      {{"--rate_limit_size=-3"}, FlagSet::Outcome::kOk, "size=-3"},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--version"}, FlagSet::Outcome::kError, "unknown long flag '--version'"},
      {{"-x"}, FlagSet::Outcome::kError, "unknown short flag '-x'"},
      {{"--no-config"}, FlagSet::Outcome::kError, "unknown long flag '--no-config'"},
      {{"--config"}, FlagSet::Outcome::kError, "expected argument for flag '--config'"},
      {{"-c"}, FlagSet::Outcome::kError, "expected argument for flag '-c'"},
      {{"--insecure=true"}, FlagSet::Outcome::kError, "flag '--insecure' takes no value"},
      {{"--rate_limit_interval", "fast"},
       FlagSet::Outcome::kError,
       "invalid value \"fast\" for flag '--rate_limit_interval': time: invalid duration \"fast\""},
      {{"--rate_limit_interval=10"},
       FlagSet::Outcome::kError,
       "invalid value \"10\" for flag '--rate_limit_interval': time: missing unit in duration "
       "\"10\""},
      {{"--rate_limit_size=ten"},
       FlagSet::Outcome::kError,
       "invalid value \"ten\" for flag '--rate_limit_size': parsing \"ten\": invalid syntax"},
      {{"stray"}, FlagSet::Outcome::kError, "unexpected stray"},
      {{"--", "stray"}, FlagSet::Outcome::kError, "unexpected stray"},
      {{"-"}, FlagSet::Outcome::kError, "unexpected -"},
  };
  for (const auto& c : cases) {
    Values v;
    FlagSet f = Define(v);
    const FlagSet::Result r = f.Parse(c.args);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    ASSERT_EQ(r.outcome, c.outcome) << label << r.message;
    if (c.outcome == FlagSet::Outcome::kError) {
      EXPECT_EQ(r.message, c.message) << label;
      continue;
    }
    if (c.outcome != FlagSet::Outcome::kOk) continue;
    std::string seen;
    const auto add = [&](const std::string& s) { seen += (seen.empty() ? "" : " ") + s; };
    if (v.config != "/etc/x.yaml") add("config=" + v.config);
    if (!v.scrape_uri.empty()) add("uri=" + v.scrape_uri);
    if (v.insecure) add("insecure");
    if (v.use) add("use");
    if (v.size != 100) add("size=" + std::to_string(v.size));
    if (v.interval != 1s) {
      add("interval=" +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(v.interval).count()) +
          "ms");
    }
    EXPECT_EQ(seen, c.message) << label;
  }
}

TEST(FlagSetTest, ParseResetsToDefaultsFirst) {
  Values v;
  FlagSet f = Define(v);
  ASSERT_EQ(f.Parse(std::vector<std::string>{"-s", "x", "--insecure"}).outcome,
            FlagSet::Outcome::kOk);
  ASSERT_EQ(f.Parse({}).outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(v.scrape_uri, "");
  EXPECT_FALSE(v.insecure);
}

TEST(FlagSetTest, UsageListsTheOptionsInDefinitionOrderWithDefaults) {
  Values v;
  const std::string usage = Define(v).Usage("tessellor");
  EXPECT_TRUE(usage.starts_with("usage: tessellor [<flags>]\n"));
  size_t last = 0;
  for (const char* item :
       {"-h, --help", "-s, --scrape_uri=\"\"", "Scrape URI", "--[no-]insecure",
        "-c, --config=\"/etc/x.yaml\"", "Configuration file", "--rate_limit_interval=1s",
        "--rate_limit_size=100", "--[no-]use_ratelimit", "use rate limit"}) {
    const size_t at = usage.find(item, last);
    ASSERT_NE(at, std::string::npos) << item << "\n" << usage;
    last = at;
  }
}

}  // namespace
}  // namespace utils
