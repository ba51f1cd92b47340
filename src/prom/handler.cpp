#include "prom/handler.h"

#include <atomic>

#include "prom/compress.h"
#include "prom/encode.h"
#include "prom/negotiate.h"

namespace prom {

void MetricsHandler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  // Per-thread buffers: a worker that serves scrapes repeatedly reuses their memory.
  thread_local Snapshot snapshot;
  thread_local std::string encoded;
  // Shared by all workers, so that a new worker sizes its first body right at once instead of
  // growing it by copies.
  static std::atomic<size_t> last_plain_size{0};

  if (const utils::Status st = registry_->Gather(snapshot); !st.ok()) {
    http::Error(w, "An error has occurred while serving metrics:\n\n" + st.error().message(), 500);
    return;
  }
  const Format format = NegotiateFormat(r.header.GetJoined("Accept"));
  const Encoding encoding = NegotiateEncoding(r.header.Values("Accept-Encoding"));
  http::Headers& h = w.Header();
  h.Set("Content-Type", std::string(ContentType(format)));

  std::string& body = w.Body();
  if (encoding == Encoding::kIdentity) {
    const size_t last = last_plain_size.load(std::memory_order_relaxed);
    body.reserve(last + last / 8);
    Encode(format, snapshot, body);
    last_plain_size.store(body.size(), std::memory_order_relaxed);
    return;
  }
  encoded.clear();
  Encode(format, snapshot, encoded);
  if (const utils::Status st = Compress(encoding, encoded, body); !st.ok()) {
    // Compression failing is a fault of ours, not of the request: send the body plain.
    body.assign(encoded);
    return;
  }
  h.Set("Content-Encoding", std::string(EncodingName(encoding)));
}

}  // namespace prom
