/*
 * Parses /proc/<pid>/mountstats text into mounts with optional NFS statistics. ForEachLine hands
 * each line to a MountStatsParser, a small state machine: a "device" line adds a mount, its
 * statistics version opens a block of keyed lines, "per-op" switches to operation lines, and a
 * blank line goes back to looking for devices. Operations and transports of all mounts share two
 * lists, and each mount records where its entries start. Finish turns those starts into spans only
 * after the whole text is parsed, because the lists reallocate while they grow.
 */
#include "kstat/mountstats.h"

#include <fmt/format.h>

#include <limits>

#include "kstat/read.h"
#include "kstat/text.h"

namespace kstat {
namespace {

// Removes and returns the next white-space separated field of rest; empty when none is left.
std::string_view NextField(std::string_view& rest) {
  // Leading white space is skipped and rest keeps what follows the field, so repeated calls walk
  // the fields in order; a rest of only white space yields an empty field.
  size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) ++i;
  size_t end = i;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  const std::string_view field = rest.substr(i, end - i);
  rest.remove_prefix(end);
  return field;
}

size_t CountFields(std::string_view s) { return SplitFields(s, {}); }

// Seconds with an optional decimal fraction, as a duration of whole nanoseconds (digits past
// the ninth decimal are dropped). Durations past the range of int64 nanoseconds are refused.
utils::Result<std::chrono::nanoseconds> ParseSeconds(std::string_view s) {
  const auto invalid = [s] { return utils::Error(fmt::format("invalid age {:?}", s)); };
  // Accepts "12", "12.5", ".5" and "5."; "." and any sign or second dot are refused. For "12.5",
  // sec is 12 and nsec 500,000,000, giving 12,500,000,000 ns.
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return invalid();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t sec = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return invalid();
    // Refuses the digit before sec * 10 + digit could pass the int64 maximum.
    if (sec > (kMax - (c - '0')) / 10) return invalid();
    sec = sec * 10 + (c - '0');
  }
  int64_t nsec = 0;
  // The first decimal is worth 10^8 ns; after nine digits scale reaches 0, so later digits are
  // still checked but add nothing.
  int64_t scale = 100'000'000;
  for (const char c : frac) {
    if (c < '0' || c > '9') return invalid();
    nsec += (c - '0') * scale;
    scale /= 10;
  }
  if (sec > (kMax - nsec) / 1'000'000'000) return invalid();
  return std::chrono::nanoseconds(sec * 1'000'000'000 + nsec);
}

// The common case of an unsigned decimal 64-bit value, without the Result that ParseUint64
// builds: the values make up most of the file. False sends the value to ParseUint64.
bool ParseValue(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (const char c : s) {
    // A character below '0' wraps to a large unsigned value, so the single test d > 9 rejects
    // every non-digit.
    const unsigned d = static_cast<unsigned char>(c) - '0';
    // On a non-digit or overflow v holds no usable value; ParseValues then takes ParseUint64's
    // result or returns its error.
    if (d > 9 || __builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, d, &v)) {
      return false;
    }
  }
  return true;
}

// Parses the values of rest into out (up to out.size() of them; the others are still checked)
// and returns their count, or the first bad value's error.
utils::Result<size_t> ParseValues(std::string_view rest, std::span<uint64_t> out) {
  size_t n = 0;
  // n counts every field, including those past out.size(), so callers can compare it with the
  // count they want.
  for (std::string_view f = NextField(rest); !f.empty(); f = NextField(rest), ++n) {
    uint64_t v;
    if (!ParseValue(f, v)) {
      const utils::Result<uint64_t> r = ParseUint64(f);
      if (!r.ok()) return r.error();
      v = *r;
    }
    if (n < out.size()) out[n] = v;
  }
  return n;
}

// The values an "xprt:" line of protocol must have for a statistics version: exactly min when
// max equals min, at least min when max is unbounded. False for an unknown pairing.
bool TransportValueCount(std::string_view version, std::string_view protocol, size_t& min,
                         size_t& max) {
  constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  // For example version "1.1" with "tcp" needs exactly 13 values and with "rdma" 20 or more; a
  // version other than "1.0" or "1.1" is unknown for every protocol.
  if (version == "1.0") {
    if (protocol == "tcp")
      min = max = 10;
    else if (protocol == "udp")
      min = max = 7;
    else
      return false;
    return true;
  }
  if (version == "1.1") {
    if (protocol == "tcp")
      min = max = 13;
    else if (protocol == "udp")
      min = max = 10;
    else if (protocol == "rdma")
      min = 20, max = kUnbounded;
    else
      return false;
    return true;
  }
  return false;
}

// Maps the values of an "xprt:" line (v[0] is value 1) to the counters of its protocol.
void MapTransport(std::string_view protocol, const std::array<uint64_t, 31>& v,
                  NFSTransportStats& t) {
  t.protocol = protocol;
  t.port = v[0];
  t.bind = v[1];
  // A "1.0" udp line has only 7 values, so the last three counters read the zeros TransportLine
  // left in v.
  if (protocol == "udp") {
    t.sends = v[2];
    t.receives = v[3];
    t.bad_transaction_ids = v[4];
    t.cumulative_active_requests = v[5];
    t.cumulative_backlog = v[6];
    t.maximum_rpc_slots_used = v[7];
    t.cumulative_sending_queue = v[8];
    t.cumulative_pending_queue = v[9];
    return;
  }
  // tcp and rdma share values 3 to 10; tcp has three more, while rdma's values 11 to 31 go to rdma
  // and its slot and queue counters stay 0.
  t.connect = v[2];
  t.connect_idle_time = v[3];
  t.idle_time_seconds = v[4];
  t.sends = v[5];
  t.receives = v[6];
  t.bad_transaction_ids = v[7];
  t.cumulative_active_requests = v[8];
  t.cumulative_backlog = v[9];
  if (protocol == "rdma") {
    for (size_t i = 0; i < kRDMACounters; ++i) t.rdma[i] = v[10 + i];
    return;
  }
  t.maximum_rpc_slots_used = v[10];
  t.cumulative_sending_queue = v[11];
  t.cumulative_pending_queue = v[12];
}

}  // namespace

