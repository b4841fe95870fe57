#include "engine/base/json_tape.h"

#include <string>
#include <utility>

namespace tavelin {

Json JsonTape::build(std::size_t& at) const {
  // The containers still open, innermost last; each counts the items (or
  // members) it still waits for.
  struct Open {
    bool object;
    std::size_t left;
    Json::Array items;
    Json::Object members;
  };
  std::vector<Open> open;
  for (;;) {
    const Token& t = tokens_[at++];
    Json v;
    switch (t.op) {
      case Op::Null:
        break;
      case Op::Bool:
        v = Json::boolean(t.n != 0);
        break;
      case Op::Int:
        v = Json::integer(t.i);
        break;
      case Op::Double:
        v = Json::number(t.d);
        break;
      case Op::String:
        v = Json::string(std::string_view(text_.data() + t.at, t.n));
        break;
      case Op::Key:
        open.back().members.emplace_back(std::string(text_.data() + t.at, t.n), Json());
        continue;
      case Op::Array:
      case Op::Object: {
        const bool object = t.op == Op::Object;
        if (t.n == 0) {
          v = object ? Json::object_sorted({}) : Json::array({});
          break;
        }
        Open& o = open.emplace_back(Open{object, t.n, {}, {}});
        if (object) {
          o.members.reserve(t.n);
        } else {
          o.items.reserve(t.n);
        }
        continue;
      }
    }
    // v is complete: it goes into the innermost open container, which may
    // be complete in turn.
    for (;;) {
      if (open.empty()) return v;
      Open& o = open.back();
      if (o.object) {
        o.members.back().second = std::move(v);
      } else {
        o.items.push_back(std::move(v));
      }
      if (--o.left != 0) break;
      v = o.object ? Json::object_sorted(std::move(o.members)) : Json::array(std::move(o.items));
      open.pop_back();
    }
  }
}

}  // namespace tavelin
