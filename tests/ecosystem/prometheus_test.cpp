// The real Prometheus server scrapes the daemon: once in the text format and once in the
// protocol-buffer form (which the server asks for when native histograms are enabled), each
// through a recording relay of ours that shows what the daemon served. The server's query API
// then has to agree with what the daemon answers and with the kernel.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ecosystem/recording_proxy.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace pt = boost::property_tree;

const char* kPrometheus = "/usr/bin/prometheus";
const char* kTextType = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
const char* kProtoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited; escaping=underscores";

// ---- The daemon's own text exposition ----

struct TextSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The sample lines of an exposition in the text format (comments skipped); nullopt when a
// line does not read as a sample.
std::optional<std::vector<TextSample>> ParseSamples(const std::string& text) {
  std::vector<TextSample> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    TextSample s;
    size_t i = line.find_first_of("{ ");
    if (i == std::string::npos) return std::nullopt;
    s.name = line.substr(0, i);
    if (line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const size_t eq = line.find("=\"", i);
        if (eq == std::string::npos) return std::nullopt;
        const std::string key = line.substr(i, eq - i);
        std::string value;
        for (i = eq + 2; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
        }
        if (i >= line.size()) return std::nullopt;
        s.labels[key] = value;
        ++i;  // the closing quote
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return std::nullopt;
      ++i;  // the closing brace
    }
    if (i >= line.size() || line[i] != ' ') return std::nullopt;
    char* end = nullptr;
    s.value = std::strtod(line.c_str() + i + 1, &end);
    if (end == line.c_str() + i + 1) return std::nullopt;
    out.push_back(std::move(s));
  }
  return out;
}

// The family names of the "# TYPE" lines.
std::set<std::string> FamilyNames(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) out.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  return out;
}

struct DaemonScrape {
  std::string text;
  std::vector<TextSample> samples;
  std::chrono::system_clock::time_point done;  // when the answer had arrived
};

// One scrape of the daemon in the text format; fails the test when it goes wrong.
std::optional<DaemonScrape> ScrapeDaemon(const test::Daemon& d) {
  const auto r = test::Get(d.port(), "/metrics");
  if (!r || r->status != 200) {
    ADD_FAILURE() << "the daemon did not answer /metrics with 200";
    return std::nullopt;
  }
  DaemonScrape s{r->body, {}, std::chrono::system_clock::now()};
  auto samples = ParseSamples(r->body);
  if (!samples) {
    ADD_FAILURE() << "the daemon's exposition does not parse:\n" << r->body;
    return std::nullopt;
  }
  s.samples = std::move(*samples);
  return s;
}

// The first sample of the family whose labels include `want`, or null.
const TextSample* FindSample(const std::vector<TextSample>& samples, const std::string& name,
                             const std::map<std::string, std::string>& want = {}) {
  for (const TextSample& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    for (const auto& [k, v] : want) {
      const auto it = s.labels.find(k);
      match = match && it != s.labels.end() && it->second == v;
    }
    if (match) return &s;
  }
  return nullptr;
}

