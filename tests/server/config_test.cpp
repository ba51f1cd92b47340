// The configuration file through the set-up steps that read it: what each problem logs, when
// (before the log file takes over, or after), and what the configuration becomes.

#include <gtest/gtest.h>

#include "config/options.h"
#include "exporter/options.h"
#include "logger/logger.h"
#include "server/server.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"

namespace server {
namespace {

struct Outcome {
  std::string before;  // standard error, before the log file takes over
  std::string after;   // the log file's message texts, one per line
  exporter::Config config;
  config::Settings settings;
};

// Runs steps 2, 3 and 5 of the set-up with the configuration file at `path`, logging into a
// file of the temporary directory, and the scrape URI option given.
Outcome SetUpWith(const test::TempDir& dir, const std::string& path,
                  const std::string& scrape_uri = "") {
  logger::InitDefaultLog();
  exporter::ConfigPath() = path;
  config::GetOptions().scrape_uri = scrape_uri;
  Outcome o;
  auto s = NewServer("tessellor", "1.0.0");
  o.before = test::CaptureStderr([&] { EXPECT_TRUE(s->loadConfig().ok()); });
  o.config = s->CommonConfig;
  s->CommonConfig.Logging = {"info", dir / "log/t.log", "1MB", std::chrono::hours(1)};
  EXPECT_TRUE(s->setupLog().ok());
  s->setupExporterSettings();
  o.settings = s->ExporterConfig;
  logger::InitDefaultLog();
  // Keep only the message of each file line.
  for (const std::string& line : {test::TempDir::Read(dir / "log/t.log")}) {
    size_t pos = 0;
    while (pos < line.size()) {
      const size_t nl = line.find('\n', pos);
      const std::string l = line.substr(pos, nl - pos);
      const size_t msg = l.find("]:  ");
      o.after +=
          (msg == std::string::npos ? l : l.substr(0, l.find(']') + 1) + " " + l.substr(msg + 4)) +
          "\n";
      pos = nl == std::string::npos ? line.size() : nl + 1;
    }
  }
  exporter::ConfigPath() = exporter::kDefaultConfigPath;
  return o;
}

const std::string kSettingsTail =
    "[INFO] Using command-line parameters to override configuration parameters\n";

TEST(ConfigFileTest, Absent) {
  test::TempDir dir;
  const std::string path = dir / "missing.yaml";
  const Outcome o = SetUpWith(dir, path);
  EXPECT_EQ(o.before, "level=error msg=\"Failed to read config file: open " + path +
                          ": no such file or directory\"\nlevel=info msg=\"Use default config\"\n");
  EXPECT_EQ(o.after, "[ERROR] " + path + " file not found\n" + kSettingsTail);
  EXPECT_EQ(o.config.Port, 9121);
  EXPECT_EQ(o.config.Address, "0.0.0.0");
  EXPECT_EQ(o.config.MetricsPath, "/metrics");
  EXPECT_EQ(o.config.Logging.Level, "debug");
  EXPECT_EQ(o.config.Logging.LogPath, "/var/log/brenvik-exporter/tessellor.log");
  EXPECT_EQ(o.settings.ScrapeUri, "");
  EXPECT_FALSE(o.settings.Insecure);
}

TEST(ConfigFileTest, Unreadable) {
  test::TempDir dir;
  const std::string path = dir / "a-directory.yaml";
  std::filesystem::create_directories(path);
  const Outcome o = SetUpWith(dir, path);
  const std::string why = "read " + path + ": is a directory";
  EXPECT_EQ(o.before, "level=error msg=\"Failed to read config file: " + why +
                          "\"\nlevel=info msg=\"Use default config\"\n");
  EXPECT_EQ(o.after, "[ERROR] Failed to open config file: " + why +
                         "\n[ERROR] Failed to unpack config: " + why +
                         "\n[INFO] Use default config\n" + kSettingsTail);
  EXPECT_EQ(o.config.Port, 9121);
}

TEST(ConfigFileTest, Empty) {
  test::TempDir dir;
  const std::string path = dir.Write("empty.yaml", "");
  const Outcome o = SetUpWith(dir, path);
  EXPECT_EQ(o.before, "level=info msg=\"Loaded config file from: " + path +
                          "\"\nlevel=info msg=\"CommonConfig file loaded\"\n");
  EXPECT_EQ(o.after,
            "[ERROR] Failed to unpack config: EOF\n[INFO] Use default config\n" + kSettingsTail);
}

TEST(ConfigFileTest, SyntaxError) {
  test::TempDir dir;
  const std::string path = dir.Write("bad.yaml", "port: 9200\naddress: [oops\n");
  const Outcome o = SetUpWith(dir, path);
  EXPECT_TRUE(o.before.starts_with("level=error msg=\"Failed to parse config file: yaml: line"))
      << o.before;
  EXPECT_TRUE(o.before.ends_with("level=info msg=\"Use default config\"\n"));
  EXPECT_EQ(o.config.Port, 9121);  // untouched
  EXPECT_TRUE(o.after.starts_with("[ERROR] Failed to unpack config: yaml: line")) << o.after;
  EXPECT_TRUE(o.after.ends_with("[INFO] Use default config\n" + kSettingsTail));
}

TEST(ConfigFileTest, WrongTypeForPortKeepsTheOtherKeys) {
  test::TempDir dir;
  const std::string path =
      dir.Write("t.yaml", "port: abc\nmetricsPath: /stats\nscrape_uri: http://x\ninsecure: true\n");
  const Outcome o = SetUpWith(dir, path, "http://from-the-command-line");
  EXPECT_EQ(o.before,
            "level=error msg=\"Failed to parse config file: yaml: unmarshal errors:\\n  line 1: "
            "cannot unmarshal !!str `abc` into int\"\nlevel=info msg=\"Use default config\"\n");
  EXPECT_EQ(o.config.Port, 9121);
  EXPECT_EQ(o.config.MetricsPath, "/stats");
  // The settings come through; the scrape URI is the command line's.
  EXPECT_EQ(o.after, kSettingsTail);
  EXPECT_EQ(o.settings.ScrapeUri, "http://from-the-command-line");
  EXPECT_TRUE(o.settings.Insecure);
}

TEST(ConfigFileTest, WrongTypeForASettingTroublesOnlyTheSettings) {
  test::TempDir dir;
  const std::string path = dir.Write("t.yaml", "insecure: maybe\nport: 9300\n");
  const Outcome o = SetUpWith(dir, path);
  EXPECT_EQ(o.before, "level=info msg=\"Loaded config file from: " + path +
                          "\"\nlevel=info msg=\"CommonConfig file loaded\"\n");
  EXPECT_EQ(o.config.Port, 9300);
  EXPECT_TRUE(o.after.starts_with("[ERROR] Failed to unpack config: yaml: unmarshal errors:"))
      << o.after;
}

}  // namespace
}  // namespace server

