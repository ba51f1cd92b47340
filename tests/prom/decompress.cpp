/*
 * Decodes gzip with zlib and zstd with libzstd, returning nothing unless the whole input is
 * exactly one complete stream, so compressor tests catch truncated or trailing bytes.
 */
#include "decompress.h"

#include <zlib.h>
#include <zstd.h>

namespace prom_test {

std::optional<std::string> Gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;  // gzip wrapper only
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  int rc;
  // Inflates in 64 KiB chunks, appending what each call wrote, until inflate stops returning Z_OK.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  // An error, a truncated stream, or bytes left after the stream end all give nothing.
  const bool complete = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!complete) return std::nullopt;
  return out;
}

std::optional<std::string> Unzstd(std::string_view in) {
  const unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
  // The frame header must state the content size, because that size allocates the output.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
  // Rejects input that has bytes past the first frame.
  if (ZSTD_findFrameCompressedSize(in.data(), in.size()) != in.size()) return std::nullopt;
  std::string out(size, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  // A decoded length other than the declared size also fails.
  if (ZSTD_isError(n) || n != size) return std::nullopt;
  return out;
}

std::optional<std::string> Decompress(prom::Encoding e, std::string_view in) {
  switch (e) {
    case prom::Encoding::kGzip: return Gunzip(in);
    case prom::Encoding::kZstd: return Unzstd(in);
    case prom::Encoding::kIdentity: break;
  }
  return std::string(in);
}

}  // namespace prom_test
