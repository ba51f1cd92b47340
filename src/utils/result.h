#pragma once

// Errors are values. An Error carries a message and, where a caller must tell one kind of
// failure from another, an ErrorCode compared by identity (never by text). Wrapping adds
// context to the message and keeps the code and the operating-system error number.

#include <fmt/core.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace utils {

// A kind of error with a fixed identity. Define one as a namespace-scope constant and
// compare with Error::Is; two codes with the same text are still different codes.
struct ErrorCode {
  const char* text;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error of a fixed kind whose message is the kind's own text.
  explicit Error(const ErrorCode& code) : message_(code.text), code_(&code) {}
  Error(std::string message, const ErrorCode* code, int sys_errno)
      : message_(std::move(message)), code_(code), errno_(sys_errno) {}

  // "<op> <path>: <reason>" for an operating-system error number, the reason in the lower
  // case in which such errors are conventionally written ("no such file or directory").
  // Either of op and path may be empty.
  static Error FromErrno(int sys_errno, std::string_view op, std::string_view path = {});

  const std::string& message() const { return message_; }
  const ErrorCode* code() const { return code_; }
  int sys_errno() const { return errno_; }

  bool Is(const ErrorCode& code) const { return code_ == &code; }
  bool IsNotExist() const { return errno_ == ENOENT; }

  // "<prefix>: <message>", keeping the code and the error number.
  Error Wrap(std::string_view prefix) const;

 private:
  std::string message_;
  const ErrorCode* code_ = nullptr;
  int errno_ = 0;
};

// The outcome of an operation that returns nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }
  // The message of the error, or "" when there is none.
  std::string_view message() const { return error_ ? std::string_view(error_->message()) : ""; }

 private:
  std::optional<Error> error_;
};

inline Status Ok() { return Status(); }

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace utils

// Errors format as their message.
template <>
struct fmt::formatter<utils::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const utils::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
