#include "kstat/btrfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "kstat/read.h"
#include "kstat/text.h"
#include "utils/quote.h"
#include "utils/unique_fd.h"

namespace kstat {
namespace {

constexpr auto kByName = [](const auto& a, const auto& b) { return a.name < b.name; };

// Reads the attributes of one filesystem directory. The path buffer grows and shrinks by
// components so a scrape builds no string per attribute.
class FsWalker {
 public:
  FsWalker(std::string& path, std::string& buf) : path_(path), buf_(buf) {}

  // The text of <path>/<rel> without white space at its ends; a missing file reads as "".
  // The view lives until the next read.
  utils::Status Text(std::string_view rel, std::string_view& out) {
    const size_t mark = Push(rel);
    utils::Status st = ReadAttribute(path_, buf_);
    path_.resize(mark);
    if (!st.ok()) {
      if (!st.error().IsNotExist()) return st;
      buf_.clear();
    }
    out = TrimSpace(buf_);
    return utils::Ok();
  }

  // The unsigned decimal number in <path>/<rel>; empty or non-numeric text reads as 0.
  utils::Status Number(std::string_view rel, uint64_t& out) {
    std::string_view text;
    if (utils::Status st = Text(rel, text); !st.ok()) return st;
    out = 0;
    if (!text.empty()) {
      if (const utils::Result<uint64_t> n = ParseUint64(text); n.ok()) out = *n;
    }
    return utils::Ok();
  }

  utils::Status List(std::string_view rel, std::vector<DirEntry>& out) {
    const size_t mark = Push(rel);
    utils::Status st = ListDir(path_, out);
    path_.resize(mark);
    return st;
  }
  utils::Status List(std::vector<DirEntry>& out) { return ListDir(path_, out); }

  // Appends "/<rel>" and returns the length to cut back to.
  size_t Push(std::string_view rel) {
    const size_t mark = path_.size();
    path_.push_back('/');
    path_.append(rel);
    return mark;
  }
  void Pop(size_t mark) { path_.resize(mark); }
  const std::string& path() const { return path_; }

