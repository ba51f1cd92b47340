// The only translation unit that includes Boost.Beast (slow to compile).
#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/worker_pool.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace http {

const utils::ErrorCode kServerClosed{"http: Server closed"};
const utils::ErrorCode kDeadlineExceeded{"context deadline exceeded"};

namespace {

// Set on each request parser: a header block over 1 MiB ends in 431 and a body over 1 MiB in 413,
// both through OnReadError.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
constexpr uint64_t kMaxBodyBytes = 1 << 20;

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last ":", and a bracketed host must close right before it. "[::1]:8080" gives
// "::1" and "8080", ":8080" gives an empty host, and "a:b:80" fails with too many colons. The port
// text is checked by Listen.
utils::Result<HostPort> SplitHostPort(const std::string& addr) {
  const auto fail = [&](std::string_view why) {
    return utils::Error("listen tcp: address " + addr + ": " + std::string(why));
  };
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    const size_t end = addr.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail("too many colons in address");
    hp.host = addr.substr(1, end - 1);
  } else {
    hp.host = addr.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
    if (hp.host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' in address");
  }
  hp.port = addr.substr(colon + 1);
  return hp;
}

// The Date header value, recomputed at most once a second (I/O thread only).
const std::string& HttpDate() {
  static std::string cached;
  static std::time_t cached_sec = -1;
  const std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    cached.assign(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    cached_sec = now;
  }
  return cached;
}

bool IsResourceExhaustion(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

class Connection;

struct Server::Impl {
  Impl(std::string a, std::shared_ptr<Handler> h)
      : addr(std::move(a)), handler(std::move(h)), acceptor(io), backoff(io) {}
  // Reached with the I/O thread still running when Shutdown was not called or returned at its
  // deadline. Dropping the work guard and stopping the context lets join return.
  ~Impl() {
    if (io_thread.joinable()) {
      work.reset();
      io.stop();
      io_thread.join();
    }
  }

  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  void Remove(Connection* c);

  const std::string addr;
  const std::shared_ptr<Handler> handler;
  // Destroyed in reverse order: the pool first, then connections, then the I/O objects.
  asio::io_context io{1};
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  std::chrono::milliseconds delay{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  // Holds the owning reference of each open connection. Pending callbacks capture more references,
  // so a removed connection lives until its last callback finishes.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;  // I/O thread only
  WorkerPool pool;

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool closed = false;  // Shutdown was called
  size_t live = 0;      // open connections
  uint16_t port = 0;
  std::atomic<bool> shutting_down{false};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, tcp::socket socket) : srv_(srv), socket_(std::move(socket)) {}

  void Start() { WaitForRequest(); }
  // Closes the connection if no request has begun to arrive on it.
  void CloseIfIdle() {
    // Used by Shutdown: a connection waiting between requests, with nothing buffered or pending in
    // the socket, closes now. One with a request in progress is left to finish it.
    if (idle_ && !RequestArriving()) Close();
  }

 private:
  // Idle until the first byte of the next request arrives.
  void WaitForRequest() {
    // While stopping, only a request already arriving is still served.
    const bool stopping = srv_.shutting_down.load();
    // Bytes left in buffer_ after the previous request belong to a pipelined request, which is
    // read without waiting on the socket.
    if (buffer_.size() > 0 || (stopping && RequestArriving())) {
      idle_ = false;
      return ReadHeader();
    }
    if (stopping) return Close();
    idle_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const beast::error_code& ec) {
                         // Tested first because CloseIfIdle may close the socket while this wait
                         // is pending; the wait then completes and must not touch the connection
                         // further.
                         if (self->closed_) return;
                         if (ec) return self->Close();
                         self->idle_ = false;
                         self->ReadHeader();
                       });
  }

  // Whether bytes of a next request are here, read already or waiting in the socket: such a
  // request is in progress, even before the I/O thread has looked at it.
  bool RequestArriving() {
    beast::error_code ec;
    return buffer_.size() > 0 || socket_.available(ec) > 0;
  }

