#include "utils/result.h"

#include <cstring>

namespace utils {

Error Error::FromErrno(int sys_errno, std::string_view op, std::string_view path) {
  char buf[128];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* reason = strerror_r(sys_errno, buf, sizeof buf);
  std::string text;
  text.reserve(op.size() + path.size() + 48);
  text.append(op);
  if (!op.empty() && !path.empty()) text.push_back(' ');
  text.append(path);
  if (!text.empty()) text.append(": ");
  const size_t start = text.size();
  text.append(reason);
  // "No such file or directory" -> "no such file or directory", but keep acronyms such as
  // "I/O error" as they are.
  if (text.size() > start + 1 && text[start] >= 'A' && text[start] <= 'Z' &&
      !(text[start + 1] >= 'A' && text[start + 1] <= 'Z') && text[start + 1] != '/') {
    text[start] = static_cast<char>(text[start] - 'A' + 'a');
  }
  return Error(std::move(text), nullptr, sys_errno);
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text;
  text.reserve(prefix.size() + 2 + message_.size());
  text.append(prefix).append(": ").append(message_);
  return Error(std::move(text), code_, errno_);
}

}  // namespace utils
