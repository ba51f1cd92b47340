#include "prom/compress.h"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace prom {
namespace {

utils::Status Gzip(std::string_view in, std::string& out) {
  thread_local std::unique_ptr<uint8_t[]> level_buf(new uint8_t[ISAL_DEF_LVL1_DEFAULT]);
  thread_local std::unique_ptr<isal_zstream> stream(new isal_zstream);
  isal_zstream& z = *stream;
  isal_deflate_init(&z);
  z.level = 1;
  z.level_buf = level_buf.get();
  z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  z.gzip_flag = IGZIP_GZIP;
  z.end_of_stream = 1;
  z.flush = NO_FLUSH;
  z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uint32_t>(in.size());
  // Exposition text compresses 10 to 20 times. Start from a sixteenth of the input, so that
  // the zero-filling of the buffer touches little more than the result, and double as needed;
  // stored blocks bound the output at the input plus five bytes per 64 KiB block, header and
  // trailer.
  const size_t bound = in.size() + in.size() / 8192 + 256;
  out.resize(std::min(in.size() / 16 + 1024, bound));
  size_t written = 0;
  while (true) {
    z.next_out = reinterpret_cast<uint8_t*>(out.data() + written);
    z.avail_out = static_cast<uint32_t>(out.size() - written);
    const int rc = isal_deflate(&z);
    if (rc != COMP_OK) return utils::Error(fmt::format("gzip: compression failed ({})", rc));
    written = out.size() - z.avail_out;
    if (z.internal_state.state == ZSTATE_END) break;
    if (out.size() >= bound) return utils::Error("gzip: compressed body larger than its bound");
    out.resize(std::min(out.size() * 2, bound));
  }
  out.resize(written);
  return utils::Ok();
}

struct ZstdDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

utils::Status Zstd(std::string_view in, std::string& out) {
  thread_local std::unique_ptr<ZSTD_CCtx, ZstdDeleter> ctx(ZSTD_createCCtx());
  if (!ctx) return utils::Error("zstd: cannot create a compression context");
  // As for gzip: a sixteenth of the input first, the bound only for a body that needs it.
  out.resize(in.size() / 16 + 1024);
  size_t n = ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), in.data(), in.size(), 1);
  if (ZSTD_isError(n) && ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) {
    out.resize(ZSTD_compressBound(in.size()));
    n = ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), in.data(), in.size(), 1);
  }
  if (ZSTD_isError(n)) return utils::Error(fmt::format("zstd: {}", ZSTD_getErrorName(n)));
  out.resize(n);
  return utils::Ok();
}

}  // namespace

utils::Status Compress(Encoding e, std::string_view in, std::string& out) {
  if (in.size() > UINT32_MAX / 2) return utils::Error("compress: body too large");
  switch (e) {
    case Encoding::kGzip: return Gzip(in, out);
    case Encoding::kZstd: return Zstd(in, out);
    case Encoding::kIdentity: break;
  }
  out.assign(in);
  return utils::Ok();
}

}  // namespace prom