  void ReadHeader() {
    // One parser reads one message, so each request gets a fresh one with its limits set before
    // reading starts.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const beast::error_code& ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(const beast::error_code& ec) {
    if (closed_) return;
    if (ec) return OnReadError(ec);
    // A header with no body to follow, such as a GET without Content-Length, leaves the parser
    // done already.
    if (parser_->is_done()) return Dispatch();
    const auto& msg = parser_->get();
    // A client that sent Expect: 100-continue waits for this interim reply before it sends the
    // body, so the body read starts only after the write.
    if (beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](const beast::error_code& wec, size_t) {
                          if (self->closed_) return;
                          if (wec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](const beast::error_code& ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->OnReadError(ec);
                        self->Dispatch();
                      });
  }

  void OnReadError(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return SendError(431);
    if (ec == bhttp::error::body_limit) return SendError(413);
    // Any other parse error from Beast's HTTP category marks a malformed request and gets 400.
    // end_of_stream (a client closing between requests), partial_message and socket errors just
    // close.
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return SendError(400);
    }
    Close();
  }

  // Splits the target into path and query; false when it is not a usable request target.
  static bool ParseTarget(std::string_view target, Request& r) {
    std::string_view rest = target;
    if (rest.empty()) return false;
    if (rest[0] != '/') {
      const size_t scheme = rest.find("://");
      if (scheme == std::string_view::npos) return rest == "*" && (r.path = "*", true);
      rest.remove_prefix(scheme + 3);
      const size_t slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (rest[0] == '?') rest = std::string_view();
    }
    const size_t q = rest.find('?');
    if (q != std::string_view::npos) r.raw_query = std::string(rest.substr(q + 1));
    // Decodes up to "?", or all of rest when there is none, since substr treats npos as the end;
    // the query stays encoded.
    if (!UnescapePath(rest.substr(0, q), r.path)) return false;
    if (r.path.empty()) r.path = "/";
    return true;
  }

  void Dispatch() {
    auto& msg = parser_->get();
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.version = msg.version();
    for (const auto& f : msg) r.header.Add(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(msg.body());
    beast::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
      r.remote_addr = remote.address().is_v6() ? "[" + remote.address().to_string() + "]"
                                               : remote.address().to_string();
      r.remote_addr += ":" + std::to_string(remote.port());
    }
    if (!ParseTarget(r.target, r)) return SendError(400);
    // Read before the parser is reset, because msg belongs to it; the body was already moved into
    // r.
    const bool keep_alive = msg.keep_alive();
    parser_.reset();
    srv_.pool.Submit([self = shared_from_this(), r = std::move(r), keep_alive]() {
      ResponseWriter w;
      try {
        self->srv_.handler->ServeHTTP(w, r);
      } catch (...) {
        // A handler that throws loses whatever it set, and the client gets a fresh plain-text 500.
        w = ResponseWriter();
        Error(w, "Internal Server Error", 500);
      }
      const bool head = r.method == "HEAD";
      // Posted back because the socket and the connection's fields are used only on the I/O
      // thread; the lambda is mutable because Respond takes the writer by non-const reference.
      asio::post(self->srv_.io, [self, w = std::move(w), version = r.version, keep_alive,
                                 head]() mutable { self->Respond(version, keep_alive, head, w); });
    });
  }

  template <typename Body>
  void FillHeader(bhttp::response<Body>& res, ResponseWriter& w, unsigned version, bool keep_alive,
                  size_t length) {
    res.version(version);
    res.result(static_cast<unsigned>(w.status()));
    // insert rather than set keeps repeated fields; Date and Content-Length then replace any value
    // the handler gave.
    for (const auto& [name, value] : w.Header()) res.insert(name, value);
    res.set(bhttp::field::date, HttpDate());
    res.content_length(length);
    res.keep_alive(keep_alive);
  }

  void Respond(unsigned version, bool keep_alive, bool head, ResponseWriter& w) {
    if (closed_) {
      // The finish callback is still called, with an error, when the connection closed while the
      // handler ran.
      if (auto fn = w.TakeOnFinish()) fn(utils::Error("connection closed"));
      return;
    }
    // During shutdown the response carries Connection: close, and Send closes the socket after
    // writing it.
    keep_alive = keep_alive && !srv_.shutting_down.load();
    auto on_finish = w.TakeOnFinish();
    if (head) {
      auto res = std::make_shared<bhttp::response<bhttp::empty_body>>();
      FillHeader(*res, w, version, keep_alive, w.body().size());
      Send(std::move(res), keep_alive, std::move(on_finish));
    } else if (std::shared_ptr<const std::string> shared = w.TakeSharedBody()) {
      // Sent from where it is; the message keeps it alive until the write completes.
      struct Shared {
        std::shared_ptr<const std::string> body;
        bhttp::response<bhttp::span_body<const char>> res;
      };
      auto msg = std::make_shared<Shared>();
      msg->body = std::move(shared);
      msg->res.body() = beast::span<const char>(msg->body->data(), msg->body->size());
      FillHeader(msg->res, w, version, keep_alive, msg->body->size());
      // The aliasing constructor points at res but shares ownership of the whole Shared block, so
      // the body lives as long as Send holds the message.
      Send(std::shared_ptr<bhttp::response<bhttp::span_body<const char>>>(msg, &msg->res),
           keep_alive, std::move(on_finish));
    } else {
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
      // Taken before TakeBody moves the buffer out of the writer.
      const size_t n = w.body().size();
      res->body() = w.TakeBody();
      FillHeader(*res, w, version, keep_alive, n);
      Send(std::move(res), keep_alive, std::move(on_finish));
    }
  }

  template <typename Message>
  void Send(std::shared_ptr<Message> res, bool keep_alive,
            std::function<void(const utils::Status&)> on_finish) {
    // res is captured so the message lives until the write completes; after a successful
    // keep-alive write the connection goes back to waiting for the next request.
    bhttp::async_write(
        socket_, *res,
        [self = shared_from_this(), res, keep_alive, on_finish = std::move(on_finish)](
            const beast::error_code& ec, size_t) {
          if (on_finish) {
            on_finish(ec ? utils::Status(utils::Error::FromErrno(ec.value(), "write"))
                         : utils::Ok());
          }
          if (ec || !keep_alive || self->closed_) return self->Close();
          self->WaitForRequest();
        });
  }

  // An error answer that ends the connection, for requests that never reach a handler.
  void SendError(int status) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::to_string(status) + " " + std::string(StatusText(status));
    // Sets Content-Length from the body: 431 gives "431 Request Header Fields Too Large", 35
    // bytes.
    res->prepare_payload();
    res->keep_alive(false);
    Send(std::move(res), false, nullptr);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    srv_.Remove(this);
  }

  Server::Impl& srv_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool idle_ = true;
  bool closed_ = false;
};

