/*
 * Renders the landing page once, at set-up, from a fixed HTML template filled with the name, style
 * sheet, version and links, and then serves that one string. NewLandingPage parses the template,
 * builds the data, executes it and wraps the page in a handler; a parse or execution error is
 * returned instead.
 */
#include "server/landpage.h"

#include "server/text_template.h"

namespace server {
namespace {

constexpr std::string_view kPageTemplate = R"html(
<!DOCTYPE html>
<html lang="en">
<head>
	<meta charset="UTF-8">
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" type="image/x-icon" href="/favicon.ico">
	<title>{{.Name}}</title>
	<style>
{{.CSS}}
	</style>
</head>
<body>
	<h1>{{.Name}}</h1>
	<ul>
{{range .Links}}		<li><a href="{{.Address}}">{{.Text}}</a></li>
{{end}}	</ul>
	<p class="version">Version: {{.Version}}</p>
</body>
</html>
)html";

}  // namespace

utils::Result<std::shared_ptr<LandingPageHandler>> NewLandingPage(
    std::string_view css, std::string name, std::vector<LandingPageLinks> links,
    std::string version) {
  // An empty css argument selects kLandingPageCSS; any other text, even whitespace, replaces the
  // built-in sheet wholly.
  LandingPageConfig config{css.empty() ? std::string(kLandingPageCSS) : std::string(css),
                           std::move(name), std::move(links), std::move(version)};
  auto tmpl = TextTemplate::Parse("landingPage", kPageTemplate);
  if (!tmpl.ok()) return tmpl.error();
  TemplateData data;
  data.fields = {{"CSS", config.CSS}, {"Name", config.Name}, {"Version", config.Version}};
  // The "Links" list is created even when there are no links; each link becomes one nested entry
  // with Address and Text for the range block.
  auto& list = data.lists["Links"];
  for (const LandingPageLinks& l : config.Links) {
    list.push_back(TemplateData{{{"Address", l.Address}, {"Text", l.Text}}, {}});
  }
  auto page = tmpl->Execute(data);
  if (!page.ok()) return page.error();
  return std::make_shared<LandingPageHandler>(std::move(*page));
}

void LandingPageHandler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  // Any path other than exactly "/" that reaches this handler gets the plain 404.
  if (r.path != "/") {
    http::NotFound(w, r);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=UTF-8");
  w.WriteHeader(200);
  w.Write(landingPage_);
}

}  // namespace server
