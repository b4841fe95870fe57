/*
 * Evaluates an expression tree against an EvalContext. NodeEvaluator handles each node kind,
 * evaluating the children left to right before applying the node's own rule, and returns the first
 * error it meets without evaluating the rest. Every descent into a child goes through
 * with_stack_guard, as does the top-level evaluate. Binary operators go to apply_binary (loose
 * equality, ordering, and arithmetic that wraps for integers and checks Durations and DateTimes),
 * indexing goes to apply_index, and calls go to call_builtin after all their arguments are
 * evaluated. Field paths read variables by a single name, or the event or entity map by a
 * two-segment path.
 */
#include "engine/expression/evaluator.h"

#include <cmath>
#include <cstdint>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/base/stack.h"
#include "engine/base/utf8.h"
#include "engine/expression/functions.h"

namespace tavelin {

// Allocated once and never deleted, so references to it remain valid even while other static
// objects are destroyed.
const ValueMap& empty_value_map() {
  static const ValueMap* empty = new ValueMap();  // immortal, never changed
  return *empty;
}

// Stores only the addresses: both maps must outlive every evaluation that uses this context.
EvalContext EvalContext::full(const ValueMap& event, const ValueMap& entity) {
  EvalContext c;
  c.event = &event;
  c.entity = &entity;
  return c;
}

namespace {
// Built-in names are made at load time, before any engine object's names.
const Name kValueName = Name::global("value");
const Name kEventName = Name::global("event");
const Name kEntityName = Name::global("entity");
}  // namespace

// Binds v under the name value, which eval_field finds for the one-segment path `value`.
EvalContext EvalContext::value_only(Value v) {
  const Name value_name = kValueName;
  EvalContext c;
  c.variables.add_new(value_name, std::move(v));
  return c;
}

namespace {

const char* tn(const Value& v) { return variant_name(v.kind()); }

// ---- equality and ordering ---------------------------------------------------

bool loosely_equal(const Value& a, const Value& b) {
  // An Int and a Float are compared as doubles, so 1 == 1.0 is true, and an Int above 2^53 may
  // equal a nearby Float. Every other mix of kinds is unequal, e.g. 1 == "1" and null == 0 are
  // false.
  if (a.kind() != b.kind()) {
    if (a.is_int() && b.is_float()) return static_cast<double>(a.as_int()) == b.as_float();
    if (a.is_float() && b.is_int()) return a.as_float() == static_cast<double>(b.as_int());
    return false;
  }
  // Two Arrays never compare equal here; every other same-kind pair follows
  // Value's strict equality.
  if (a.is_array()) return false;
  return a == b;
}

template <class T>
int three_way(const T& x, const T& y) {
  // Needs only operator<, which all the types passed here provide.
  return x < y ? -1 : (y < x ? 1 : 0);
}

// -1, 0 or 1 as a is less than, equal to or greater than b.
Result<int> order(const Value& a, const Value& b) {
  // Two Ints compare exactly. A mixed pair of numbers compares as doubles and fails on NaN.
  // Strings, DateTimes and Durations compare only with their own kind (Strings lexicographically).
  // Bool, Null and Array pairs are errors.
  bool a_num = a.is_int() || a.is_float();
  bool b_num = b.is_int() || b.is_float();
  if (a.is_int() && b.is_int()) return three_way(a.as_int(), b.as_int());
  if (a_num && b_num) {
    double x = a.is_int() ? static_cast<double>(a.as_int()) : a.as_float();
    double y = b.is_int() ? static_cast<double>(b.as_int()) : b.as_float();
    if (std::isnan(x) || std::isnan(y)) return build_error("Cannot compare NaN values");
    return three_way(x, y);
  }
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case ValueKind::String: return three_way(a.as_string(), b.as_string());
      case ValueKind::DateTime: return three_way(a.as_datetime(), b.as_datetime());
      case ValueKind::Duration: return three_way(a.as_duration(), b.as_duration());
      default: break;
    }
  }
  return build_error("Cannot compare {} with {} — both sides must be the same type", tn(a), tn(b));
}

// ---- arithmetic ----------------------------------------------------------------

std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  // Unsigned arithmetic wraps modulo 2^64 where signed overflow would be undefined: INT64_MAX + 1
  // gives INT64_MIN. wrap_sub and wrap_mul do the same.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
