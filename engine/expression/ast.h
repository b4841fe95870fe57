// The parsed form of an expression: a tree of nodes of seven kinds, owned by
// an Expression handle.
//
// Each node owns its children (one owner each, nothing shared). A tree is
// immutable once built and may be read by any number of threads at once.
// Copying and destroying a tree never recurse on the thread's stack beyond a
// bounded depth, so trees of any depth (100,000 nested parentheses, a long
// operator chain) are safe to copy and drop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/base/name.h"
#include "engine/base/value.h"
#include "engine/expression/builtin.h"

namespace tavelin {

// Infix operators, in code order.
enum class BinaryOp : std::uint8_t { Eq, Ne, Gt, Lt, Ge, Le, And, Or, Add, Sub, Mul, Div, Pow };
// Prefix operators, in code order.
enum class UnaryOp : std::uint8_t { Not, Neg };

// The symbol of an operator as evaluation messages write it: "==", "!=",
// ">", "<", ">=", "<=", "and", "or", "+", "-", "*", "/", "**".
const char* binary_symbol(BinaryOp op) noexcept;

struct Node;
class Pattern;
using NodePtr = std::unique_ptr<Node>;

// A constant: String, Float, Int, Bool, Duration or Null.
struct Literal {
  Value value;
};

// A dotted name path, at least one segment when produced by the parser.
// Segments are interned, so comparing them with a map key is a pointer
// comparison.
struct Field {
  std::vector<Name> segments;
};

struct Binary {
  BinaryOp op;
  NodePtr left;
  NodePtr right;
};

struct Unary {
  UnaryOp op;
  NodePtr operand;
};

// A built-in function call. `name` is the name as written, namespaced names
// joined with "::" ("str::trim"); `builtin` is its resolved identity, or
// nullopt when no built-in has that name (the evaluator reports it after the
// arguments evaluated).
// `pattern` is set for regex_match and regex_extract whose pattern argument
// is a String literal: the pattern compiled once, when the expression was
// parsed (a pattern that does not compile keeps its error for evaluation).
struct Call {
  std::string name;
  std::optional<Builtin> builtin;
  std::vector<NodePtr> args;
  std::shared_ptr<const Pattern> pattern = nullptr;
};

struct If {
  NodePtr condition;
  NodePtr then_branch;
  NodePtr else_branch;
};

struct Index {
  NodePtr target;
  NodePtr index;
};

struct Node {
  using Kind = std::variant<Literal, Field, Binary, Unary, Call, If, Index>;
  Kind kind;

  explicit Node(Kind k) : kind(std::move(k)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Tears the subtree down iteratively.
  ~Node();
};

// Shorthands for building trees by hand.
NodePtr make_node(Node::Kind k);

// A deep copy of a subtree; stack-safe for any depth.
NodePtr clone(const Node& n);

// An owning handle on one expression tree. Copying copies the tree deeply;
// moving transfers it (a moved-from Expression may only be assigned to,
// copied or destroyed). The default Expression is the literal Null.
class Expression {
 public:
  Expression();
  explicit Expression(NodePtr root);  // root must not be null
  Expression(const Expression& o);
  Expression& operator=(const Expression& o);
  Expression(Expression&& o) noexcept = default;
  Expression& operator=(Expression&& o) noexcept = default;
  ~Expression() = default;

  const Node& root() const noexcept { return *root_; }

 private:
  std::unique_ptr<const Node> root_;
};

// The field names the tree can read from an event: the second segment of
// every path written event.<name>, each once, in no particular order. Walks
// the tree without recursion.
std::vector<Name> event_fields_read(const Node& n);

// A compact S-expression rendering of the tree, for tests and diagnostics:
//   Int 5 -> 5; Float -> 2.5 / 10.0 (always with a '.', or NaN/inf/-inf);
//   String -> "text" (escaped as append_quoted does); true, false, null;
//   Duration -> 90s (seconds, fraction if any); Field -> event.amount;
//   Binary -> (+ a b), (and a b); Unary -> (neg a), (not a);
//   Call -> (call str::trim a); If -> (if c t e); Index -> (index a 0).
std::string to_sexpr(const Expression& e);
std::string to_sexpr(const Node& n);

}  // namespace tavelin
