#include "kstat/blockdevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "kstat/read.h"
#include "kstat/text.h"
#include "utils/unique_fd.h"

namespace kstat {
namespace {

// A number attribute is far shorter than this; a text one (the scheduler list) is at most a
// page. Reading numbers with a small buffer keeps each read from touching a whole page.
constexpr size_t kMaxNumberBytes = 128;
constexpr size_t kMaxTextBytes = 4096;

using Q = BlockQueueStats;

// The members of the set in the order they are read; the first failure is the one reported.
constexpr std::array<std::pair<const char*, uint64_t Q::*>, 29> kUnsigned{{
    {"add_random", &Q::add_random},
    {"dax", &Q::dax},
    {"discard_granularity", &Q::discard_granularity},
    {"discard_max_hw_bytes", &Q::discard_max_hw_bytes},
    {"discard_max_bytes", &Q::discard_max_bytes},
    {"hw_sector_size", &Q::hw_sector_size},
    {"io_poll", &Q::io_poll},
    {"io_timeout", &Q::io_timeout},
    {"iostats", &Q::iostats},
    {"logical_block_size", &Q::logical_block_size},
    {"max_hw_sectors_kb", &Q::max_hw_sectors_kb},
    {"max_integrity_segments", &Q::max_integrity_segments},
    {"max_sectors_kb", &Q::max_sectors_kb},
    {"max_segments", &Q::max_segments},
    {"max_segment_size", &Q::max_segment_size},
    {"minimum_io_size", &Q::minimum_io_size},
    {"nomerges", &Q::nomerges},
    {"nr_requests", &Q::nr_requests},
    {"optimal_io_size", &Q::optimal_io_size},
    {"physical_block_size", &Q::physical_block_size},
    {"read_ahead_kb", &Q::read_ahead_kb},
    {"rotational", &Q::rotational},
    {"rq_affinity", &Q::rq_affinity},
    {"write_same_max_bytes", &Q::write_same_max_bytes},
    {"nr_zones", &Q::nr_zones},
    {"chunk_sectors", &Q::chunk_sectors},
    {"fua", &Q::fua},
    {"max_discard_segments", &Q::max_discard_segments},
    {"write_zeroes_max_bytes", &Q::write_zeroes_max_bytes},
}};
constexpr std::array<std::pair<const char*, int64_t Q::*>, 2> kSigned{{
    {"io_poll_delay", &Q::io_poll_delay},
    {"wbt_lat_usec", &Q::wbt_lat_usec},
}};
constexpr std::array<std::pair<const char*, std::string Q::*>, 3> kText{{
    {"write_cache", &Q::write_cache},
    {"zoned", &Q::zoned},
    {"scheduler", &Q::scheduler},
}};

// The queue directory of one device, opened once so that each attribute is a lookup of one
// name rather than a walk of the whole path (through the /sys/block symlink on a real
// host). The full path of an attribute is built only for an error message.
class QueueDir {
 public:
  QueueDir(std::string& path, const std::string& sys_root, std::string_view device) : path_(path) {
    path_.assign(sys_root);
    path_.append("/block/");
    path_.append(device);
    path_.append("/queue");
    dir_.Reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_.valid()) dir_errno_ = errno;
    path_.push_back('/');
    prefix_ = path_.size();
  }

  // The content of the attribute name, at most max bytes in one read, without surrounding
  // white space. A directory that did not open fails each attribute with its own error.
  utils::Result<std::string_view> Read(const char* name, std::string& buf, size_t max) {
    if (!dir_.valid()) return utils::Error::FromErrno(dir_errno_, "open", Path(name));
    const utils::UniqueFd fd(::openat(dir_.get(), name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return utils::Error::FromErrno(errno, "open", Path(name));
    buf.resize(max);
    ssize_t n;
    do {
      n = ::read(fd.get(), buf.data(), max);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return utils::Error::FromErrno(errno, "read", Path(name));
    buf.resize(static_cast<size_t>(n));
    return TrimSpace(buf);
  }

  template <typename T, typename Parse>
  utils::Status ReadNumber(const char* name, std::string& buf, Parse parse, T& out) {
    utils::Result<std::string_view> text = Read(name, buf, kMaxNumberBytes);
    if (!text.ok()) return text.error();
    utils::Result<T> v = parse(*text);
    if (!v.ok()) return v.error().Wrap(Path(name));
    out = *v;
    return utils::Ok();
  }

 private:
  const std::string& Path(std::string_view name) {
    path_.resize(prefix_);
    path_.append(name);
    return path_;
  }

  std::string& path_;
  size_t prefix_ = 0;
  utils::UniqueFd dir_;
  int dir_errno_ = 0;
};

// Scratch space of the calling thread: readers may run on several threads at once.
struct Scratch {
  std::string path;
  std::string buf;
  std::string name;
};

Scratch& ThreadScratch() {
  thread_local Scratch s;
  return s;
}

utils::Status ReadSet(const std::string& sys_root, std::string_view device, Q& out) {
  Scratch& s = ThreadScratch();
  QueueDir dir(s.path, sys_root, device);
  for (const auto& [name, member] : kUnsigned) {
    if (utils::Status st = dir.ReadNumber(name, s.buf, ParseUint64, out.*member); !st.ok()) {
      return st;
    }
  }
  for (const auto& [name, member] : kSigned) {
    if (utils::Status st = dir.ReadNumber(name, s.buf, ParseInt64, out.*member); !st.ok()) {
      return st;
    }
  }
  for (const auto& [name, member] : kText) {
    utils::Result<std::string_view> text = dir.Read(name, s.buf, kMaxTextBytes);
    if (!text.ok()) return text.error();
    (out.*member).assign(*text);
  }
  // Only kernels built with low-limit throttling have it; its absence is no failure.
  if (!dir.ReadNumber("throttle_sample_time", s.buf, ParseUint64, out.throttle_sample_time).ok()) {
    out.throttle_sample_time = 0;
  }
  return utils::Ok();
}

}  // namespace

void BlockQueueStats::Clear() {
  for (const auto& m : kUnsigned) this->*m.second = 0;
  for (const auto& m : kSigned) this->*m.second = 0;
  for (const auto& m : kText) (this->*m.second).clear();
  throttle_sample_time = 0;
}

utils::Status ReadBlockQueueStats(const std::string& sys_root, std::string_view device,
                                  BlockQueueStats& out) {
  utils::Status st = ReadSet(sys_root, device, out);
  // All or nothing: a set read in part is not handed out.
  if (!st.ok()) out.Clear();
  return st;
}

utils::Result<uint64_t> ReadBlockQueueUint64(const std::string& sys_root, std::string_view device,
                                             std::string_view attribute) {
  Scratch& s = ThreadScratch();
  s.name.assign(attribute);  // null-terminated for openat
  QueueDir dir(s.path, sys_root, device);
  uint64_t v = 0;
  if (utils::Status st = dir.ReadNumber(s.name.c_str(), s.buf, ParseUint64, v); !st.ok()) {
    return st.error();
  }
  return v;
}

utils::Result<BlockDeviceFS> BlockDeviceFS::Open(std::string proc_root, std::string sys_root) {
  if (utils::Status st = CheckRoot(proc_root); !st.ok()) return st.error();
  if (utils::Status st = CheckRoot(sys_root); !st.ok()) return st.error();
  return BlockDeviceFS(std::move(proc_root), std::move(sys_root));
}

}  // namespace kstat
