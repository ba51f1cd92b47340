#pragma once

// The request, response and handler types of our HTTP layer. Handlers are synchronous and
// run on worker threads, never on the I/O thread; a response is built whole in memory and
// sent with Content-Length once the handler returns.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of a field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // All values of a field joined with ", " (how repeated list fields combine).
  std::string GetJoined(std::string_view name) const;
  // Every value of a field, in arrival order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;     // the request target as received
  std::string path;       // the decoded path of the target ("/" when empty)
  std::string raw_query;  // after "?", without it
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers header;
  std::string body;
  std::string remote_addr;
};

class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  // Sets the status; the first call decides, later calls are ignored.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  // Appends to the body (status 200 unless one was set).
  void Write(std::string_view bytes) { Body().append(bytes); }
  // The body buffer, for building a large body in place (status 200 unless one was set).
  std::string& Body() {
    WriteHeader(200);
    if (shared_) {
      body_.assign(*shared_);
      shared_.reset();
    }
    return body_;
  }
  // Sends body, which other responses may share, instead of what was written (status 200
  // unless one was set). It must not change until the response has been sent.
  void ShareBody(std::shared_ptr<const std::string> body) {
    WriteHeader(200);
    body_.clear();
    shared_ = std::move(body);
  }
  // Called once the response has been handed to the client (an error when that failed).
  void OnFinish(std::function<void(const utils::Status&)> fn) { on_finish_ = std::move(fn); }

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return shared_ ? *shared_ : body_; }
  std::string TakeBody() { return std::move(body_); }
  std::shared_ptr<const std::string> TakeSharedBody() { return std::move(shared_); }
  std::function<void(const utils::Status&)> TakeOnFinish() { return std::move(on_finish_); }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<const std::string> shared_;
  std::function<void(const utils::Status&)> on_finish_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};

// A function as a Handler.
class HandlerFunc final : public Handler {
 public:
  using Fn = std::function<void(ResponseWriter&, const Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, const Request& r) override { fn_(w, r); }

 private:
  Fn fn_;
};

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

// A plain-text error reply: the text and a line end, with Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff".
void Error(ResponseWriter& w, std::string_view text, int code);

// 404 with the body "404 page not found\n".
void NotFound(ResponseWriter& w, const Request& r);

// A redirect to url (a path, possibly with a query). GET and HEAD get a small HTML body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// Percent-decodes a path; returns false on a malformed escape.
bool UnescapePath(std::string_view in, std::string& out);
// Percent-encodes what a path may not hold literally.
std::string EscapePath(std::string_view path);

}  // namespace http