std::string_view NFSStats::Option(std::string_view name) const {
  // Every item is visited so the last match wins: for "vers=4.1,rw,vers=4.2", Option("vers") is
  // "4.2"; a later bare "vers" would reset it to empty.
  std::string_view found;
  std::string_view rest = opts;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.find('=', eq + 1) == std::string_view::npos) {
      if (item.substr(0, eq) == name) found = item.substr(eq + 1);
    } else if (item == name) {
      found = {};
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return found;
}

void MountStats::Clear() {
  mounts_.clear();
  ranges_.clear();
  operations_.clear();
  transports_.clear();
}

// A line-at-a-time reader of the format, writing into a MountStats.
class MountStatsParser {
 public:
  explicit MountStatsParser(MountStats& out) : out_(out) {}

  utils::Status Line(std::string_view line) {
    // Counted first so Fail reports 1-based line numbers, blank and ignored lines included.
    ++line_no_;
    std::string_view rest = line;
    const std::string_view first = NextField(rest);
    switch (state_) {
      case State::kOutside:
        if (first == "device") return MountLine(line);
        return utils::Ok();
      case State::kBlock: return BlockLine(first, rest);
      case State::kOperations:
        if (first.empty()) {
          state_ = State::kOutside;
          return utils::Ok();
        }
        return OperationLine(first, rest);
    }
    return utils::Ok();
  }

  // Gives every mount the spans of its operations and transports, now that the lists no
  // longer grow.
  void Finish() {
    const size_t n = out_.mounts_.size();
    for (size_t i = 0; i < n; ++i) {
      Mount& m = out_.mounts_[i];
      if (!m.has_stats) continue;
      const MountStats::Ranges& r = out_.ranges_[i];
      // Mount i's entries end where mount i + 1 began, with or without statistics, since every
      // device line records the list sizes; the last mount's end at the lists' ends.
      const size_t op_end = i + 1 < n ? out_.ranges_[i + 1].operations : out_.operations_.size();
      const size_t tr_end = i + 1 < n ? out_.ranges_[i + 1].transports : out_.transports_.size();
      m.stats.operations = std::span(out_.operations_).subspan(r.operations, op_end - r.operations);
      m.stats.transports = std::span(out_.transports_).subspan(r.transports, tr_end - r.transports);
    }
  }

 private:
  enum class State { kOutside, kBlock, kOperations };

  utils::Error Fail(std::string_view what) const {
    return utils::Error(fmt::format("mountstats line {}: {}", line_no_, what));
  }
  utils::Error Fail(std::string_view what, const utils::Error& cause) const {
    return utils::Error(fmt::format("mountstats line {}: {}: {}", line_no_, what, cause));
  }

  utils::Status MountLine(std::string_view line) {
    const Fields<9> f(line);
    // Expects "device <source> mounted on <point> with fstype <type>" plus an optional ninth item,
    // the statistics version.
    if (f.count < 8 || f[2] != "mounted" || f[3] != "on" || f[5] != "with" || f[6] != "fstype") {
      return Fail(fmt::format("invalid device line {:?}", line));
    }
    Mount& m = out_.mounts_.emplace_back();
    // Pushed together with the mount to keep ranges_ parallel to mounts_; the starts are the
    // current list sizes, where this mount's entries will be appended.
    out_.ranges_.push_back({out_.operations_.size(), out_.transports_.size()});
    m.device = f[1];
    m.mount_point = f[4];
    m.type = f[7];
    if (f.count == 8) return utils::Ok();
    if (m.type != "nfs" && m.type != "nfs4") {
      return Fail(fmt::format("statistics version on a mount of type {:?}", m.type));
    }
    std::string_view version = f[8];
    // For "statvers=1.1" the version is "1.1"; a ninth item without the prefix is kept whole.
    if (version.starts_with("statvers=")) version.remove_prefix(9);
    m.has_stats = true;
    m.stats.stat_version = version;
    state_ = State::kBlock;
    return utils::Ok();
  }