// A PromQL selector matching exactly the sample's name and label values.
std::string Selector(const TextSample& s) {
  std::string out = s.name + "{";
  bool first = true;
  for (const auto& [k, v] : s.labels) {
    if (!first) out += ',';
    first = false;
    out += k + "=\"";
    for (const char c : v) {
      if (c == '\\' || c == '"') out += '\\';
      out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    out += '"';
  }
  return out + "}";
}

// ---- The server ----

std::string UrlEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One series of a query result: its labels and its points (time in milliseconds, value).
struct Series {
  std::map<std::string, std::string> labels;
  std::vector<std::pair<int64_t, double>> points;
};

std::pair<int64_t, double> Point(const pt::ptree& pair) {
  std::vector<std::string> parts;
  for (const auto& [key, v] : pair) parts.push_back(v.data());
  if (parts.size() != 2) return {0, std::nan("")};
  return {std::llround(std::stod(parts[0]) * 1000), std::stod(parts[1])};
}

// A Prometheus server on a free loopback port with a temporary configuration and storage,
// scraping one target every second. Stopped (SIGTERM, then SIGKILL) when the object goes.
class PrometheusServer {
 public:
  PrometheusServer(uint16_t target_port, bool native_histograms) : port_(test::FreePort()) {
    const std::string config = dir_.Write("prometheus.yml",
                                          "global:\n"
                                          "  scrape_interval: 1s\n"
                                          "  scrape_timeout: 1s\n"
                                          "  evaluation_interval: 1s\n"
                                          "scrape_configs:\n"
                                          "  - job_name: tessellor\n"
                                          "    static_configs:\n"
                                          "      - targets: ['127.0.0.1:" +
                                              std::to_string(target_port) + "']\n");
    std::vector<std::string> argv = {kPrometheus, "--config.file=" + config,
                                     "--storage.tsdb.path=" + (dir_ / "data"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    // In 2.42 this feature is what makes the server ask for the protocol-buffer form.
    if (native_histograms) argv.push_back("--enable-feature=native-histograms");
    process_ = std::make_unique<test::Process>(argv);
  }
  ~PrometheusServer() {
    process_->Signal(SIGTERM);
    process_->Wait(5s);  // the Process kills what is left
  }
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  bool exited() { return exited_ || (exited_ = process_->Wait(0ms).has_value()); }
  // The last lines of the server's log, for failure messages.
  std::string LogTail() const {
    const std::string err = process_->Stderr();
    return err.size() > 3000 ? err.substr(err.size() - 3000) : err;
  }

  // The "data" member of a successful API answer.
  std::optional<pt::ptree> Api(const std::string& target) const {
    const auto r = test::Get(port_, target);
    if (!r || r->status != 200) return std::nullopt;
    pt::ptree tree;
    try {
      std::istringstream in(r->body);
      pt::read_json(in, tree);
    } catch (const pt::json_parser_error&) {
      return std::nullopt;
    }
    if (tree.get<std::string>("status", "") != "success") return std::nullopt;
    const auto data = tree.get_child_optional("data");
    return data ? std::optional<pt::ptree>(*data) : std::nullopt;
  }

  // An instant query (an instant vector or a range vector) evaluated now.
  std::optional<std::vector<Series>> Query(const std::string& promql) const {
    const auto data = Api("/api/v1/query?query=" + UrlEncode(promql));
    if (!data) return std::nullopt;
    const pt::ptree none;  // get_child returns its default by reference: keep it alive
    std::vector<Series> out;
    for (const auto& [key, item] : data->get_child("result", none)) {
      Series s;
      for (const auto& [name, value] : item.get_child("metric", none)) {
        s.labels[name] = value.data();
      }
      if (const auto v = item.get_child_optional("value")) s.points.push_back(Point(*v));
      for (const auto& [k, p] : item.get_child("values", none)) {
        s.points.push_back(Point(p));
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  std::optional<std::set<std::string>> MetricNames() const {
    const auto data = Api("/api/v1/label/__name__/values");
    if (!data) return std::nullopt;
    std::set<std::string> out;
    for (const auto& [k, v] : *data) out.insert(v.data());
    return out;
  }

  // The single series of a query that must have exactly one.
  std::optional<Series> One(const std::string& promql) const {
    auto r = Query(promql);
    if (!r || r->size() != 1 || r->front().points.empty()) return std::nullopt;
    return r->front();
  }

 private:
  test::TempDir dir_;
  uint16_t port_;
  bool exited_ = false;
  std::unique_ptr<test::Process> process_;  // after dir_: stopped before its files go
};

// ---- The checks, per server ----

// Every family the daemon exposes is known to the server, and the server counted as many
// samples in its last scrape as the daemon sends. Families come and go with mounts, so both
// sides are read again until they agree or time is up.
void ExpectEveryFamilyAndSample(const test::Daemon& d, const PrometheusServer& server) {
  std::set<std::string> missing;
  size_t daemon_samples = 0;
  double server_samples = -1;
  const bool agree = test::WaitUntil(8s, [&] {
    const auto scrape = ScrapeDaemon(d);
    const auto names = server.MetricNames();
    const auto scraped = server.One("scrape_samples_scraped{job=\"tessellor\"}");
    if (!scrape || !names || !scraped) return false;
    missing.clear();
    for (const std::string& f : FamilyNames(scrape->text)) {
      if (!names->count(f)) missing.insert(f);
    }
    daemon_samples = scrape->samples.size();
    server_samples = scraped->points.back().second;
    if (missing.empty() && server_samples == static_cast<double>(daemon_samples)) return true;
    std::this_thread::sleep_for(300ms);
    return false;
  });
  std::string list;
  for (const std::string& f : missing) list += "\n  " + f;
  EXPECT_TRUE(agree) << "families unknown to the server:" << list << "\nsamples: the daemon sends "
                     << daemon_samples << ", the server's last scrape had " << server_samples;
}

// A disk counter as the server holds it from a scrape that began after one answer of the
// daemon and ended before another: it lies between the two.
void ExpectDiskCounter(const test::Daemon& d, const PrometheusServer& server) {
  const auto before = ScrapeDaemon(d);
  ASSERT_TRUE(before);
  const TextSample* s0 = FindSample(before->samples, "node_disk_reads_completed_total");
  ASSERT_NE(s0, nullptr) << "the daemon exposes no disk on this host:\n" << before->text;
  const std::string selector = Selector(*s0);
  SCOPED_TRACE(selector);
  const int64_t after_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(before->done.time_since_epoch())
          .count();
  std::optional<std::pair<int64_t, double>> held;
  // A range selector gives the samples with the times of their scrapes.
  ASSERT_TRUE(test::WaitUntil(8s, [&] {
    const auto series = server.One(selector + "[30s]");
    if (series && series->points.back().first > after_ms) {
      held = series->points.back();
      return true;
    }
    std::this_thread::sleep_for(200ms);
    return false;
  })) << "no sample newer than the daemon's answer reached the server";
  const auto after = ScrapeDaemon(d);
  ASSERT_TRUE(after);
  const TextSample* s1 = FindSample(after->samples, s0->name, s0->labels);
  ASSERT_NE(s1, nullptr);
  EXPECT_LE(s0->value, held->second);
  EXPECT_LE(held->second, s1->value);
}

// The size of "/" (or, where the daemon leaves "/" out, of its first filesystem) is statfs's,
// at the daemon and at the server alike.
void ExpectFilesystemSize(const test::Daemon& d, const PrometheusServer& server) {
  const auto scrape = ScrapeDaemon(d);
  ASSERT_TRUE(scrape);
  const TextSample* s =
      FindSample(scrape->samples, "node_filesystem_size_bytes", {{"mountpoint", "/"}});
  if (s == nullptr) s = FindSample(scrape->samples, "node_filesystem_size_bytes");
  ASSERT_NE(s, nullptr) << "the daemon exposes no filesystem:\n" << scrape->text;
  SCOPED_TRACE(Selector(*s));
  struct statfs st {};
  ASSERT_EQ(::statfs(s->labels.at("mountpoint").c_str(), &st), 0);
  EXPECT_EQ(s->value, static_cast<double>(st.f_blocks) * static_cast<double>(st.f_bsize));
  const auto held = server.One(Selector(*s));
  ASSERT_TRUE(held) << "the server holds no single series for it";
  EXPECT_EQ(held->points.back().second, s->value);
  EXPECT_EQ(held->labels.at("job"), "tessellor");
}

// What the relay saw: only scrapes of /metrics, each answered with 200 in the format the
// server asked for.
void ExpectExchanges(const test::RecordingProxy& proxy, bool protobuf) {
  const std::vector<test::Exchange> seen = proxy.exchanges();
  ASSERT_FALSE(seen.empty()) << "no exchange passed the relay";
  for (const test::Exchange& e : seen) {
    EXPECT_EQ(e.target, "/metrics");
    EXPECT_EQ(e.status, 200);
    if (protobuf) {
      EXPECT_EQ(e.accept.rfind("application/vnd.google.protobuf;"
                               "proto=io.prometheus.client.MetricFamily;encoding=delimited",
                               0),
                0u)
          << e.accept;
      EXPECT_EQ(e.content_type, kProtoType);
    } else {
      EXPECT_EQ(e.accept.find("application/vnd.google.protobuf"), std::string::npos) << e.accept;
      EXPECT_NE(e.accept.find("text/plain;version=0.0.4"), std::string::npos) << e.accept;
      EXPECT_EQ(e.content_type, kTextType);
    }
  }
}

TEST(PrometheusTest, TheServerScrapesTheDaemonInTextAndInProtobuf) {
  if (::access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << kPrometheus << " is not installed (Debian package prometheus)";
  }
  test::Daemon d;
  ASSERT_TRUE(d.WaitHealthy()) << d.process().Stderr();

  struct Run {
    const char* name;
    bool protobuf;
    std::unique_ptr<test::RecordingProxy> proxy;
    std::unique_ptr<PrometheusServer> server;
  };
  Run runs[] = {{"text", false, nullptr, nullptr}, {"protobuf", true, nullptr, nullptr}};
  // Both servers run at once: each takes about 6 s to its first scrape, since the server
  // applies new targets at most every 5 s.
  for (Run& r : runs) {
    r.proxy = std::make_unique<test::RecordingProxy>(d.port());
    ASSERT_TRUE(r.proxy->ok());
    r.server = std::make_unique<PrometheusServer>(r.proxy->port(), r.protobuf);
  }
  // One deadline for both first scrapes; the later checks wait 8 s at most each, so that even
  // a failing run ends within a minute.
  const auto first_scrapes = std::chrono::steady_clock::now() + 25s;
  for (Run& r : runs) {
    SCOPED_TRACE(std::string(r.name) + " scrapes");
    const std::string instance = "127.0.0.1:" + std::to_string(r.proxy->port());
    std::optional<Series> up;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        first_scrapes - std::chrono::steady_clock::now());
    const bool scraped = test::WaitUntil(std::max(left, 0ms), [&] {
      if (r.server->exited()) return true;
      up = r.server->One("up{job=\"tessellor\"}");
      if (up && up->points.back().second == 1) return true;
      std::this_thread::sleep_for(200ms);
      return false;
    });
    ASSERT_TRUE(scraped && up) << "the server did not report the target up\n"
                               << r.server->LogTail();
    EXPECT_EQ(up->labels["instance"], instance);
    EXPECT_EQ(up->points.back().second, 1);
  }
  for (Run& r : runs) {
    SCOPED_TRACE(std::string(r.name) + " scrapes");
    const bool failed_before = HasFailure();
    ExpectEveryFamilyAndSample(d, *r.server);
    ExpectDiskCounter(d, *r.server);
    ExpectFilesystemSize(d, *r.server);
    ExpectExchanges(*r.proxy, r.protobuf);
    if (HasFailure() && !failed_before) ADD_FAILURE() << "server log:\n" << r.server->LogTail();
  }
}

}  // namespace
