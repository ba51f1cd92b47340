#pragma once

// Pure helpers for kernel text formats: lines with a length limit, white-space fields, and
// decimal numbers with the errors a number parser gives.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace kstat {

// The longest line, without its line end, that the line readers accept.
inline constexpr size_t kMaxLineBytes = 64 * 1024 - 1;

// The error of a line longer than kMaxLineBytes.
extern const utils::ErrorCode kLineTooLong;  // "line too long"

// Calls fn(line) for each line of text, without its "\n" (and a "\r" before it). A final
// line without a line end counts; an empty text has no lines. fn returns a Status: a failure
// stops the walk and is returned. A line over max fails with kLineTooLong before fn sees it.
template <typename Fn>
utils::Status ForEachLine(std::string_view text, Fn&& fn, size_t max = kMaxLineBytes) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(0, end);
    if (line.size() > max) return utils::Error(kLineTooLong);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (utils::Status st = fn(line); !st.ok()) return st;
    text.remove_prefix(next);
  }
  return utils::Ok();
}

// True for the ASCII white-space characters that separate fields.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits s at runs of white space into out; returns the number of fields in s, which may be
// more than out holds (only the first out.size() are stored).
size_t SplitFields(std::string_view s, std::span<std::string_view> out);

// Fields of a line, up to N, without allocation.
template <size_t N>
struct Fields {
  explicit Fields(std::string_view line) : count(SplitFields(line, items)) {}
  size_t size() const { return count < N ? count : N; }
  std::string_view operator[](size_t i) const { return items[i]; }
  std::string_view items[N];
  size_t count;  // fields in the line, possibly more than N
};

// Decimal numbers. Errors read like `parsing "12x": invalid syntax` and
// `parsing "4294967296": value out of range`.
utils::Result<uint64_t> ParseUint64(std::string_view s);
utils::Result<uint32_t> ParseUint32(std::string_view s);
utils::Result<int64_t> ParseInt64(std::string_view s);
utils::Result<double> ParseFloat64(std::string_view s);

}  // namespace kstat
