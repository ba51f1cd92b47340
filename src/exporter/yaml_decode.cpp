#include "exporter/yaml_decode.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "utils/duration.h"

namespace exporter {

const utils::ErrorCode kNoDocument{"EOF"};

namespace {

int Line(const YAML::Node& n) { return n.Mark().line + 1; }

bool Quoted(const YAML::Node& n) { return n.Tag() == "!"; }

std::optional<bool> ResolveBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return std::nullopt;
}

// A YAML 1.1 integer: optional sign, then 0x hex, 0o or leading-0 octal, or decimal; "_" may
// separate digits.
std::optional<int64_t> ResolveInt(std::string_view s) {
  std::string digits;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  for (const char c : s) {
    if (c != '_') digits.push_back(c);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0)) {
    return std::nullopt;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool LooksFloat(std::string_view s) {
  if (s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".NaN") return true;
  double d;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// The resolved tag of a node, for error messages: !!null, !!bool, !!int, !!float, !!str,
// !!map or !!seq.
std::string_view TagOf(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (n.IsNull()) return "!!null";
  if (Quoted(n) || n.Tag() == "tag:yaml.org,2002:str") return "!!str";
  const std::string& s = n.Scalar();
  if (ResolveBool(s)) return "!!bool";
  if (ResolveInt(s)) return "!!int";
  if (LooksFloat(s)) return "!!float";
  return "!!str";
}

// Collects type errors; each field setter records one and leaves its field as it was.
class Decoder {
 public:
  void Fail(const YAML::Node& n, std::string_view into) {
    std::string msg = fmt::format("line {}: cannot unmarshal {}", Line(n), TagOf(n));
    if (n.IsScalar()) fmt::format_to(std::back_inserter(msg), " `{}`", n.Scalar());
    fmt::format_to(std::back_inserter(msg), " into {}", into);
    errors_.push_back(std::move(msg));
  }

  void String(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) {
      out.clear();
    } else if (n.IsScalar()) {
      out = n.Scalar();
    } else {
      Fail(n, "string");
    }
  }

  template <typename Int>
  void Integer(const YAML::Node& n, Int& out) {
    if (n.IsNull()) {
      out = 0;
      return;
    }
    std::optional<int64_t> v;
    if (n.IsScalar() && !Quoted(n) && n.Tag() != "tag:yaml.org,2002:str")
      v = ResolveInt(n.Scalar());
    if (!v || *v < std::numeric_limits<Int>::min() || *v > std::numeric_limits<Int>::max()) {
      Fail(n, "int");
      return;
    }
    out = static_cast<Int>(*v);
  }

  void Bool(const YAML::Node& n, bool& out) {
    if (n.IsNull()) {
      out = false;
      return;
    }
    std::optional<bool> v;
    if (n.IsScalar() && !Quoted(n)) v = ResolveBool(n.Scalar());
    if (!v) {
      Fail(n, "bool");
      return;
    }
    out = *v;
  }

  // A duration text, or a plain integer of nanoseconds.
  void Duration(const YAML::Node& n, std::chrono::nanoseconds& out) {
    if (n.IsNull()) {
      out = std::chrono::nanoseconds(0);
      return;
    }
    if (!n.IsScalar()) {
      Fail(n, "duration");
      return;
    }
    if (!Quoted(n)) {
      if (auto i = ResolveInt(n.Scalar())) {
        out = std::chrono::nanoseconds(*i);
        return;
      }
    }
    auto d = utils::ParseDuration(n.Scalar());
    if (!d.ok()) {
      errors_.push_back(fmt::format("line {}: {}", Line(n), d.error().message()));
      return;
    }
    out = *d;
  }

  // Applies each known key of a mapping; unknown keys are ignored.
  void Mapping(const YAML::Node& n, std::string_view into,
               const std::function<void(const std::string& key, const YAML::Node&)>& field) {
    if (!n.IsMap()) {
      Fail(n, into);
      return;
    }
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      field(kv.first.Scalar(), kv.second);
    }
  }

  utils::Status status() const {
    if (errors_.empty()) return utils::Ok();
    std::string msg = "yaml: unmarshal errors:";
    for (const std::string& e : errors_) msg.append("\n  ").append(e);
    return utils::Error(std::move(msg));
  }

 private:
  std::vector<std::string> errors_;
};

// Nodes that aliases may add to a text, counted as if every alias were copied out. A
// configuration has a few dozen nodes; this bounds the walk over a text whose aliases nest
// aliases ("billion laughs").
constexpr uint64_t kMaxAliasedNodes = 100000;

// Checks a text before it is loaded, in one pass over the parser's events:
// - a mapping of the first document must not repeat a key;
// - an alias inside the node it names makes a cycle, which would make every walk of the tree
//   endless;
// - aliases of aliases can make a small text stand for an enormous tree;
// - the parser takes a stray "," after a top-level node for the start of another empty
//   document, again and again without reading on: a document that starts where the one before
//   started is a syntax error here.
// Parse errors are thrown, as by the loader. Tells whether the text has a document.
class DocumentCheck : public YAML::EventHandler {
 public:
  utils::Result<bool> Run(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    bool any = false;
    while (status_.ok() && parser.HandleNextDocument(*this)) any = true;
    if (!status_.ok()) return status_.error();
    return any;
  }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (mark.pos == last_start_ && status_.ok()) {
      status_ =
          utils::Error(fmt::format("yaml: line {}, column {}: did not find expected node content",
                                   mark.line + 1, mark.column + 1));
    }
    last_start_ = mark.pos;
    ++documents_;
    sizes_.clear();
    open_.clear();
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Enter(mark, nullptr);
    Leaf(anchor);
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    Enter(mark, &value);
    Leaf(anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Enter(mark, nullptr);
    if (!status_.ok()) return;
    for (const Open& o : open_) {
      if (o.anchor == anchor) {
        status_ =
            utils::Error(fmt::format("yaml: line {}: anchor value contains itself", mark.line + 1));
        return;
      }
    }
    const uint64_t size = anchor < sizes_.size() ? sizes_[anchor] : 1;
    aliased_ += size;
    if (aliased_ > kMaxAliasedNodes) {
      status_ = utils::Error(
          fmt::format("yaml: line {}: document contains excessive aliasing", mark.line + 1));
      return;
    }
    Add(size);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Enter(mark, nullptr);
    open_.push_back({anchor, 1, false, 0, {}});
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Enter(mark, nullptr);
    open_.push_back({anchor, 1, true, 0, {}});
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Open {
    YAML::anchor_t anchor;
    uint64_t size;  // nodes, counting aliases as copies
    bool map;
    uint64_t items;                                 // nodes started in it so far
    std::vector<std::pair<std::string, int>> keys;  // scalar keys of a map, with their lines
  };

  // A node starts. In a mapping of the first document, a scalar key must not repeat one
  // before it.
  void Enter(const YAML::Mark& mark, const std::string* scalar) {
    if (open_.empty() || !open_.back().map) return;
    Open& m = open_.back();
    const bool key = m.items++ % 2 == 0;
    if (!key || scalar == nullptr || documents_ != 1 || !status_.ok()) return;
    for (const auto& [k, line] : m.keys) {
      if (k == *scalar) {
        status_ =
            utils::Error(fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}",
                                     mark.line + 1, k, line));
        return;
      }
    }
    m.keys.emplace_back(*scalar, mark.line + 1);
  }