// Square-and-multiply with wrapping; exp >= 0.
std::int64_t wrap_pow(std::int64_t base, std::int64_t exp) {
  // Example 3**5: exp 5 is binary 101; result becomes 3, b squares to 9 then 81, and the last bit
  // gives 3*81 = 243.
  std::uint64_t result = 1;
  auto b = static_cast<std::uint64_t>(base);
  auto e = static_cast<std::uint64_t>(exp);
  while (e != 0) {
    if (e & 1) result *= b;
    b *= b;
    e >>= 1;
  }
  return static_cast<std::int64_t>(result);
}

// Dividing by zero is an error even for floats, -0.0 included, so no infinity comes from '/'. Any
// op other than the four listed is treated as Pow.
Result<Value> float_arith(BinaryOp op, double x, double y) {
  switch (op) {
    case BinaryOp::Add: return Value::of_float(x + y);
    case BinaryOp::Sub: return Value::of_float(x - y);
    case BinaryOp::Mul: return Value::of_float(x * y);
    case BinaryOp::Div:
      if (y == 0) return build_error("Division by zero");
      return Value::of_float(x / y);
    default: return Value::of_float(std::pow(x, y));
  }
}

// Division truncates toward zero: 7/2 is 3 and -7/2 is -3.
Result<Value> int_arith(BinaryOp op, std::int64_t x, std::int64_t y) {
  switch (op) {
    case BinaryOp::Add: return Value::of_int(wrap_add(x, y));
    case BinaryOp::Sub: return Value::of_int(wrap_sub(x, y));
    case BinaryOp::Mul: return Value::of_int(wrap_mul(x, y));
    case BinaryOp::Div:
      if (y == 0) return build_error("Division by zero");
      // The one quotient beyond the range wraps to itself.
      if (x == INT64_MIN && y == -1) return Value::of_int(INT64_MIN);
      return Value::of_int(x / y);
    default:
      // For example 2**-1 is refused here, whereas 2.0**-1 goes through float_arith and gives 0.5.
      if (y < 0) return build_error("Cannot raise integer to negative power {} — use floats for fractional results", y);
      return Value::of_int(wrap_pow(x, y));
  }
}

Result<Value> scale_duration(Duration d, std::int64_t k) {
  // Both Int*Duration and Duration*Int come here, with the Int as k.
  if (k < 0) return build_error("Cannot multiply a Duration by the negative number {}", k);
  auto r = mul(d, static_cast<std::uint64_t>(k));
  if (!r) return build_error("Duration overflow: the product does not fit in a Duration");
  return Value::of_duration(*r);
}

// The longest Duration that datetime arithmetic accepts: the largest signed
// 64-bit count of milliseconds.
constexpr Duration kMaxSpan{9223372036854775ull, 807000000u};

Result<Value> shift_datetime(BinaryOp op, Instant t, Duration d) {
  // Checked before add/sub so that spans beyond kMaxSpan get their own message.
  if (d > kMaxSpan) return build_error("Duration too large for datetime arithmetic");
  auto r = op == BinaryOp::Add ? add(t, d) : sub(t, d);
  if (!r) return build_error("DateTime out of range: the result of '{}' lies outside the supported years", binary_symbol(op));
  return Value::of_datetime(*r);
}

