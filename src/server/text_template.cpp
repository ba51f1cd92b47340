/*
 * Parses template text once into a tree of nodes and fills that tree from TemplateData on each
 * Execute. Parse scans from each "{{" to the next "}}". Literal runs become text nodes, and each
 * action becomes a field node or a range node whose body gathers everything up to its matching
 * end. A stack of open bodies lets ranges nest. Execute walks the tree recursively: it appends
 * text, looks fields up in the current record, and runs a range body once per record of the named
 * list. Copies of a template share one const tree.
 */
#include "server/text_template.h"

#include <fmt/format.h>

namespace server {

// text holds literal text for kText and the name without its point for kField and kRange; line is
// where the node starts, quoted in run-time errors; body is filled only for kRange.
struct TextTemplate::Node {
  enum Kind { kText, kField, kRange } kind;
  std::string text;  // the text, or the field or list name
  int line = 1;
  std::vector<Node> body;  // of a range
};

namespace {

// Only spaces and tabs are stripped, so "{{ .Name }}" reads as ".Name", but a newline inside an
// action stays and makes it fail.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Letters, digits and underscore, not starting with a digit: "Name_2" passes, "2x" and "a-b" fail.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return !(s[0] >= '0' && s[0] <= '9');
}

// "." followed by an identifier.
bool FieldName(std::string_view action, std::string& name) {
  // A lone "." is refused by the size check, so the current record itself cannot be printed.
  if (action.size() < 2 || action[0] != '.' || !IsIdentifier(action.substr(1))) return false;
  name.assign(action.substr(1));
  return true;
}

}  // namespace

utils::Result<TextTemplate> TextTemplate::Parse(std::string name, std::string_view text) {
  const auto fail = [&](int line, const std::string& what) {
    return utils::Error(fmt::format("template: {}:{}: {}", name, line, what));
  };
  // A stack of open bodies: the top level, then one per open range.
  std::vector<std::vector<Node>> stack(1);
  // The range nodes being built, innermost last; their bodies sit on stack, so open_ranges.size()
  // stays stack.size() - 1.
  std::vector<Node> open_ranges;
  int line = 1;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("{{", pos);
    // For the last literal, open is npos and substr takes the rest of the text.
    const std::string_view literal =
        text.substr(pos, open == std::string_view::npos ? open : open - pos);
    if (!literal.empty()) stack.back().push_back(Node{Node::kText, std::string(literal), line, {}});
    // line advances past the literal before the action is handled, so action errors report the
    // line of its "{{".
    for (const char c : literal) line += c == '\n';
    if (open == std::string_view::npos) break;
    // Searching from open + 2 keeps "{{}" from matching its own braces; an action cannot contain
    // "}}".
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(line, "unclosed action");
    const std::string_view action = Trim(text.substr(open + 2, close - open - 2));
    std::string field;
    // The innermost range takes the top body and is appended to the body beneath, closing one
    // level.
    if (action == "end") {
      if (open_ranges.empty()) return fail(line, "unexpected {{end}}");
      Node r = std::move(open_ranges.back());
      open_ranges.pop_back();
      r.body = std::move(stack.back());
      stack.pop_back();
      stack.back().push_back(std::move(r));
    } else if (action.starts_with("range ")) {
      if (!FieldName(Trim(action.substr(6)), field)) {
        return fail(line, "bad range: " + std::string(action));
      }
      open_ranges.push_back(Node{Node::kRange, field, line, {}});
      stack.emplace_back();
    } else if (FieldName(action, field)) {
      stack.back().push_back(Node{Node::kField, field, line, {}});
    } else {
      return fail(line, "unexpected \"" + std::string(action) + "\" in action");
    }
    // Newlines inside the action count too, so later nodes keep correct lines.
    for (const char c : text.substr(open, close + 2 - open)) line += c == '\n';
    pos = close + 2;
  }
  if (!open_ranges.empty()) return fail(line, "unexpected EOF: {{range}} without {{end}}");
  TextTemplate t;
  t.name_ = std::move(name);
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(stack.front()));
  return t;
}

namespace {

// Appends in node order and stops at the first error, leaving out partly written; Execute discards
// it.
utils::Status Run(const std::string& name, const std::vector<TextTemplate::Node>& nodes,
                  const TemplateData& data, std::string& out) {
  for (const TextTemplate::Node& n : nodes) {
    switch (n.kind) {
      case TextTemplate::Node::kText: out.append(n.text); break;
      case TextTemplate::Node::kField: {
        // Only fields are searched: a name found only in lists fails here.
        const auto it = data.fields.find(n.text);
        if (it == data.fields.end()) {
          return utils::Error(
              fmt::format("template: {}:{}: executing \"{}\" at <.{}>: can't "
                          "evaluate field {}",
                          name, n.line, name, n.text, n.text));
        }
        out.append(it->second);
        break;
      }
      case TextTemplate::Node::kRange: {
        const auto it = data.lists.find(n.text);
        if (it == data.lists.end()) {
          return utils::Error(
              fmt::format("template: {}:{}: executing \"{}\" at <.{}>: can't "
                          "evaluate field {}",
                          name, n.line, name, n.text, n.text));
        }
        // Each item becomes the current record for the body, so outer fields are unreachable
        // inside a range; an empty list writes nothing.
        for (const TemplateData& item : it->second) {
          if (utils::Status st = Run(name, n.body, item, out); !st.ok()) return st;
        }
        break;
      }
    }
  }
  return utils::Ok();
}

}  // namespace

utils::Result<std::string> TextTemplate::Execute(const TemplateData& data) const {
  std::string out;
  if (utils::Status st = Run(name_, *nodes_, data, out); !st.ok()) return st.error();
  return out;
}

}  // namespace server
