/*
 * Table-tests DecodeConfig, which overlays a YAML text onto an existing Config, and
 * DecodeSettings. Each case starts from Defaults(), decodes into that copy, then compares every
 * field with the wanted Config and finds the expected error as a substring of the message. The
 * cases show several rules. Present keys replace fields and absent keys keep them. A value of the
 * wrong type fails only its own key while the others still apply. Syntax errors and repeated keys
 * leave every field untouched. Alias expansion is bounded, and only the first document is applied.
 */
#include "exporter/yaml_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace exporter {
namespace {

using namespace std::chrono_literals;

Config Defaults() { return DefaultConfig(); }

// A short text whose aliases stand for 10^levels nodes: each level lists the one before ten times.
std::string Laughs(int levels) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < levels; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 10; ++j) text += ", " + prev;
    text += "]\n";
  }
  return text;
}

TEST(DecodeConfigTest, OverlaysThePresentKeysInPlace) {
  const struct {
    std::string name, text;
    std::string error;  // expected error, empty for none
    Config want;
  } cases[] = {
      {"empty", "", "", Defaults()},
      {"comments only", "# nothing here\n", "", Defaults()},
      {"null document", "---\n...\n", "", Defaults()},
      {"only port", "port: 9200\n", "",
       [] {
         // Starting from Defaults() means a case that "leaves everything" must compare equal to
         // the defaults field by field.
         Config c = Defaults();
         c.Port = 9200;
         return c;
       }()},
      {"only log level", "log:\n  level: info\n", "",
       [] {
         Config c = Defaults();
         c.Logging.Level = "info";
         return c;
       }()},
      {"log without value", "log:\n", "",
       [] {
         Config c = Defaults();
         // A key with a null value resets the whole section to a value-initialised logger::Config,
         // not to the defaults.
         c.Logging = logger::Config{};
         return c;
       }()},
      {"every key",
       "log:\n  level: warn\n  log_path: /tmp/x.log\n  max_size: 1MiB\n  max_age: 1h30m\n"
       "address: 127.0.0.1\nport: 0x10\nmetricsPath: /stats\nunknown: 1\n",
       "",
       [] {
         // 1h30m parses to 90min and the hexadecimal 0x10 to 16. The unknown key is ignored
         // without an error.
         Config c{{"warn", "/tmp/x.log", "1MiB", 90min}, "127.0.0.1", 16, "/stats"};
         return c;
       }()},
      {"age in nanoseconds and octal port", "log:\n  max_age: 1000\nport: 010\n", "",
       [] {
         Config c = Defaults();
         // A bare integer for max_age counts nanoseconds, and a leading zero makes the port octal:
         // 010 is 8.
         c.Logging.MaxAge = 1000ns;
         c.Port = 8;
         return c;
       }()},
      {"scalars into text fields", "address: 8080\nmetricsPath: true\n", "",
       [] {
         Config c = Defaults();
         // Scalars of other YAML types go into string fields as their literal text.
         c.Address = "8080";
         c.MetricsPath = "true";
         return c;
       }()},
      {"wrong type for port, other keys applied", "address: 10.0.0.1\nport: \"abc\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int",
       [] {
         // The bad port is reported as an unmarshal error carrying its line, yet the address from
         // the same mapping is still applied.
         Config c = Defaults();
         c.Address = "10.0.0.1";
         return c;
       }()},
      {"quoted number is text", "port: \"9200\"\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `9200` into int", Defaults()},
      {"two wrong values", "port: [1]\nlog:\n  max_age: soon\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into int\n"
       "  line 3: time: invalid duration \"soon\"",
       Defaults()},
      {"syntax error leaves everything", "port: 9200\naddress: [oops\n", "line", Defaults()},
      {"repeated key leaves everything", "port: 9200\nport: 9300\n",
       "yaml: line 2: mapping key \"port\" already defined at line 1", Defaults()},
      {"repeated nested key leaves everything", "port: 9200\nlog:\n  level: info\n  level: warn\n",
       "yaml: line 4: mapping key \"level\" already defined at line 3", Defaults()},
      {"a key repeated as a value is no repetition", "address: port\nport: 9300\n", "",
       [] {
         // Repetition is only checked among mapping keys, so a value that equals a key name is
         // accepted.
         Config c = Defaults();
         c.Address = "port";
         c.Port = 9300;
         return c;
       }()},
      {"not a mapping", "- a\n- b\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into the configuration",
       Defaults()},
      {"alias of an earlier value", "address: &a 10.0.0.2\nlog:\n  log_path: *a\n", "",
       [] {
         Config c = Defaults();
         c.Address = "10.0.0.2";
         // An alias resolves to the anchored scalar, so both fields receive the same text.
         c.Logging.LogPath = "10.0.0.2";
         return c;
       }()},
      // Found by fuzzing: the walk of such a tree never ended.
      {"alias inside the value it names", "port: 9200\nlog: &l [*l]\n",
       "yaml: line 2: anchor value contains itself", Defaults()},
      {"aliases of aliases", Laughs(7), "document contains excessive aliasing", Defaults()},
      // Found by fuzzing: the parser made endless empty documents of the stray comma.
      {"stray comma after a node", "&a, port\n", "did not find expected node content", Defaults()},
      {"second document ignored", "port: 9200\n---\nport: 9300\n", "",
       [] {
         Config c = Defaults();
         // Only the first document is applied. A syntax error in a later one still fails the
         // decode, as the next case shows.
         c.Port = 9200;
         return c;
       }()},
      {"syntax error in a later document", "port: 9200\n---\n[oops\n", "line", Defaults()},
  };
  for (const auto& c : cases) {
    // Each case decodes into a fresh copy of the defaults so that a case sees no state left by an
    // earlier one.
    Config got = Defaults();
    const utils::Status st = DecodeConfig(c.text, got);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      // A substring match, so a short expected error such as "line" accepts any parser message
      // that mentions a line.
      EXPECT_NE(st.message().find(c.error), std::string::npos) << c.name << ": " << st.message();
    }
    EXPECT_EQ(got.Logging.Level, c.want.Logging.Level) << c.name;
    EXPECT_EQ(got.Logging.LogPath, c.want.Logging.LogPath) << c.name;
    EXPECT_EQ(got.Logging.MaxSize, c.want.Logging.MaxSize) << c.name;
    EXPECT_EQ(got.Logging.MaxAge, c.want.Logging.MaxAge) << c.name;
    EXPECT_EQ(got.Address, c.want.Address) << c.name;
    EXPECT_EQ(got.Port, c.want.Port) << c.name;
    EXPECT_EQ(got.MetricsPath, c.want.MetricsPath) << c.name;
  }
}

TEST(DecodeSettingsTest, ReadsItsTwoKeys) {
  config::Settings s;
  // Only scrape_uri and insecure are read, so port: abc causes no error. The plain scalar yes
  // decodes to true.
  ASSERT_TRUE(DecodeSettings("scrape_uri: http://x\ninsecure: yes\nport: abc\n", s).ok());
  EXPECT_EQ(s.ScrapeUri, "http://x");
  EXPECT_TRUE(s.Insecure);
  config::Settings e;
  // Unlike DecodeConfig, which accepts an empty text, a document with only comments fails here
  // with kNoDocument and the message "EOF".
  const utils::Status eof = DecodeSettings("# empty\n", e);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error().Is(kNoDocument));
  EXPECT_EQ(eof.message(), "EOF");
  config::Settings w;
  // A quoted true is a string, so it does not decode into the bool.
  EXPECT_EQ(DecodeSettings("insecure: \"true\"\n", w).message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool");
}

}  // namespace
}  // namespace exporter
