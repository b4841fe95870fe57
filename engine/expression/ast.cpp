/*
 * Operations on expression trees: node destruction without recursion, collecting the event fields
 * an expression reads, deep copying behind Expression's copy operations, and rendering as
 * S-expression text. Every walk reaches children through for_each_child, which visits the child
 * slots of each node kind in one fixed order. The destructor and event_fields_read walk with
 * explicit work lists. Cloning and rendering recurse one level per child, and each level runs
 * inside with_stack_guard.
 */
#include "engine/expression/ast.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/base/stack.h"
#include "engine/base/utf8.h"

namespace tavelin {

// The switch returns a symbol for each named BinaryOp; "?" is reached only for a value outside
// them.
const char* binary_symbol(BinaryOp op) noexcept {
  switch (op) {
    case BinaryOp::Eq: return "==";
    case BinaryOp::Ne: return "!=";
    case BinaryOp::Gt: return ">";
    case BinaryOp::Lt: return "<";
    case BinaryOp::Ge: return ">=";
    case BinaryOp::Le: return "<=";
    case BinaryOp::And: return "and";
    case BinaryOp::Or: return "or";
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    case BinaryOp::Pow: return "**";
  }
  return "?";
}

namespace {

// Calls f on each child slot of n (a Node or a const Node), in order.
template <class N, class F>
void for_each_child(N& n, F&& f) {
  // Literal and Field have no child slots, so f is never called for them. Empty slots are passed
  // too, and each caller checks for null. Slots are passed by reference, so the destructor can
  // move children out through them.
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Binary>) {
          f(k.left);
          f(k.right);
        } else if constexpr (std::is_same_v<K, Unary>) {
          f(k.operand);
        } else if constexpr (std::is_same_v<K, Call>) {
          for (auto& a : k.args) f(a);
        } else if constexpr (std::is_same_v<K, If>) {
          f(k.condition);
          f(k.then_branch);
          f(k.else_branch);
        } else if constexpr (std::is_same_v<K, Index>) {
          f(k.target);
          f(k.index);
        }
      },
      n.kind);
}

}  // namespace

Node::~Node() {
  // Detach the children before this node's members go, and dismantle them
  // from a work list: each node taken off the list has had its own children
  // moved out, so no destructor below recurses.
  std::vector<NodePtr> pending;
  for_each_child(*this, [&](NodePtr& c) {
    if (c) pending.push_back(std::move(c));
  });
  // The work list grows by the children of each node taken off it, so the call depth stays fixed
  // however deep the tree is.
  while (!pending.empty()) {
    NodePtr n = std::move(pending.back());
    pending.pop_back();
    for_each_child(*n, [&](NodePtr& c) {
      if (c) pending.push_back(std::move(c));
    });
    // n is destroyed here with no children left.
  }
}

namespace {
// Made at load time, before any engine object's names.
const Name kEventName = Name::global("event");
}  // namespace

// The list is a stack: children are pushed in order and popped last first, so later children are
// visited first. For event.a + event.b, event.b is popped before event.a, giving [b, a]. A
// one-segment "event" adds nothing, and event.a.b contributes a.
std::vector<Name> event_fields_read(const Node& root) {
  const Name event_name = kEventName;
  std::vector<Name> names;
  std::vector<const Node*> pending{&root};
  while (!pending.empty()) {
    const Node* n = pending.back();
    pending.pop_back();
    // A Field has no children, so the walk moves on.
    if (const auto* f = std::get_if<Field>(&n->kind)) {
      if (f->segments.size() >= 2 && f->segments[0] == event_name &&
          std::find(names.begin(), names.end(), f->segments[1]) == names.end())
        names.push_back(f->segments[1]);
      continue;
    }
    for_each_child(*n, [&](const NodePtr& c) {
      if (c) pending.push_back(c.get());
    });
  }
  return names;
}

NodePtr make_node(Node::Kind k) { return std::make_unique<Node>(std::move(k)); }

namespace {

NodePtr clone_ptr(const NodePtr& p);

NodePtr clone_node(const Node& n) {
  return std::visit(
      [](const auto& k) -> NodePtr {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Literal>) {
          return make_node(Literal{k.value});
        } else if constexpr (std::is_same_v<K, Field>) {
          return make_node(Field{k.segments});
        } else if constexpr (std::is_same_v<K, Binary>) {
          // The named local makes the left clone run before the right one, since the order in
          // which function arguments are evaluated is unspecified.
          NodePtr l = clone_ptr(k.left);
          return make_node(Binary{k.op, std::move(l), clone_ptr(k.right)});
        } else if constexpr (std::is_same_v<K, Unary>) {
          return make_node(Unary{k.op, clone_ptr(k.operand)});
        } else if constexpr (std::is_same_v<K, Call>) {
          std::vector<NodePtr> args;
          args.reserve(k.args.size());
          for (const auto& a : k.args) args.push_back(clone_ptr(a));
          // Only the argument subtrees are deep-cloned; name, builtin and pattern are copied as
          // they stand.
          return make_node(Call{k.name, k.builtin, std::move(args), k.pattern});
        } else if constexpr (std::is_same_v<K, If>) {
          NodePtr c = clone_ptr(k.condition);
          NodePtr t = clone_ptr(k.then_branch);
          return make_node(If{std::move(c), std::move(t), clone_ptr(k.else_branch)});
        } else {
          // This last branch takes the remaining kind, Index.
          NodePtr t = clone_ptr(k.target);
          return make_node(Index{std::move(t), clone_ptr(k.index)});
        }
      },
      n.kind);
}

