#pragma once

// A small plain-text template engine: "{{.Field}}" inserts a field of the current record as
// it is (nothing is escaped), "{{range .List}}...{{end}}" repeats its body for each record of
// a list, with that record as the current one. Enough for the landing page; a template that
// uses anything else fails to parse, and one that names a field its data lacks fails to run.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace server {

// The data a template is filled from.
struct TemplateData {
  std::map<std::string, std::string, std::less<>> fields;
  std::map<std::string, std::vector<TemplateData>, std::less<>> lists;
};

class TextTemplate {
 public:
  // Errors read "template: <name>:<line>: <what>".
  static utils::Result<TextTemplate> Parse(std::string name, std::string_view text);
  utils::Result<std::string> Execute(const TemplateData& data) const;

  struct Node;

 private:
  TextTemplate() = default;
  std::string name_;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace server
