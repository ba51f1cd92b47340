/*
 * Parses XFS stats files line by line into fixed arrays indexed by XfsStat, and gathers them from
 * every filesystem under <sys>/fs/xfs. ParseXfsStats walks the lines through ForEachLine.
 * ParseLine looks each keyword up in kLines, which sets how many values the line must carry,
 * parses every value and stores them in that keyword's row. XfsReader::Stats finds the files,
 * reads each into a per-thread buffer, parses it and names it after its directory.
 */
#include "kstat/xfs.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "kstat/read.h"
#include "kstat/text.h"

namespace kstat {
namespace {

// The rules for one known line: its keyword, and the fewest and most values it may carry.
struct LineKind {
  std::string_view keyword;
  std::string_view kind;  // names the statistics in errors
  // min_values equals max_values for every entry except vnodes (7 or 8) and qm (8 or 9).
  uint8_t min_values;
  uint8_t max_values;
};

// Indexed by XfsStat.
constexpr std::array<LineKind, kXfsStatCount> kLines = {{
    {"extent_alloc", "extent allocation", 4, 4},
    {"abt", "allocation B-tree", 4, 4},
    {"blk_map", "block mapping", 7, 7},
    {"bmbt", "block map B-tree", 4, 4},
    {"dir", "directory operation", 4, 4},
    {"trans", "transaction", 3, 3},
    {"ig", "inode operation", 7, 7},
    {"log", "log operation", 5, 5},
    {"push_ail", "tail-pushing", 10, 10},
    {"xstrat", "xstrat", 2, 2},
    {"rw", "read/write", 2, 2},
    {"attr", "attribute operation", 4, 4},
    {"icluster", "inode clustering", 3, 3},
    {"vnodes", "vnode", 7, 8},
    {"buf", "buffer", 9, 9},
    {"xpc", "extended precision", 3, 3},
    {"qm", "quota manager", 8, 9},
    {"debug", "debug", 1, 1},
    {"abtb2", "allocation B-tree by block", 15, 15},
    {"abtc2", "allocation B-tree by count", 15, 15},
    {"bmbt2", "block map B-tree v2", 15, 15},
    {"ibt2", "inode B-tree v2", 15, 15},
}};

// A linear search of the 22 keywords. The position found is the XfsStat index, and -1 marks an
// unknown keyword.
int FindLine(std::string_view keyword) {
  for (size_t i = 0; i < kLines.size(); ++i) {
    if (kLines[i].keyword == keyword) return static_cast<int>(i);
  }
  return -1;
}

utils::Status ParseLine(std::string_view line, XfsStats& out) {
  std::string_view rest = TrimSpace(line);
  size_t end = 0;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  const std::string_view keyword = rest.substr(0, end);
  rest.remove_prefix(end);
  const int index = FindLine(keyword);
  // The kernel keeps the xpc counters and defer_relog in 64 bits (the others in 32). Reading
  // defer_relog, a line nothing exports, as 32 bits would drop every XFS sample of the host
  // once that counter passes 4294967295.
  const bool wide = index == static_cast<int>(XfsStat::kXpc) || keyword == "defer_relog";

  // Zero-filled, so a line with fewer values than the row holds leaves the rest 0.
  std::array<uint64_t, kXfsMaxValues> values{};
  size_t count = 0;
  while (true) {
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    end = 0;
    while (end < rest.size() && !IsSpace(rest[end])) ++end;
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    uint64_t v = 0;
    if (wide) {
      const utils::Result<uint64_t> r = ParseUint64(field);
      if (!r.ok()) return r.error();
      v = *r;
    } else {
      const utils::Result<uint32_t> r = ParseUint32(field);
      if (!r.ok()) return r.error();
      v = *r;
    }
    // Values past the 15 slots are still counted, so the error below reports the true count.
    if (count < values.size()) values[count] = v;
    ++count;
  }
  // A keyword alone on its line has fewer than two fields: skipped, like an empty line.
  if (count == 0 || index < 0) return utils::Ok();

  const LineKind& k = kLines[static_cast<size_t>(index)];
  // A vnodes line of 9 values fails with "got 9, want 7 or 8", and a trans line of 4 values fails
  // with "got 4, want 3".
  if (count < k.min_values || count > k.max_values) {
    if (k.min_values == k.max_values) {
      return utils::Error(fmt::format("invalid number of values for XFS {} stats: got {}, want {}",
                                      k.kind, count, k.min_values));
    }
    return utils::Error(
        fmt::format("invalid number of values for XFS {} stats: got {}, want {} or {}", k.kind,
                    count, k.min_values, k.max_values));
  }
  // The whole row is replaced, so a repeated keyword keeps only its last line, with zeros after
  // its last value.
  out.values[static_cast<size_t>(index)] = values;
  return utils::Ok();
}

}  // namespace

utils::Status ParseXfsStats(std::string_view text, XfsStats& out) {
  return ForEachLine(text, [&out](std::string_view line) { return ParseLine(line, out); });
}

utils::Result<XfsReader> XfsReader::Open(std::string proc_root, std::string sys_root) {
  // Empty roots fall back to the default mount points before both are checked. Either check
  // failing fails Open.
  if (proc_root.empty()) proc_root = "/proc";
  if (sys_root.empty()) sys_root = "/sys";
  if (utils::Status st = CheckRoot(proc_root); !st.ok()) return st.error();
  if (utils::Status st = CheckRoot(sys_root); !st.ok()) return st.error();
  return XfsReader(std::move(proc_root), std::move(sys_root));
}

utils::Result<std::vector<XfsStats>> XfsReader::Stats() const {
  static constexpr std::string_view kSuffix = "/stats/stats";
  const std::string dir_path = sys_root_ + "/fs/xfs";

  // The glob <sys>/fs/xfs/*/stats/stats: every entry of fs/xfs (dot names too, but not "."
  // and "..", which would name fs/xfs itself and its parent) under which stats/stats exists.
  // Like a glob, a directory that cannot be listed matches nothing.
  std::vector<std::string> paths;
  {
    std::vector<DirEntry> entries;
    if (!ListDir(dir_path, entries).ok()) return std::vector<XfsStats>{};
    for (const DirEntry& e : entries) {
      const std::string_view name = e.name;
      std::string path;
      path.reserve(dir_path.size() + 1 + name.size() + kSuffix.size());
      path.append(dir_path).append("/").append(name).append(kSuffix);
      struct stat st {};
      // lstat does not follow a final symbolic link, so a stats/stats that is itself a dangling
      // link still counts as a match.
      if (::lstat(path.c_str(), &st) == 0) paths.push_back(std::move(path));
    }
  }
  std::sort(paths.begin(), paths.end());

  // Each thread has its own buffer, so concurrent Stats calls on one reader reuse their own memory
  // without sharing it.
  thread_local std::string buf;
  std::vector<XfsStats> out(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (utils::Status st = ReadFile(path, buf); !st.ok()) return st.error();
    if (utils::Status st = ParseXfsStats(buf, out[i]); !st.ok()) return st.error();
    // The device is the text between dir_path and the suffix. For /sys/fs/xfs/sda1/stats/stats,
    // dir_path is 11 bytes, so the name starts at 12 and takes 28-11-1-12 = 4 bytes, giving
    // "sda1".
    out[i].device =
        path.substr(dir_path.size() + 1, path.size() - dir_path.size() - 1 - kSuffix.size());
  }
  return out;
}

}  // namespace kstat