  utils::Status BlockLine(std::string_view first, std::string_view rest) {
    if (first.empty()) {
      state_ = State::kOutside;
      return utils::Ok();
    }
    if (first == "per-op") {
      state_ = State::kOperations;
      return utils::Ok();
    }
    NFSStats& s = out_.mounts_.back().stats;
    // Keys other than age, opts, xprt, bytes and events are ignored without error.
    if (first == "age:") {
      const std::string_view value = NextField(rest);
      if (value.empty()) return Fail("\"age:\" without a value");
      const auto age = ParseSeconds(value);
      if (!age.ok()) return Fail("\"age:\"", age.error());
      s.age = *age;
    } else if (first == "opts:") {
      const std::string_view value = NextField(rest);
      if (value.empty()) return Fail("\"opts:\" without a value");
      s.opts = value;
    } else if (first == "xprt:") {
      return TransportLine(s, rest);
    } else if (first == "bytes:") {
      std::array<uint64_t, 8> v{};
      if (utils::Status st = ExactValues(first, rest, v); !st.ok()) return st;
      s.bytes = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    } else if (first == "events:") {
      return ExactValues(first, rest, s.events);
    }
    return utils::Ok();
  }

  // Exactly out.size() unsigned values.
  utils::Status ExactValues(std::string_view what, std::string_view rest, std::span<uint64_t> out) {
    const auto n = ParseValues(rest, out);
    if (!n.ok()) return Fail(fmt::format("{:?}", what), n.error());
    // ParseValues counts values past the span, so too few and too many both fail; 28 events give
    // "has 28 values, want 27".
    if (*n != out.size()) {
      return Fail(fmt::format("{:?} has {} values, want {}", what, *n, out.size()));
    }
    return utils::Ok();
  }

  utils::Status TransportLine(NFSStats& s, std::string_view rest) {
    const std::string_view protocol = NextField(rest);
    // Counted before parsing to check the version's range; an rdma line may have more than 31
    // values, of which only the first 31 are kept.
    const size_t count = CountFields(rest);
    if (protocol.empty() || count == 0) return Fail("\"xprt:\" without protocol and values");
    size_t min = 0;
    size_t max = 0;
    if (!TransportValueCount(s.stat_version, protocol, min, max)) {
      return Fail(fmt::format("unsupported transport {:?} for statistics version {:?}", protocol,
                              s.stat_version));
    }
    if (count < min || count > max) {
      return Fail(fmt::format("\"xprt:\" {} has {} values for statistics version {:?}", protocol,
                              count, s.stat_version));
    }
    std::array<uint64_t, 31> v{};
    const auto n = ParseValues(rest, v);
    if (!n.ok()) return Fail("\"xprt:\"", n.error());
    // Appended only after all values parsed, so it follows this mount's start in transports_;
    // counters the protocol lacks stay at their default 0.
    MapTransport(protocol, v, out_.transports_.emplace_back());
    return utils::Ok();
  }

  utils::Status OperationLine(std::string_view name, std::string_view rest) {
    // Nine slots: eight values are required, a ninth fills errors, and further values are counted
    // but dropped.
    std::array<uint64_t, 9> v{};
    const auto n = ParseValues(rest, v);
    if (!n.ok()) return Fail(fmt::format("operation {:?}", name), n.error());
    if (*n < 8) return Fail(fmt::format("operation {:?} has {} values, want 8 or more", name, *n));
    // For "READ: 10 10 0 1280 40960 2 30 35" the name becomes "READ" and errors stays 0.
    if (name.ends_with(':')) name.remove_suffix(1);
    out_.operations_.push_back({name, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
    return utils::Ok();
  }

  MountStats& out_;
  State state_ = State::kOutside;
  size_t line_no_ = 0;
};

utils::Status ParseMountStats(std::string_view text, MountStats& out) {
  out.Clear();
  MountStatsParser parser(out);
  utils::Status st =
      ForEachLine(text, [&parser](std::string_view line) { return parser.Line(line); });
  // Clearing on failure leaves no mounts from the lines before the bad one, and Finish runs only
  // on success.
  if (!st.ok()) {
    out.Clear();
    return st;
  }
  parser.Finish();
  return utils::Ok();
}

utils::Status ReadMountStats(const Proc& proc, std::string& buf, MountStats& out) {
  out.Clear();
  const std::string path = fmt::format("{}/{}/mountstats", proc.root, proc.pid);
  // A failed read's error is returned as it is; only parse errors gain the file's path.
  if (utils::Status st = ReadFile(path, buf); !st.ok()) return st;
  if (utils::Status st = ParseMountStats(buf, out); !st.ok()) {
    return st.error().Wrap("parsing " + path);
  }
  return utils::Ok();
}

}  // namespace kstat