  void Leaf(YAML::anchor_t anchor) {
    Record(anchor, 1);
    Add(1);
  }
  void Close() {
    if (open_.empty()) return;
    const Open o = open_.back();
    open_.pop_back();
    Record(o.anchor, o.size);
    Add(o.size);
  }
  void Add(uint64_t size) {
    if (!open_.empty()) open_.back().size += size;
  }
  void Record(YAML::anchor_t anchor, uint64_t size) {
    if (anchor == YAML::NullAnchor) return;
    if (anchor >= sizes_.size()) sizes_.resize(anchor + 1, 1);
    sizes_[anchor] = size;
  }

  utils::Status status_ = utils::Ok();
  int last_start_ = -1;
  int documents_ = 0;
  std::vector<uint64_t> sizes_;  // by anchor id, within the current document
  std::vector<Open> open_;
  uint64_t aliased_ = 0;
};

// The first document of text, or none for a text without one, or the syntax error.
utils::Result<std::optional<YAML::Node>> FirstDocument(std::string_view text) {
  try {
    std::string owned(text);
    const utils::Result<bool> any = DocumentCheck().Run(owned);
    if (!any.ok()) return any.error();
    if (!*any) return std::optional<YAML::Node>();
    return std::optional<YAML::Node>(YAML::Load(owned));  // the first document
  } catch (const YAML::Exception& e) {
    return utils::Error(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return utils::Error(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace

utils::Status DecodeConfig(std::string_view text, Config& cfg) {
  auto doc = FirstDocument(text);
  if (!doc.ok()) return doc.error();
  if (!doc->has_value() || (*doc)->IsNull()) return utils::Ok();
  try {
    Decoder d;
    d.Mapping(**doc, "the configuration", [&](const std::string& key, const YAML::Node& v) {
      if (key == "log") {
        if (v.IsNull()) {
          cfg.Logging = logger::Config{};
          return;
        }
        d.Mapping(v, "the log settings", [&](const std::string& k, const YAML::Node& lv) {
          if (k == "level") d.String(lv, cfg.Logging.Level);
          if (k == "log_path") d.String(lv, cfg.Logging.LogPath);
          if (k == "max_size") d.String(lv, cfg.Logging.MaxSize);
          if (k == "max_age") d.Duration(lv, cfg.Logging.MaxAge);
        });
      } else if (key == "address") {
        d.String(v, cfg.Address);
      } else if (key == "port") {
        d.Integer(v, cfg.Port);
      } else if (key == "metricsPath") {
        d.String(v, cfg.MetricsPath);
      }
    });
    return d.status();
  } catch (const std::exception& e) {
    return utils::Error(fmt::format("yaml: {}", e.what()));
  }
}

utils::Status DecodeSettings(std::string_view text, config::Settings& settings) {
  auto doc = FirstDocument(text);
  if (!doc.ok()) return doc.error();
  if (!doc->has_value()) return utils::Error(kNoDocument);
  if ((*doc)->IsNull()) return utils::Ok();
  try {
    Decoder d;
    d.Mapping(**doc, "the exporter settings", [&](const std::string& key, const YAML::Node& v) {
      if (key == "scrape_uri") d.String(v, settings.ScrapeUri);
      if (key == "insecure") d.Bool(v, settings.Insecure);
    });
    return d.status();
  } catch (const std::exception& e) {
    return utils::Error(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace exporter