void Server::Impl::Accept() {
  acceptor.async_accept(
      [this](const beast::error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Impl::OnAccept(const beast::error_code& ec, tcp::socket socket) {
  // An aborted accept or a closed acceptor means Shutdown closed it, so no new accept is started.
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    if (IsResourceExhaustion(ec)) {
      // Out of descriptors or memory: wait a little instead of spinning.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      // The delay starts at 5 ms and doubles on each failure in a row, up to 1000 ms (5, 10, 20 …
      // 640, 1000); a successful accept resets it.
      backoff.expires_after(delay);
      backoff.async_wait([this](const beast::error_code& wec) {
        if (!wec) Accept();
      });
      return;
    }
    return Accept();
  }
  delay = std::chrono::milliseconds(0);
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // Keep-alive probes start after 15 idle seconds and repeat every 15 seconds; failures of these
  // options are ignored.
  const int keep_secs = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keep_secs, sizeof keep_secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &keep_secs, sizeof keep_secs);
  auto c = std::make_shared<Connection>(*this, std::move(socket));
  conns.emplace(c.get(), c);
  {
    std::lock_guard lock(mu);
    ++live;
  }
  c->Start();
  Accept();
}

void Server::Impl::Remove(Connection* c) {
  // The caller holds a reference, so erasing ours does not destroy c under its feet.
  conns.erase(c);
  std::lock_guard lock(mu);
  --live;
  cv.notify_all();
}

Server::Server(std::string addr, std::shared_ptr<Handler> handler)
    : impl_(std::make_unique<Impl>(std::move(addr), std::move(handler))) {}

Server::~Server() = default;

const std::string& Server::addr() const { return impl_->addr; }

uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

utils::Status Server::Listen() {
  Impl& s = *impl_;
  auto hp = SplitHostPort(s.addr);
  if (!hp.ok()) return hp.error();
  unsigned port = 0;
  {
    const std::string& p = hp->port;
    // Rejects an empty port, a sign, trailing text such as "80x" and values above 65535.
    const auto r = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size() || port > 65535) {
      return utils::Error("listen tcp: address " + p + ": invalid port");
    }
  }
  tcp::endpoint ep;
  bool dual_stack = false;
  // An empty host means every address: an IPv6 socket with v6_only off also takes IPv4, and when
  // IPv6 sockets cannot be opened the listener falls back to IPv4 any.
  if (hp->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
    dual_stack = true;
  } else {
    beast::error_code ec;
    // A literal address is used as is. Otherwise the name is resolved, preferring the first IPv4
    // result and taking the first result of any family when there is none.
    const auto address = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      ep = tcp::endpoint(address, static_cast<uint16_t>(port));
    } else {
      tcp::resolver resolver(s.io);
      const auto results = resolver.resolve(hp->host, "", ec);
      if (ec || results.empty()) {
        std::string why = ec ? ec.message() : "no such host";
        if (!why.empty())
          why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        return utils::Error("listen tcp: lookup " + hp->host + ": " + why);
      }
      ep = results.begin()->endpoint();
      for (const auto& e : results) {
        if (e.endpoint().address().is_v4()) {
          ep = e.endpoint();
          break;
        }
      }
      ep.port(static_cast<uint16_t>(port));
    }
  }
  const auto fail = [&](const beast::error_code& ec, std::string_view op) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return utils::Error::FromErrno(ec.value(), "listen tcp " + s.addr + ":", op);
  };
  beast::error_code ec;
  s.acceptor.open(ep.protocol(), ec);
  if (ec && dual_stack) {  // no IPv6 here: every IPv4 address instead
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    dual_stack = false;
    s.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail(ec, "socket");
  if (dual_stack) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  s.acceptor.bind(ep, ec);
  if (ec) return fail(ec, "bind");
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec, "listen");
  std::lock_guard lock(s.mu);
  s.listening = true;
  // Read back from the socket, so port "0" reports the port the system chose.
  s.port = s.acceptor.local_endpoint(ec).port();
  return utils::Ok();
}