NodePtr clone_ptr(const NodePtr& p) {
  // An empty child slot stays empty in the copy.
  if (!p) return nullptr;
  return with_stack_guard([&] { return clone_node(*p); });
}

}  // namespace

NodePtr clone(const Node& n) {
  return with_stack_guard([&] { return clone_node(n); });
}

// A default Expression holds a Null literal, so its root is never null.
Expression::Expression() : root_(make_node(Literal{Value::null()})) {}

Expression::Expression(NodePtr root) : root_(std::move(root)) {}

// The copy owns a separate deep clone of the tree; a null root copies as null.
Expression::Expression(const Expression& o) : root_(o.root_ ? clone(*o.root_) : nullptr) {}

Expression& Expression::operator=(const Expression& o) {
  // Self-assignment is skipped, which avoids cloning a tree only to replace it with itself.
  if (this != &o) root_ = o.root_ ? clone(*o.root_) : nullptr;
  return *this;
}

namespace {

// A float that prints as a whole number gets ".0" added, so 3.0 renders as "3.0" and not "3". Text
// containing '.', 'e', 'n' or 'i' (as in "1e+20", "inf", "nan") is left alone. A duration renders
// as seconds with nine fraction digits only when nanos is non-zero: {90, 0} gives "90s" and {1,
// 500000000} gives "1.500000000s".
void sexpr_literal(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::String:
      append_quoted(v.as_string(), out);
      break;
    case ValueKind::Float: {
      std::string s = fmt::format("{}", v.as_float());
      if (s.find_first_of(".eni") == std::string::npos) s += ".0";
      out += s;
      break;
    }
    case ValueKind::Int: out += fmt::format("{}", v.as_int()); break;
    case ValueKind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case ValueKind::Duration: {
      Duration d = v.as_duration();
      out += fmt::format("{}", d.secs);
      if (d.nanos != 0) out += fmt::format(".{:09}", d.nanos);
      out += 's';
      break;
    }
    case ValueKind::DateTime: out += fmt::format("<datetime {}.{:09}>", v.as_datetime().secs, v.as_datetime().nanos); break;
    case ValueKind::Array: out += "<array>"; break;
    case ValueKind::Null: out += "null"; break;
  }
}

void sexpr(const Node& n, std::string& out);

void sexpr_child(const NodePtr& p, std::string& out) {
  out += ' ';
  if (!p) {
    out += "<none>";
    return;
  }
  with_stack_guard([&] { sexpr(*p, out); });
}

// Field segments are joined with '.'. Operators come first, so a + 2 renders as "(+ a 2)". A Unary
// whose op is not Neg renders as "not". A call with no arguments renders as "(call name)".
void sexpr(const Node& n, std::string& out) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Literal>) {
          sexpr_literal(k.value, out);
        } else if constexpr (std::is_same_v<K, Field>) {
          for (std::size_t i = 0; i < k.segments.size(); ++i) {
            if (i) out += '.';
            out += k.segments[i].view();
          }
        } else if constexpr (std::is_same_v<K, Binary>) {
          out += '(';
          out += binary_symbol(k.op);
          sexpr_child(k.left, out);
          sexpr_child(k.right, out);
          out += ')';
        } else if constexpr (std::is_same_v<K, Unary>) {
          out += k.op == UnaryOp::Neg ? "(neg" : "(not";
          sexpr_child(k.operand, out);
          out += ')';
        } else if constexpr (std::is_same_v<K, Call>) {
          out += "(call ";
          out += k.name;
          for (const auto& a : k.args) sexpr_child(a, out);
          out += ')';
        } else if constexpr (std::is_same_v<K, If>) {
          out += "(if";
          sexpr_child(k.condition, out);
          sexpr_child(k.then_branch, out);
          sexpr_child(k.else_branch, out);
          out += ')';
        } else {
          out += "(index";
          sexpr_child(k.target, out);
          sexpr_child(k.index, out);
          out += ')';
        }
      },
      n.kind);
}

}  // namespace

// Renders into a single buffer that is built up in place by the recursive calls.
std::string to_sexpr(const Node& n) {
  std::string out;
  with_stack_guard([&] { sexpr(n, out); });
  return out;
}

std::string to_sexpr(const Expression& e) { return to_sexpr(e.root()); }

}  // namespace tavelin
