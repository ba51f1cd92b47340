#pragma once

// The kernel's mount table (/proc/<pid>/mountinfo): a pure parser of its text and a thin
// reader. A line holds mount ID, parent ID, major:minor, root, mount point, mount options,
// optional fields, a separator "-", filesystem type, mount source and super options. The
// kernel writes space, tab, newline and backslash inside fields as \040, \011, \012 and
// \134; the parser decodes exactly these four in the mount point and the mount source.

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace kstat {

// One accepted line. The views borrow the parsed text, or the decoded buffer for a mount
// point or source that held an escape.
struct MountInfo {
  std::string_view device;       // mount source: the second field after "-", decoded
  std::string_view mount_point;  // field 5, decoded
  std::string_view fs_type;      // the first field after "-"
  std::string_view options;      // field 6, the per-mount options
  std::string_view major;        // field 3 up to its first ":" (all of it without a ":")
  std::string_view minor;        // field 3 after its first ":" (empty without a ":")
};

// Parses mountinfo text into out (cleared first), in file order. Lines split at runs of
// white space; a line with fewer than 10 fields, without a field "-", or with fewer than
// three fields after the first "-" is skipped. A line over kMaxLineBytes fails the whole
// parse and leaves out empty. decoded (cleared first, capacity kept) holds the decoded
// fields; the entries borrow text and decoded, so neither may change while they are used.
utils::Status ParseMountInfo(std::string_view text, std::vector<MountInfo>& out,
                             std::string& decoded);

// A mount table read from a file, with the buffers its entries borrow. Reuse one across
// reads to keep the buffers' capacity.
struct MountTable {
  std::string text;
  std::string decoded;
  std::vector<MountInfo> entries;
};

// Reads the mountinfo file at path (a failed open keeps its errno, so IsNotExist tells a
// missing file) and parses it into table.entries.
utils::Status ReadMountInfo(const std::string& path, MountTable& table);

}  // namespace kstat