// Int with Int is tried first, so two integers never pass through double. One Float turns the
// operation into float arithmetic: 7/2.0 is 3.5. String + String concatenates; other String
// operators fall through to the final error.
Result<Value> arithmetic(BinaryOp op, const Value& a, const Value& b) {
  ValueKind ka = a.kind(), kb = b.kind();
  if (ka == ValueKind::Int && kb == ValueKind::Int) return int_arith(op, a.as_int(), b.as_int());
  bool a_num = ka == ValueKind::Int || ka == ValueKind::Float;
  bool b_num = kb == ValueKind::Int || kb == ValueKind::Float;
  if (a_num && b_num) {
    double x = ka == ValueKind::Int ? static_cast<double>(a.as_int()) : a.as_float();
    double y = kb == ValueKind::Int ? static_cast<double>(b.as_int()) : b.as_float();
    return float_arith(op, x, y);
  }
  if (op == BinaryOp::Add && ka == ValueKind::String && kb == ValueKind::String) {
    std::string s;
    s.reserve(a.as_string().size() + b.as_string().size());
    s.append(a.as_string()).append(b.as_string());
    return Value::of_string(s);
  }
  if (op == BinaryOp::Mul) {
    if (ka == ValueKind::Int && kb == ValueKind::Duration) return scale_duration(b.as_duration(), a.as_int());
    if (ka == ValueKind::Duration && kb == ValueKind::Int) return scale_duration(a.as_duration(), b.as_int());
  }
  if (ka == ValueKind::Duration && kb == ValueKind::Duration) {
    if (op == BinaryOp::Add) {
      auto r = add(a.as_duration(), b.as_duration());
      if (!r) return build_error("Duration overflow: the sum does not fit in a Duration");
      return Value::of_duration(*r);
    }
    if (op == BinaryOp::Sub) {
      auto r = sub(a.as_duration(), b.as_duration());
      // Durations hold no sign, so a - b with b longer than a is an error rather than a negative
      // value.
      if (!r) return build_error("Duration subtraction would produce a negative result");
      return Value::of_duration(*r);
    }
  }
  if (ka == ValueKind::DateTime && kb == ValueKind::Duration && (op == BinaryOp::Add || op == BinaryOp::Sub))
    return shift_datetime(op, a.as_datetime(), b.as_duration());
  if (ka == ValueKind::DateTime && kb == ValueKind::DateTime && op == BinaryOp::Sub) {
    // Measures from b to a, so a must not be earlier than b; t2 - t1 with t2 later gives a
    // positive Duration.
    auto r = between(b.as_datetime(), a.as_datetime());
    if (!r)
      return build_error("Negative duration: the first datetime ({}) is before the second ({})",
                         display_form(a.as_datetime()), display_form(b.as_datetime()));
    return Value::of_duration(*r);
  }
  return build_error("Cannot apply '{}' to {} and {}", binary_symbol(op), tn(a), tn(b));
}

Result<Value> apply_binary(BinaryOp op, const Value& a, const Value& b) {
  switch (op) {
    // Equality never fails, whatever the kinds.
    case BinaryOp::Eq: return Value::of_bool(loosely_equal(a, b));
    case BinaryOp::Ne: return Value::of_bool(!loosely_equal(a, b));
    case BinaryOp::Gt:
    case BinaryOp::Lt:
    case BinaryOp::Ge:
    case BinaryOp::Le: {
      TAVELIN_ASSIGN_OR_RETURN(int c, order(a, b));
      bool r = op == BinaryOp::Gt ? c > 0 : op == BinaryOp::Lt ? c < 0 : op == BinaryOp::Ge ? c >= 0 : c <= 0;
      return Value::of_bool(r);
    }
    case BinaryOp::And:
    case BinaryOp::Or:
      // Both operands are already evaluated when this runs, so `false and x` still evaluates x,
      // and an error in x fails the whole expression.
      if (!a.is_bool() || !b.is_bool())
        return build_error("'{}' requires Bool on both sides, got {} and {}", binary_symbol(op), tn(a), tn(b));
      return Value::of_bool(op == BinaryOp::And ? (a.as_bool() && b.as_bool()) : (a.as_bool() || b.as_bool()));
    default: return arithmetic(op, a, b);
  }
}

// ---- indexing --------------------------------------------------------------------

// The position selected by index i in a sequence of n items, or -1.
std::int64_t position(std::int64_t i, std::size_t n) {
  // Negative indexes count from the end: with n = 3, -1 selects 2 and -4 gives -1, which callers
  // turn into null rather than an error.
  auto len = static_cast<std::int64_t>(n);
  if (i < 0) i += len;  // i >= INT64_MIN and len >= 0: no overflow
  if (i < 0 || i >= len) return -1;
  return i;
}

Result<Value> apply_index(const Value& target, const Value& index) {
  // Only Int indexes; a Float such as 1.0 is refused.
  if (!index.is_int()) return build_error("Index must be Int, got {}", tn(index));
  std::int64_t i = index.as_int();
  if (target.is_array()) {
    // Out of range in either direction yields null.
    auto items = target.as_array();
    std::int64_t p = position(i, items.size());
    if (p < 0) return Value::null();
    return items[static_cast<std::size_t>(p)];
  }
  if (target.is_string()) {
    std::string_view s = target.as_string();
    std::int64_t p = i;
    // Only a negative index needs the total count. A positive one walks forward and yields null
    // when the text ends first.
    if (i < 0) {
      p = position(i, scalar_count(s));
      if (p < 0) return Value::null();
    }
    std::size_t at = 0;
    // Steps by scalar_at's length at each position, so the index counts encoded characters, not
    // bytes.
    for (std::int64_t k = 0; k < p && at < s.size(); ++k) at += scalar_at(s, at).len;
    if (at >= s.size()) return Value::null();
    return Value::of_string(s.substr(at, scalar_at(s, at).len));
  }
  return build_error("Cannot index into {}, expected Array or String", tn(target));
}

