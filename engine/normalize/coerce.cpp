// Coercion of mapped data values to the type a mapping declares.
#include <string>

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/base/value_text.h"
#include "engine/normalize/steps.h"

namespace tavelin {

namespace {

std::unexpected<TavelinError> cannot_coerce(const Value& v, std::string_view target) {
  return ingest_error("cannot coerce {} to {}", type_name(v.kind()), target);
}

// Floats are written through float_display, integers as decimal text, and booleans as lowercase
// true or false. Every other kind fails.
Result<Value> to_string(Value v) {
  switch (v.kind()) {
    case ValueKind::String:
      return v;
    case ValueKind::Float:
      return Value::of_string(float_display(v.as_float()));
    case ValueKind::Int:
      return Value::of_string(fmt::format("{}", v.as_int()));
    case ValueKind::Bool:
      return Value::of_string(v.as_bool() ? "true" : "false");
    default:
      return cannot_coerce(v, "string");
  }
}

// Integers widen to float, and strings must parse as float text; every other kind, booleans
// included, fails.
Result<Value> to_number(Value v) {
  switch (v.kind()) {
    case ValueKind::String:
      if (auto d = parse_float_text(v.as_string())) return Value::of_float(*d);
      return ingest_error("cannot parse '{}' as number", v.as_string());
    case ValueKind::Float:
      return v;
    case ValueKind::Int:
      return Value::of_float(static_cast<double>(v.as_int()));
    default:
      return cannot_coerce(v, "number");
  }
}

// Floats convert through saturating_to_int rather than failing, but strings must parse as integer
// text. So the string '2.5' fails here while the float 2.5 does not.
Result<Value> to_integer(Value v) {
  switch (v.kind()) {
    case ValueKind::String:
      if (auto i = parse_int_text(v.as_string())) return Value::of_int(*i);
      return ingest_error("cannot parse '{}' as integer", v.as_string());
    case ValueKind::Float:
      return Value::of_int(saturating_to_int(v.as_float()));
    case ValueKind::Int:
      return v;
    default:
      return cannot_coerce(v, "integer");
  }
}

Result<Value> to_boolean(Value v) {
  switch (v.kind()) {
    case ValueKind::String: {
      const std::string_view s = v.as_string();
      // The words match regardless of ASCII case, but the digits must match exactly. So 'YES' and
      // '1' give true, while ' 1' and 'on' fail. Floats fail.
      if (equals_ignore_ascii_case(s, "true") || s == "1" || equals_ignore_ascii_case(s, "yes")) return Value::of_bool(true);
      if (equals_ignore_ascii_case(s, "false") || s == "0" || equals_ignore_ascii_case(s, "no")) return Value::of_bool(false);
      return ingest_error("cannot parse '{}' as boolean", s);
    }
    case ValueKind::Int:
      return Value::of_bool(v.as_int() != 0);
    case ValueKind::Bool:
      return v;
    default:
      return cannot_coerce(v, "boolean");
  }
}

Result<Value> to_datetime(Value v) {
  switch (v.kind()) {
    case ValueKind::String: {
      // Strings are parsed as RFC 3339 text, and the error carries the parser's message.
      auto t = parse_rfc3339(v.as_string());
      if (t) return Value::of_datetime(*t);
      return ingest_error("cannot parse '{}' as datetime (ISO 8601): {}", v.as_string(), t.error().message());
    }
    case ValueKind::DateTime:
      return v;
    default:
      return cannot_coerce(v, "datetime");
  }
}

}  // namespace

// Dispatches on the mapping's compiled kind; type_text serves only to name an Unknown kind in its
// error.
Result<Value> coerce(Value v, CoercionKind kind, std::string_view type_text) {
  switch (kind) {
    case CoercionKind::String:
      return to_string(std::move(v));
    case CoercionKind::Number:
      return to_number(std::move(v));
    case CoercionKind::Integer:
      return to_integer(std::move(v));
    case CoercionKind::Boolean:
      return to_boolean(std::move(v));
    case CoercionKind::DateTime:
      return to_datetime(std::move(v));
    case CoercionKind::Unknown:
      break;
  }
  return ingest_error("unknown target type '{}'", type_text);
}

}  // namespace tavelin
