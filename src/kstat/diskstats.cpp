/*
 * Turns /proc/diskstats text into records: ParseDiskStats feeds each line from ForEachLine to
 * ParseLine, which fills a record and says whether it has enough items to keep, and ReadDiskStats
 * loads the file into the caller's buffer first.
 */
#include "kstat/diskstats.h"

#include "kstat/read.h"
#include "kstat/text.h"

namespace kstat {
namespace {

// Parses one line into rec; keep tells whether it has enough items to be a record.
utils::Status ParseLine(std::string_view line, DiskStats& rec, bool& keep) {
  keep = false;
  const Fields<kDiskStatsMaxFields> f(line);
  const size_t n = f.size();
  if (n >= 1) {
    utils::Result<uint32_t> major = ParseUint32(f[0]);
    if (!major.ok()) return major.error();
    rec.major = *major;
  }
  if (n >= 2) {
    utils::Result<uint32_t> minor = ParseUint32(f[1]);
    if (!minor.ok()) return minor.error();
    rec.minor = *minor;
  }
  if (n >= 3) rec.device_name = f[2];
  for (size_t i = 3; i < n; ++i) {
    utils::Result<uint64_t> v = ParseUint64(f[i]);
    if (!v.ok()) return v.error();
    rec.stats[i - 3] = *v;
  }
  rec.field_count = static_cast<uint32_t>(n);
  // Short lines are parsed too, so a bad number in one still fails the parse; a line of 13 items
  // is dropped, and one of 14 is kept with 11 counters.
  keep = n >= kDiskStatsMinFields;
  return utils::Ok();
}

}  // namespace

utils::Status ParseDiskStats(std::string_view text, std::vector<DiskStats>& out) {
  out.clear();
  utils::Status st = ForEachLine(text, [&out](std::string_view line) {
    DiskStats rec;
    bool keep = false;
    if (utils::Status s = ParseLine(line, rec, keep); !s.ok()) return s;
    if (keep) out.push_back(rec);
    return utils::Ok();
  });
  // Callers never see the records from the lines before a bad one.
  if (!st.ok()) out.clear();
  return st;
}

utils::Status ReadDiskStats(const std::string& proc_root, std::string& buf,
                            std::vector<DiskStats>& out) {
  out.clear();
  if (utils::Status st = ReadFile(proc_root + "/diskstats", buf); !st.ok()) return st;
  return ParseDiskStats(buf, out);
}

}  // namespace kstat
