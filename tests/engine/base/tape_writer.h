// For tests and bench/engine: writes a Json onto a JsonTape the way a producer does
// (members in held order, already sorted in a Json object). Recursive: for
// documents of modest depth.
#pragma once

#include "engine/base/json.h"
#include "engine/base/json_tape.h"

namespace tavelin::testing {

inline void write_tape(const Json& j, JsonTape& tape) {
  switch (j.type()) {
    case Json::Type::Null: tape.null(); break;
    case Json::Type::Bool: tape.boolean(j.as_bool()); break;
    case Json::Type::Int: tape.integer(j.as_int()); break;
    case Json::Type::UInt:
    case Json::Type::Double: tape.number(j.to_double()); break;
    case Json::Type::String: tape.string(j.as_string()); break;
    case Json::Type::Array: {
      const JsonTape::Mark m = tape.begin_array();
      for (const Json& item : j.as_array()) write_tape(item, tape);
      tape.end(m, j.as_array().size());
      break;
    }
    case Json::Type::Object: {
      const JsonTape::Mark m = tape.begin_object();
      for (const auto& [k, v] : j.as_object()) {
        tape.key(k);
        write_tape(v, tape);
      }
      tape.end(m, j.as_object().size());
      break;
    }
  }
}

}  // namespace tavelin::testing