 private:
  std::string& path_;
  std::string& buf_;
};

// commit_stats: a missing file leaves every value 0; an open failure is returned as it is and a
// read failure as "error scanning commit_stats file: <why>".
utils::Status ReadCommitStats(const std::string& path, std::string& buf, BtrfsCommitStats& out) {
  out = {};
  auto fd = OpenFile(path);
  if (!fd.ok()) return fd.error().IsNotExist() ? utils::Ok() : utils::Status(fd.error());
  const utils::Status read = ReadAll(fd->get(), path, buf);
  // The lines read before a failure are still parsed first, as a line scanner would hand
  // them over: their own error takes precedence.
  utils::Result<BtrfsCommitStats> parsed = ParseBtrfsCommitStats(buf);
  if (!parsed.ok()) return parsed.error();
  if (!read.ok()) return read.error().Wrap("error scanning commit_stats file");
  out = *parsed;
  return utils::Ok();
}

utils::Status ReadFilesystem(std::string& path, std::string& buf, std::string_view dir_name,
                             BtrfsStats& fs) {
  FsWalker w(path, buf);
  std::vector<DirEntry> entries;

  if (utils::Status st = w.List("devices", entries); !st.ok()) return st;
  const size_t device_count = entries.size();
  fs.devices.clear();
  fs.devices.reserve(device_count);
  {
    const size_t mark = w.Push("devices");
    for (DirEntry& e : entries) {
      const size_t dev_mark = w.Push(e.name);
      uint64_t sectors = 0;
      utils::Status st = w.Number("size", sectors);
      w.Pop(dev_mark);
      if (!st.ok()) return st;
      // sysfs block sizes count 512-byte sectors whatever the device's block size.
      fs.devices.push_back({std::move(e.name), sectors * 512});
    }
    w.Pop(mark);
  }
  std::sort(fs.devices.begin(), fs.devices.end(), kByName);

  std::string_view text;
  if (utils::Status st = w.Text("label", text); !st.ok()) return st;
  fs.label.assign(text);
  if (utils::Status st = w.Text("metadata_uuid", text); !st.ok()) return st;
  fs.uuid.assign(text.empty() ? dir_name : text);

  if (utils::Status st = w.Number("allocation/global_rsv_size", fs.global_rsv_size); !st.ok()) {
    return st;
  }

  for (size_t t = 0; t < kBtrfsBlockGroupTypes.size(); ++t) {
    BtrfsAllocation& alloc = fs.allocation[t];
    const size_t mark = w.Push("allocation");
    w.Push(kBtrfsBlockGroupTypes[t]);
    utils::Status st = w.Number("bytes_reserved", alloc.reserved_bytes);
    if (st.ok()) st = w.List(entries);
    alloc.profiles.clear();
    for (DirEntry& e : entries) {
      if (!st.ok()) break;
      if (!e.is_dir) continue;
      BtrfsProfile p;
      p.ratio = BtrfsRaidRatio(e.name, device_count);
      const size_t profile_mark = w.Push(e.name);
      st = w.Number("used_bytes", p.used_bytes);
      if (st.ok()) st = w.Number("total_bytes", p.total_bytes);
      w.Pop(profile_mark);
      p.name = std::move(e.name);
      alloc.profiles.push_back(std::move(p));
    }
    w.Pop(mark);
    if (!st.ok()) return st;
    std::sort(alloc.profiles.begin(), alloc.profiles.end(), kByName);
  }

  const size_t mark = w.Push("commit_stats");
  utils::Status st = ReadCommitStats(w.path(), buf, fs.commit_stats);
  w.Pop(mark);
  return st;
}

}  // namespace

utils::Result<BtrfsCommitStats> ParseBtrfsCommitStats(std::string_view text) {
  BtrfsCommitStats out;
  utils::Status st = ForEachLine(text, [&out](std::string_view line) -> utils::Status {
    const Fields<3> f(line);
    if (f.count != 2) return utils::Error("invalid commit_stats line " + utils::Quote(line));
    const utils::Result<uint64_t> v = ParseUint64(f[1]);
    if (!v.ok()) return v.error().Wrap("error parsing commit_stats line");
    if (f[0] == "commits") {
      out.commits = *v;
    } else if (f[0] == "last_commit_ms") {
      out.last_commit_ms = *v;
    } else if (f[0] == "max_commit_ms") {
      out.max_commit_ms = *v;
    } else if (f[0] == "total_commit_ms") {
      out.total_commit_ms = *v;
    }
    return utils::Ok();
  });
  if (!st.ok()) {
    if (st.error().Is(kLineTooLong)) return st.error().Wrap("error scanning commit_stats file");
    return st.error();
  }
  return out;
}

double BtrfsRaidRatio(std::string_view profile, size_t devices) {
  const double n = static_cast<double>(devices);
  if (profile == "single" || profile == "raid0") return 1;
  if (profile == "dup" || profile == "raid1" || profile == "raid10") return 2;
  if (profile == "raid5") return n / (n - 1);
  if (profile == "raid6") return n / (n - 2);
  return 0;
}

utils::Result<BtrfsReader> BtrfsReader::Open(std::string sys_root) {
  if (sys_root.empty()) sys_root = "/sys";
  if (utils::Status st = CheckRoot(sys_root); !st.ok()) return st.error();
  return BtrfsReader(std::move(sys_root));
}

utils::Result<std::vector<BtrfsStats>> BtrfsReader::Stats() const {
  // Reused by every scrape on this thread: reading allocates no buffer once warm.
  thread_local std::string path;
  thread_local std::string buf;
  path.assign(root_).append("/fs/btrfs");
  std::vector<DirEntry> entries;
  // Like a glob, an unreadable or missing fs/btrfs simply matches nothing.
  if (!ListDir(path, entries).ok()) return std::vector<BtrfsStats>{};
  std::erase_if(entries, [](const DirEntry& e) { return e.name.find('-') == std::string::npos; });
  std::sort(entries.begin(), entries.end(), kByName);

  std::vector<BtrfsStats> out(entries.size());
  const size_t base = path.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    path.resize(base);
    path.push_back('/');
    path.append(entries[i].name);
    if (utils::Status st = ReadFilesystem(path, buf, entries[i].name, out[i]); !st.ok()) {
      return st.error();
    }
  }
  return out;
}

}  // namespace kstat
