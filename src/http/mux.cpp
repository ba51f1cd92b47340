/*
 * Path cleaning and route lookup over the ordered routes_ map. ServeHTTP cleans the decoded
 * request path and asks Match for a handler. It answers with a 301 when a subtree's final "/" is
 * missing or the path was not clean; otherwise it answers with 404 or calls the matched handler.
 */
#include "http/mux.h"

#include <fmt/format.h>

namespace http {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Lexical processing over the elements; the result is always rooted.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    const std::string_view elem = p.substr(i, j - i);
    // Empty elements from repeated slashes and "." vanish, and ".." drops the previous element but
    // never climbs above the root: "/a/./b/../../../c/" becomes "/c/".
    if (elem.empty() || elem == ".") {
      // nothing
    } else if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (const std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) out.push_back('/');
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

utils::Status ServeMux::Handle(std::string pattern, std::shared_ptr<Handler> handler) {
  if (pattern.empty() || pattern[0] != '/') {
    return utils::Error(fmt::format("invalid pattern {:?}: must begin with \"/\"", pattern));
  }
  if (routes_.contains(pattern)) {
    return utils::Error(fmt::format("pattern {:?} is registered already", pattern));
  }
  routes_.emplace(std::move(pattern), std::move(handler));
  return utils::Ok();
}

Handler* ServeMux::Match(std::string_view path, bool& redirect) const {
  redirect = false;
  if (auto it = routes_.find(path); it != routes_.end()) return it->second.get();
  // Reached only when no exact pattern matches: "/docs" with "/docs/" registered reports a
  // redirect instead of falling through to a shorter subtree such as "/".
  if (!path.ends_with('/')) {
    std::string with_slash(path);
    with_slash.push_back('/');
    if (routes_.contains(with_slash)) {
      redirect = true;
      return nullptr;
    }
  }
  // The longest subtree pattern that is a prefix of the path.
  std::string_view prefix = path;
  // Each turn cuts back to the last "/" and tries that subtree pattern, then drops the slash:
  // "/a/b/c" tries "/a/b/", "/a/" and "/".
  while (!prefix.empty()) {
    const size_t slash = prefix.rfind('/');
    if (slash == std::string_view::npos) break;
    prefix = prefix.substr(0, slash + 1);
    if (auto it = routes_.find(prefix); it != routes_.end()) return it->second.get();
    prefix.remove_suffix(1);
  }
  return nullptr;
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) {
  const std::string clean = CleanPath(r.path);
  bool redirect = false;
  Handler* h = Match(clean, redirect);
  const auto location = [&](std::string_view path, bool slash) {
    std::string url = EscapePath(path);
    if (slash) url.push_back('/');
    if (!r.raw_query.empty()) {
      url.push_back('?');
      url.append(r.raw_query);
    }
    return url;
  };
  // The slash redirect goes first, so a single 301 reaches the final location. Both redirects
  // escape the clean path, because Request::path is decoded: "/a//b?x=1" goes to "/a/b?x=1".
  if (redirect) {
    Redirect(w, r, location(clean, true), 301);
    return;
  }
  if (clean != r.path) {
    Redirect(w, r, location(clean, false), 301);
    return;
  }
  if (h == nullptr) {
    NotFound(w, r);
    return;
  }
  h->ServeHTTP(w, r);
}

}  // namespace http
