// Micro benchmarks of the metrics layer (src/prom) on the synthetic host of
// synthetic_host.h: 20,000 samples in 400 families.
//
// Every benchmark reports items = samples and bytes = the exposition it handles (see
// README.md), so Google Benchmark prints items/s and bytes/s; out_bytes is the size of what
// one iteration produces.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"
#include "prom/compress.h"
#include "prom/encode.h"
#include "prom/handler.h"
#include "prom/negotiate.h"
#include "prom/registry.h"
#include "prom/snapshot.h"
#include "synthetic_host.h"

namespace {

[[noreturn]] void Fail(std::string_view what) {
  std::fprintf(stderr, "bench_prom: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// What every benchmark starts from, built and checked once.
struct Host {
  std::shared_ptr<prom::Registry> registry;
  prom::Snapshot snapshot;  // one gather of the registry
  std::string text;         // its text exposition
  std::string proto;        // its delimited protobuf exposition
};

const Host& TheHost() {
  static const Host* host = [] {
    auto* h = new Host;
    h->registry = bench::NewSyntheticRegistry();
    if (const utils::Status s = h->registry->Gather(h->snapshot); !s.ok()) {
      Fail(s.error().message());
    }
    if (h->snapshot.sample_count() != bench::kSamples ||
        h->snapshot.families().size() != bench::kFamilies) {
      Fail("the synthetic host does not have the expected families and samples");
    }
    prom::EncodeText(h->snapshot, h->text);
    prom::EncodeProtoDelimited(h->snapshot, h->proto);
    size_t lines = 0;
    for (const char c : h->text) lines += c == '\n';
    if (lines != bench::kSamples + 2 * bench::kFamilies) Fail("unexpected text exposition");
    return h;
  }();
  return *host;
}

// Items are samples; bytes are `bytes` per iteration.
void Report(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bench::kSamples));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// Also the size of what one iteration produces.
void Report(benchmark::State& state, size_t bytes, size_t out_bytes) {
  Report(state, bytes);
  state.counters["out_bytes"] = benchmark::Counter(static_cast<double>(out_bytes));
}

// Every benchmark runs its body once before timing, so that reused buffers have reached the
// size of a scrape and what is measured is the steady state of a long-running daemon.

// A full scrape's worth of work without HTTP: gather, then the text format into a buffer
// that keeps its memory from one scrape to the next.
void BM_GatherTextEncode(benchmark::State& state) {
  const Host& host = TheHost();
  prom::Snapshot snap;
  std::string body;
  if (!host.registry->Gather(snap).ok()) Fail("gather failed");
  prom::EncodeText(snap, body);
  for (auto _ : state) {
    if (!host.registry->Gather(snap).ok()) {
      state.SkipWithError("gather failed");
      break;
    }
    body.clear();
    prom::EncodeText(snap, body);
    benchmark::DoNotOptimize(body.data());
    benchmark::ClobberMemory();
  }
  Report(state, host.text.size(), body.size());
}

// The gather alone: collectors send into the snapshot, which copies, checks and orders.
void BM_Gather(benchmark::State& state) {
  const Host& host = TheHost();
  prom::Snapshot snap;
  if (!host.registry->Gather(snap).ok()) Fail("gather failed");
  for (auto _ : state) {
    if (!host.registry->Gather(snap).ok()) {
      state.SkipWithError("gather failed");
      break;
    }
    benchmark::DoNotOptimize(&snap);
    benchmark::ClobberMemory();
  }
  Report(state, host.text.size());
}

// The text format from a gathered snapshot into a reused buffer.
void BM_EncodeText(benchmark::State& state) {
  const Host& host = TheHost();
  std::string body;
  prom::EncodeText(host.snapshot, body);
  for (auto _ : state) {
    body.clear();
    prom::EncodeText(host.snapshot, body);
    benchmark::DoNotOptimize(body.data());
    benchmark::ClobberMemory();
  }
  Report(state, body.size(), body.size());
}

// The delimited protobuf format from a gathered snapshot into a reused buffer.
void BM_EncodeProtoDelimited(benchmark::State& state) {
  const Host& host = TheHost();
  std::string body;
  prom::EncodeProtoDelimited(host.snapshot, body);
  for (auto _ : state) {
    body.clear();
    prom::EncodeProtoDelimited(host.snapshot, body);
    benchmark::DoNotOptimize(body.data());
    benchmark::ClobberMemory();
  }
  Report(state, body.size(), body.size());
}

// prom::Compress of the text exposition into a reused buffer.
void BM_Compress(benchmark::State& state, prom::Encoding encoding) {
  const Host& host = TheHost();
  std::string out;
  if (!prom::Compress(encoding, host.text, out).ok()) Fail("compression failed");
  for (auto _ : state) {
    if (!prom::Compress(encoding, host.text, out).ok()) {
      state.SkipWithError("compression failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state, host.text.size(), out.size());
}

void BM_Gzip(benchmark::State& state) { BM_Compress(state, prom::Encoding::kGzip); }
void BM_Zstd(benchmark::State& state) { BM_Compress(state, prom::Encoding::kZstd); }

// One GET /metrics through prom::MetricsHandler::ServeHTTP, with a fresh ResponseWriter per
// request as the server makes one: gather, negotiation, encoding, compression.
void BM_Handler(benchmark::State& state, const char* accept_encoding) {
  const Host& host = TheHost();
  prom::MetricsHandler handler(host.registry);
  http::Request req;
  req.method = "GET";
  req.target = "/metrics";
  req.path = "/metrics";
  if (*accept_encoding != '\0') req.header.Set("Accept-Encoding", accept_encoding);
  {
    http::ResponseWriter w;
    handler.ServeHTTP(w, req);
    if (w.status() != 200) Fail("the handler did not answer 200");
    if (w.Header().Get("Content-Encoding") != std::string_view(accept_encoding)) {
      Fail("the handler did not answer with the expected Content-Encoding");
    }
  }
  size_t out = 0;
  for (auto _ : state) {
    http::ResponseWriter w;
    handler.ServeHTTP(w, req);
    out = w.body().size();
    benchmark::DoNotOptimize(w.body().data());
    benchmark::ClobberMemory();
  }
  Report(state, host.text.size(), out);
}

BENCHMARK(BM_GatherTextEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gather)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeProtoDelimited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zstd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Handler, identity, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Handler, gzip, "gzip")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
