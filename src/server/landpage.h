#pragma once

// The landing page, rendered once at set-up from the page template "landingPage" and served
// from memory on "/"; every other path that reaches it gets the plain 404.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "utils/result.h"

namespace server {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// The built-in style sheet (6254 bytes: two complete sheets, the second with the motion).
extern const std::string_view kLandingPageCSS;

class LandingPageHandler final : public http::Handler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage_(std::move(page)) {}
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override;
  const std::string& page() const { return landingPage_; }

 private:
  std::string landingPage_;
};

// Renders the page; an empty style sheet selects the built-in one. Values are inserted as
// they are: markup in them reaches the page unchanged.
utils::Result<std::shared_ptr<LandingPageHandler>> NewLandingPage(
    std::string_view css, std::string name, std::vector<LandingPageLinks> links,
    std::string version);

}  // namespace server