// ---- the walk ---------------------------------------------------------------------

Result<Value> eval(const Node& n, const EvalContext& ctx);

Result<Value> eval_child(const NodePtr& p, const EvalContext& ctx) {
  return with_stack_guard([&] { return eval(*p, ctx); });
}

// For example segments foo and bar give "foo.bar", used only in error messages.
std::string joined_path(const std::vector<Name>& segments) {
  std::string s;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) s += '.';
    s += segments[i].view();
  }
  return s;
}

Result<Value> eval_field(const Field& f, const EvalContext& ctx) {
  const Name event_name = kEventName;
  const Name entity_name = kEntityName;
  const auto& seg = f.segments;
  if (seg.empty()) return build_error("Empty field path");
  // An unbound one-segment name yields null, not an error.
  if (seg.size() == 1) {
    const Value* v = ctx.variables.find(seg[0]);
    return v ? *v : Value::null();
  }
  const ValueMap* map;
  // A first segment other than event or entity is an error even when the key would exist.
  if (seg[0] == event_name) {
    map = ctx.event;
  } else if (seg[0] == entity_name) {
    map = ctx.entity;
  } else {
    return build_error("Unknown context '{}' in '{}' — expected 'event' or 'entity'", seg[0].view(),
                       joined_path(seg));
  }
  // No value has named members: a deeper path finds nothing.
  if (seg.size() > 2) return Value::null();
  const Value* v = map->find(seg[1]);
  return v ? *v : Value::null();
}

// One operator() per node kind; eval() visits a node's kind with it.
struct NodeEvaluator {
  const EvalContext& ctx;

  Result<Value> operator()(const Literal& lit) const { return lit.value; }

  Result<Value> operator()(const Field& f) const { return eval_field(f, ctx); }

  // The left side is evaluated first, and an error there stops before the right side.
  Result<Value> operator()(const Binary& b) const {
    auto l = eval_child(b.left, ctx);
    if (!l) return l;
    auto r = eval_child(b.right, ctx);
    if (!r) return r;
    return apply_binary(b.op, *l, *r);
  }

  Result<Value> operator()(const Unary& u) const {
    auto v = eval_child(u.operand, ctx);
    if (!v) return v;
    if (u.op == UnaryOp::Neg) {
      if (v->is_float()) return Value::of_float(-v->as_float());
      if (v->is_int()) return Value::of_int(wrap_sub(0, v->as_int()));
      return build_error("'-' (negate) requires Int or Float, got {}", tn(*v));
    }
    if (v->is_bool()) return Value::of_bool(!v->as_bool());
    return build_error("'not' requires Bool, got {}", tn(*v));
  }

  // Arguments are evaluated before the name is checked, so an error inside an argument is reported
  // instead of an unknown function. `pattern` is null unless the parser compiled a literal
  // pattern.
  Result<Value> operator()(const Call& c) const {
    std::vector<Value> args;
    args.reserve(c.args.size());
    for (const NodePtr& a : c.args) {
      auto v = eval_child(a, ctx);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    if (!c.builtin) return unknown_function(c.name);
    return call_builtin(*c.builtin, std::move(args), c.pattern.get());
  }

  // Only the selected branch is evaluated, so an error in the other branch never appears.
  Result<Value> operator()(const If& i) const {
    auto cond = eval_child(i.condition, ctx);
    if (!cond) return cond;
    if (!cond->is_bool())
      return build_error(
          "'if' condition must be Bool, got {} — wrap in a comparison like '> 0' or '!= null'", tn(*cond));
    return eval_child(cond->as_bool() ? i.then_branch : i.else_branch, ctx);
  }

  // Target before index; both must succeed before apply_index sees them.
  Result<Value> operator()(const Index& x) const {
    auto t = eval_child(x.target, ctx);
    if (!t) return t;
    auto i = eval_child(x.index, ctx);
    if (!i) return i;
    return apply_index(*t, *i);
  }
};

Result<Value> eval(const Node& n, const EvalContext& ctx) { return std::visit(NodeEvaluator{ctx}, n.kind); }

}  // namespace

// Entry point; the guard also covers the root, and eval_child covers each level below it.
Result<Value> evaluate(const Node& n, const EvalContext& ctx) {
  return with_stack_guard([&] { return eval(n, ctx); });
}

Result<Value> evaluate(const Expression& e, const EvalContext& ctx) { return evaluate(e.root(), ctx); }

}  // namespace tavelin
