#pragma once

// XFS statistics: the parser of one <sys>/fs/xfs/<device>/stats/stats file and the reader of
// every such file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace kstat {

// The statistics lines the parser knows, by keyword.
enum class XfsStat : uint8_t {
  kExtentAlloc,  // extent_alloc
  kAbt,          // abt
  kBlkMap,       // blk_map
  kBmbt,         // bmbt
  kDir,          // dir
  kTrans,        // trans
  kIg,           // ig
  kLog,          // log
  kPushAil,      // push_ail
  kXstrat,       // xstrat
  kRw,           // rw
  kAttr,         // attr
  kIcluster,     // icluster
  kVnodes,       // vnodes
  kBuf,          // buf
  kXpc,          // xpc, the one known line of 64-bit values
  kQm,           // qm
  kDebug,        // debug
  kAbtb2,        // abtb2
  kAbtc2,        // abtc2
  kBmbt2,        // bmbt2
  kIbt2,         // ibt2
};
inline constexpr size_t kXfsStatCount = 22;
// The most values a known line has.
inline constexpr size_t kXfsMaxValues = 15;

// The statistics of one XFS filesystem. A line absent from the file leaves its values 0; a
// line with fewer values than its maximum (vnodes with 7, qm with 8) leaves the rest 0.
struct XfsStats {
  std::string device;
  std::array<std::array<uint64_t, kXfsMaxValues>, kXfsStatCount> values{};

  // The value at position pos (counted from 1 after the keyword) of a line.
  uint64_t Get(XfsStat line, size_t pos) const {
    return values[static_cast<size_t>(line)][pos - 1];
  }
};

// Parses the text of a stats file into out's values (the device is left alone). Lines with
// fewer than two fields are skipped. Values are unsigned decimal 32-bit numbers (64-bit on
// the xpc and defer_relog lines), for unknown keywords too, whose values are then ignored;
// the first value that does not parse fails with the number parser's message. A known
// keyword with a wrong number of values fails with "invalid number of values for XFS <kind>
// stats: got N, want M". When a keyword appears twice, its last line counts.
utils::Status ParseXfsStats(std::string_view text, XfsStats& out);

// A reader rooted at a /proc and a /sys directory (only /sys is read). Immutable; Stats may
// run on several threads at once.
class XfsReader {
 public:
  // Empty roots mean "/proc" and "/sys". Fails with "could not read \"<root>\": <why>" or
  // "mount point \"<root>\" is not a directory".
  static utils::Result<XfsReader> Open(std::string proc_root, std::string sys_root);

  // The files matching <sys>/fs/xfs/*/stats/stats in lexical order of path, each named after
  // the directory two levels above it; none when nothing matches. A file that cannot be read
  // or parsed fails the whole reading: there is no partial result.
  utils::Result<std::vector<XfsStats>> Stats() const;

  const std::string& proc_root() const { return proc_root_; }
  const std::string& sys_root() const { return sys_root_; }

 private:
  XfsReader(std::string proc_root, std::string sys_root)
      : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)) {}
  std::string proc_root_;
  std::string sys_root_;
};

}  // namespace kstat