namespace server {
namespace {

TEST(CommandLineChecksTest, ScrapeURIAndInsecureWarnings) {
  logger::InitDefaultLog();
  config::GetOptions() = {"ftp://alice:s3cret@host/x", true};
  const std::string err = test::CaptureStderr([] { config::CheckFlags(); });
  EXPECT_EQ(err,
            "level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"\n"
            "level=warning msg=\"Use default scrape uri: \"\n"
            "level=warning msg=\"Insecure mode enabled, this is not recommended for production "
            "use.\"\n");
  EXPECT_EQ(config::GetOptions().scrape_uri, "");
  config::GetOptions() = {"http://alice:s3cret@host:bad/", false};
  const std::string err2 = test::CaptureStderr([] { config::CheckFlags(); });
  EXPECT_EQ(err2.find("s3cret"), std::string::npos) << err2;
  EXPECT_NE(err2.find("alice:xxxxx@host:bad"), std::string::npos) << err2;
  config::GetOptions() = {"http://localhost:8080/", false};
  EXPECT_EQ(test::CaptureStderr([] { config::CheckFlags(); }), "");
  EXPECT_EQ(config::GetOptions().scrape_uri, "http://localhost:8080/");
  config::GetOptions() = {};
}

}  // namespace
}  // namespace server