utils::Status Server::Serve() {
  Impl& s = *impl_;
  bool listening;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return utils::Error(kServerClosed);
    listening = s.listening;
  }
  if (!listening) {
    if (auto st = Listen(); !st.ok()) return st;
  }
  {
    std::unique_lock lock(s.mu);
    // Checked again because Shutdown may have run during Listen. Under this lock, a later Shutdown
    // finds io_thread joinable and posts its work to the I/O thread.
    if (s.closed) return utils::Error(kServerClosed);
    // The guard keeps io.run from returning while no operation is pending, until Shutdown or the
    // destructor resets it.
    s.work.emplace(s.io.get_executor());
    asio::post(s.io, [&s] { s.Accept(); });
    s.io_thread = std::thread([&s] {
      while (true) {
        try {
          // An exception from a handler leaves run, and the loop calls it again; run returns
          // normally only once the context is stopped.
          s.io.run();
          return;
        } catch (...) {
          // A handler threw on the I/O thread; the connection it served is lost, the rest go on.
        }
      }
    });
    // Blocks until Shutdown sets closed; Serve then always returns kServerClosed.
    s.cv.wait(lock, [&s] { return s.closed; });
  }
  return utils::Error(kServerClosed);
}

utils::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  bool running;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    s.shutting_down.store(true);
    // io_thread is joinable only once Serve has started it; without it, the acceptor is closed
    // here directly.
    running = s.io_thread.joinable();
    s.cv.notify_all();
  }
  if (running) {
    asio::post(s.io, [&s] {
      beast::error_code ec;
      s.acceptor.close(ec);
      s.backoff.cancel();
      // A copy is iterated because CloseIfIdle can reach Remove, which erases from conns.
      std::vector<std::shared_ptr<Connection>> all;
      all.reserve(s.conns.size());
      for (const auto& [ptr, c] : s.conns) all.push_back(c);
      for (const auto& c : all) c->CloseIfIdle();
    });
  } else {
    beast::error_code ec;
    s.acceptor.close(ec);
  }
  {
    std::unique_lock lock(s.mu);
    // At the deadline this returns with connections still open and the I/O thread running; the
    // destructor of Impl stops them later.
    if (!s.cv.wait_until(lock, deadline, [&s] { return s.live == 0; })) {
      return utils::Error(kDeadlineExceeded);
    }
  }
  if (running) {
    s.work.reset();
    s.io.stop();
    s.io_thread.join();
  }
  return utils::Ok();
}

}  // namespace http
