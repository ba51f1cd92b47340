#include "prom/handler.h"

#include <atomic>
#include <deque>
#include <utility>

#include "prom/encode.h"
#include "prom/snapshot.h"

namespace prom {

// One gather and the bodies encoded from it.
struct MetricsHandler::Round {
  struct Body {
    Format format;
    Encoding requested;
    Encoding encoding;  // the one of data: identity when compression failed
    std::string data;
  };

  utils::Status status = utils::Ok();
  Snapshot snapshot;
  std::mutex mu;            // guards bodies and encoded
  std::deque<Body> bodies;  // a Body stays in place while others are added
  std::string encoded;      // the text a compressed body is made from, kept for its memory

  // The body for a format and a coding, encoded by the first request that asks for it.
  const Body& BodyFor(Format format, Encoding encoding) {
    std::lock_guard lock(mu);
    for (Body& b : bodies) {
      if (b.format == format && b.requested == encoding) return b;
    }
    // Shared by all rounds, so that a body is sized right at once instead of grown by copies.
    static std::atomic<size_t> last_plain_size{0};
    Body& b = bodies.emplace_back(Body{format, encoding, encoding, {}});
    if (encoding == Encoding::kIdentity) {
      const size_t last = last_plain_size.load(std::memory_order_relaxed);
      b.data.reserve(last + last / 8);
      Encode(format, snapshot, b.data);
      last_plain_size.store(b.data.size(), std::memory_order_relaxed);
      return b;
    }
    // Compressed from the plain body when a request of the round already asked for it.
    const std::string* plain = nullptr;
    for (const Body& other : bodies) {
      if (other.format == format && other.encoding == Encoding::kIdentity) plain = &other.data;
    }
    if (plain == nullptr) {
      encoded.clear();
      Encode(format, snapshot, encoded);
      plain = &encoded;
    }
    if (!Compress(encoding, *plain, b.data).ok()) {
      // Compression failing is a fault of ours, not of the request: send the body plain.
      b.encoding = Encoding::kIdentity;
      b.data.assign(*plain);
    }
    return b;
  }
};

void MetricsHandler::Recycle::operator()(Round* r) const {
  r->bodies.clear();
  r->encoded.clear();
  std::unique_ptr<Round> round(r);
  std::lock_guard lock(spare->mu);
  if (spare->round == nullptr) spare->round = std::move(round);
}

MetricsHandler::MetricsHandler(std::shared_ptr<const Registry> registry)
    : registry_(std::move(registry)), spare_(std::make_shared<Spare>()) {}

MetricsHandler::~MetricsHandler() = default;

MetricsHandler::Spare::~Spare() = default;

uint64_t MetricsHandler::gathers() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::shared_ptr<MetricsHandler::Round> MetricsHandler::Fresh() {
  // Rounds let go here may be freed: that happens after mu_ is released.
  std::shared_ptr<Round> replaced;
  std::shared_ptr<Round> released;
  std::unique_lock lock(mu_);
  // A running gather started before this request: the request needs the next one.
  const uint64_t need = started_ + 1;
  ++waiting_;
  while (finished_ < need) {
    if (running_) {
      done_.wait(lock);
      continue;
    }
    running_ = true;
    const uint64_t generation = ++started_;
    lock.unlock();
    std::unique_ptr<Round> round;
    {
      std::lock_guard spare_lock(spare_->mu);
      round = std::move(spare_->round);
    }
    if (round == nullptr) round = std::make_unique<Round>();
    round->status = registry_->Gather(round->snapshot);
    std::shared_ptr<Round> shared(round.release(), Recycle{spare_});
    lock.lock();
    replaced = std::exchange(latest_, std::move(shared));
    finished_ = generation;
    running_ = false;
    done_.notify_all();
  }
  std::shared_ptr<Round> round = latest_;
  // The last request to leave lets the round go once its requests are answered.
  if (--waiting_ == 0) released = std::move(latest_);
  return round;
}

void MetricsHandler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  const std::shared_ptr<Round> round = Fresh();
  if (!round->status.ok()) {
    http::Error(
        w,
        "An error has occurred while serving metrics:\n\n" + std::string(round->status.message()),
        500);
    return;
  }
  const Format format = NegotiateFormat(r.header.GetJoined("Accept"));
  const Encoding encoding = NegotiateEncoding(r.header.Values("Accept-Encoding"));
  const Round::Body& body = round->BodyFor(format, encoding);
  http::Headers& h = w.Header();
  h.Set("Content-Type", std::string(ContentType(format)));
  if (body.encoding != Encoding::kIdentity) {
    h.Set("Content-Encoding", std::string(EncodingName(body.encoding)));
  }
  // Every response of the round sends the same bytes; the round lives until the last is sent.
  w.ShareBody(std::shared_ptr<const std::string>(round, &body.data));
}

}  // namespace prom
