// Checks shared by every section of the definitions compiler.
#include <utility>

#include "engine/definitions/compile_parts.h"
#include "engine/expression/parser.h"

namespace tavelin {

// Returns the same pointer on success, so the result serves as a checked view. context only labels
// the error.
Result<const Json*> require_object(const Json& v, std::string_view context) {
  if (!v.is_object()) return definition_error("{}: expected a JSON object", context);
  return &v;
}

// A present but non-string field gets the same "missing" error as an absent one.
Result<std::string> require_str(const Json& obj, std::string_view key, std::string_view context) {
  const Json* v = obj.find(key);
  if (v == nullptr || !v->is_string()) {
    return definition_error("{}: missing required string field '{}'", context, key);
  }
  return std::string(v->as_string());
}

std::optional<std::vector<Value>> optional_allowed(const Json& definition) {
  const Json* allowed = definition.find("allowed");
  // An absent or non-array "allowed" yields nullopt, not an error. The items are converted in
  // order by json_to_value.
  if (allowed == nullptr || !allowed->is_array()) return std::nullopt;
  std::vector<Value> values;
  values.reserve(allowed->as_array().size());
  for (const Json& item : allowed->as_array()) values.push_back(json_to_value(item));
  return values;
}

std::optional<std::string> optional_string(const Json& obj, std::string_view key) {
  const Json* v = obj.find(key);
  // A non-string value is ignored silently, just like absence.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

Result<std::optional<Expression>> parse_optional_expr(const Json& obj, std::string_view key,
                                                      std::string_view context) {
  const Json* v = obj.find(key);
  // JSON null counts as absent. A non-string value is reported with its JSON text, and a parse
  // failure wraps the parser's own message.
  if (v == nullptr || v->is_null()) return std::optional<Expression>();
  if (!v->is_string()) {
    return definition_error("{}: '{}' must be a string expression, got {}", context, key,
                            to_json_text(*v));
  }
  const std::string_view text = v->as_string();
  Result<Expression> parsed = parse(text);
  if (!parsed) {
    return definition_error("{}: failed to parse {} expression '{}': {}", context, key, text,
                            parsed.error().display());
  }
  return std::optional<Expression>(std::move(*parsed));
}

// The result always has at least one piece, and empty pieces are kept: "a..b" gives {"a","","b"},
// "" gives {""}. The views point into text, so text must outlive the result.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace tavelin
