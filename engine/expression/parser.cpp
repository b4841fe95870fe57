/*
 * Turns expression text into an Expression tree by recursive descent with precedence climbing.
 * expr_impl reads optional prefix operators, then an operand with its indexes, then repeatedly
 * takes the infix operator whose binding power kInfix allows. operand_choice tries the literal,
 * call, field and parenthesis forms in a fixed order, backtracking on each failure. Failed matches
 * record what was expected in errors_, which keeps only the items at the furthest position
 * reached, while an out-of-range numeric literal sets fatal_ and stops the parse at once. run
 * renders whichever of the two applies into a Definition error that reports the byte position.
 */
#include "engine/expression/parser.h"
#include "engine/expression/regex.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/stack.h"
#include "engine/base/utf8.h"
#include "engine/base/value_text.h"

namespace tavelin {
namespace {

// ---------------------------------------------------------------------------
// Characters

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Identifiers are ASCII only, while keyword_boundary treats any Unicode alphanumeric as continuing
// a word.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

constexpr std::array<std::string_view, 9> kReserved = {"if",   "or",   "and",  "not",  "then",
                                                       "else", "true", "null", "false"};
// Their rejection texts, in the same order.
constexpr std::array<std::string_view, 9> kReservedMessages = {
    "'if' is a reserved keyword",   "'or' is a reserved keyword",   "'and' is a reserved keyword",
    "'not' is a reserved keyword",  "'then' is a reserved keyword", "'else' is a reserved keyword",
    "'true' is a reserved keyword", "'null' is a reserved keyword", "'false' is a reserved keyword"};

// Linear lookup over the nine reserved words; nullopt when the word is not reserved.
std::optional<std::string_view> reserved_message(std::string_view word) {
  for (std::size_t i = 0; i < kReserved.size(); ++i)
    if (kReserved[i] == word) return kReservedMessages[i];
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Operators

struct InfixOp {
  // Matched literally at the current position, so entries that share a prefix must come longer
  // first in kInfix: '**' before '*', '>=' before '>'.
  std::string_view text;
  std::string_view item;  // as listed among expected items
  // A keyword needs a word boundary after it, so "or" in "a order" is not read as the operator.
  bool keyword;
  BinaryOp op;
  // expr only takes an operator whose left_power is at least the current minimum, and parses its
  // right side with right_power as the new minimum. In a - b - c the inner call has minimum 9, and
  // '-' (8) is refused there, so the result is (a - b) - c; for 2 ** 3 ** 2, right power 12 still
  // admits '**' (13), so it groups to the right.
  int left_power;
  int right_power;
};

// Level L: left-associative 2L / 2L+1, right-associative 2L+1 / 2L. Listed
// in the order they are tried.
constexpr std::array<InfixOp, 15> kInfix = {{
    {"**", "'**'", false, BinaryOp::Pow, 13, 12},
    {"*", "'*'", false, BinaryOp::Mul, 10, 11},
    {"/", "'/'", false, BinaryOp::Div, 10, 11},
    {"+", "'+'", false, BinaryOp::Add, 8, 9},
    {"-", "'-'", false, BinaryOp::Sub, 8, 9},
    {">=", "'>='", false, BinaryOp::Ge, 6, 7},
    {"<=", "'<='", false, BinaryOp::Le, 6, 7},
    {"!=", "'!='", false, BinaryOp::Ne, 6, 7},
    {"==", "'=='", false, BinaryOp::Eq, 6, 7},
    {">", "'>'", false, BinaryOp::Gt, 6, 7},
    {"<", "'<'", false, BinaryOp::Lt, 6, 7},
    {"and", "'and'", true, BinaryOp::And, 4, 5},
    {"&&", "'&&'", false, BinaryOp::And, 4, 5},
    {"or", "'or'", true, BinaryOp::Or, 2, 3},
    {"||", "'||'", false, BinaryOp::Or, 2, 3},
}};

struct PrefixOp {
  std::string_view text;
  std::string_view item;
  bool keyword;
  UnaryOp op;
};

constexpr std::array<PrefixOp, 3> kPrefix = {{
    {"not", "'not'", true, UnaryOp::Not},
    {"!", "'!'", false, UnaryOp::Not},
    {"-", "'-'", false, UnaryOp::Neg},
}};
// Higher than every infix left power, so a prefix operand stops before any infix operator: -2 ** 2
// parses as (-2) ** 2.
constexpr int kPrefixPower = 14;

// ---------------------------------------------------------------------------
// Error bookkeeping: the furthest position any alternative reached before
// failing, with what was expected there.

struct Furthest {
  // pos and the lists are meaningful only once `any` is set.
  bool any = false;
  std::size_t pos = 0;
  // Duplicate items are dropped by a linear scan, so each item appears once.
  std::vector<std::string_view> expected;  // static texts, insertion order
  std::vector<std::string_view> custom;    // errors carrying their own text

  void add_expected(std::size_t at, std::string_view item) {
    if (!reach(at)) return;
    for (auto e : expected)
      if (e == item) return;
    expected.push_back(item);
  }
  void add_custom(std::size_t at, std::string_view text) {
    if (!reach(at)) return;
    for (auto e : custom)
      if (e == text) return;
    custom.push_back(text);
  }
  // Whether an error at `at` is kept; moves the frontier forward.
  bool reach(std::size_t at) {
    // Items recorded at an earlier position than the frontier are discarded.
    if (any && at < pos) return false;
    // A position further than the frontier resets both lists before the item is kept.
    if (!any || at > pos) {
      any = true;
      pos = at;
      expected.clear();
      custom.clear();
    }
    return true;
  }
  // Keeps the further of the two frontiers; at equal positions the lists are united.
  void merge(Furthest&& o) {
    if (!o.any) return;
    if (!any || o.pos > pos) {
      *this = std::move(o);
      return;
    }
    if (o.pos < pos) return;
    for (auto e : o.expected) add_expected(pos, e);
    for (auto c : o.custom) add_custom(pos, c);
  }
};

// Parses one text; run is meant to be called once, since errors_ and fatal_ keep state from the
// previous parse.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Expression> run() {
    std::size_t pos = 0;
    // Minimum power 0 admits every infix operator at the top level.
    NodePtr root = expr(pos, 0);
    if (root) {
      std::size_t end = skip_ws(pos);
      if (end == text_.size()) return Expression(std::move(root));
      // Leftover text after a complete expression is reported at the first byte that is not white
      // space.
      errors_.add_expected(end, "end of input");
    }
    return std::unexpected(TavelinError::definition(
        fmt::format("Parse error in '{}': {}", text_, render())));
  }

 private:
  std::string_view text_;
  Furthest errors_;
  // A literal out of range ends the parse at once: no other reading of the
  // digits exists.
  std::optional<std::pair<std::size_t, std::string>> fatal_;

  bool at_end(std::size_t p) const { return p >= text_.size(); }

  // Steps over whole scalars that are Unicode white space, not only ASCII spaces.
  std::size_t skip_ws(std::size_t p) const {
    while (p < text_.size()) {
      ScalarAt cp = scalar_at(text_, p);
      if (!is_unicode_white_space(cp.c)) break;
      p += cp.len;
    }
    return p;
  }

  // A keyword ends where the next character is neither '_' nor alphanumeric.
  bool keyword_boundary(std::size_t p) const {
    if (p >= text_.size()) return true;
    // '_' is not alphanumeric but continues an identifier, so "if_x" must not be read as the
    // keyword "if".
    if (text_[p] == '_') return false;
    return !is_unicode_alphanumeric(scalar_at(text_, p).c);
  }

  // Matches `word` at p (with the keyword boundary when `keyword`); on a
  // miss records `item` as expected at p.
  bool match(std::size_t p, std::string_view word, bool keyword, std::string_view item) {
    if (text_.substr(p, word.size()) == word && (!keyword || keyword_boundary(p + word.size())))
      return true;
    // A failure on the keyword boundary is recorded in the same way as a text mismatch.
    errors_.add_expected(p, item);
    return false;
  }

  bool match_char(std::size_t p, char c, std::string_view item) {
    if (p < text_.size() && text_[p] == c) return true;
    errors_.add_expected(p, item);
    return false;
  }

  // ---- expressions -------------------------------------------------------

  NodePtr expr(std::size_t& pos, int min_power) {
    // Each descent into a sub-expression passes through here: prefix operands, right sides,
    // arguments, branches, indexes and parentheses.
    return with_stack_guard([&] { return expr_impl(pos, min_power); });
  }

  NodePtr expr_impl(std::size_t& pos, int min_power) {
    // Once fatal_ is set, every level returns at once so backtracking finds no other reading.
    if (fatal_) return nullptr;
    std::size_t p = skip_ws(pos);
    NodePtr left;
    // At most one prefix operator is applied at this level; a further one is read by the recursive
    // call, as in "not -x".
    for (const PrefixOp& pre : kPrefix) {
      if (!match(p, pre.text, pre.keyword, pre.item)) continue;
      std::size_t q = p + pre.text.size();
      NodePtr operand = expr(q, kPrefixPower);
      if (operand) {
        left = make_node(Unary{pre.op, std::move(operand)});
        p = q;
      }
      // On failure the operator is undone and the operand read as if it
      // were not there.
      break;
    }
    if (fatal_) return nullptr;
    if (!left) {
      left = operand_with_indexes(p);
      if (!left) return nullptr;
    }
    // 1 + 2 * 3: '+' reads its right side with minimum 9, where '*' (10) is admitted, so the
    // result is 1 + (2 * 3).
    for (;;) {
      if (fatal_) return nullptr;
      std::size_t q = skip_ws(p);
      bool applied = false;
      for (const InfixOp& op : kInfix) {
        if (op.left_power < min_power) continue;
        if (!match(q, op.text, op.keyword, op.item)) continue;
        std::size_t r = q + op.text.size();
        NodePtr right = expr(r, op.right_power);
        // When an operator's right side fails, the next table entry is tried from the same
        // position.
        if (!right) {
          if (fatal_) return nullptr;
          continue;
        }
        left = make_node(Binary{op.op, std::move(left), std::move(right)});
        p = r;
        applied = true;
        break;
      }
      if (!applied) break;
    }
    // pos stays before any trailing white space; callers skip it themselves.
    pos = p;
    return left;
  }

  // An operand followed by zero or more `[index]`; p is past white space.
  NodePtr operand_with_indexes(std::size_t& p) {
    NodePtr n = operand(p);
    if (!n) return nullptr;
    for (;;) {
      std::size_t q = skip_ws(p);
      // If the index or its ']' fails, the loop stops before the '[', which the caller then finds
      // as leftover text.
      if (!match_char(q, '[', "'['")) break;
      ++q;
      NodePtr index = expr(q, 0);
      if (!index) break;
      q = skip_ws(q);
      if (!match_char(q, ']', "']'")) break;
      // Each index wraps the previous node, so a[1][2] is Index(Index(a, 1), 2).
      n = make_node(Index{std::move(n), std::move(index)});
      p = q + 1;
    }
    return n;
  }

  // The operand choice, named "expression": what fails at its very start is
  // reported as the construct, not as the items of its alternatives.
  NodePtr operand(std::size_t& p) {
    // The outer errors are set aside so that only this operand's own errors are inspected, then
    // merged back afterwards.
    Furthest outer = std::move(errors_);
    errors_ = Furthest{};
    std::size_t start = p;
    NodePtr n = operand_choice(p);
    // Only expected items are renamed; custom texts such as a reserved-word message are kept as
    // they are.
    if (errors_.any && errors_.pos == start && !errors_.expected.empty()) {
      errors_.expected.clear();
      errors_.expected.push_back("expression");
    }
    outer.merge(std::move(errors_));
    errors_ = std::move(outer);
    return n;
  }

  // The order matters: keywords are tried before calls and fields so "true" is not a field, and
  // duration, float and integer share a digit prefix, so "5m", "5.0" and "5" each reach their own
  // form. fatal_ is checked between alternatives because nested literals inside earlier ones can
  // set it.
  NodePtr operand_choice(std::size_t& p) {
    NodePtr n;
    if ((n = if_then_else(p))) return n;
    if ((n = keyword_literal(p))) return n;
    if (fatal_) return nullptr;
    if ((n = duration_literal(p))) return n;
    if (fatal_) return nullptr;
    if ((n = float_literal(p))) return n;
    if ((n = integer_literal(p))) return n;
    if (fatal_) return nullptr;
    if ((n = string_literal(p))) return n;
    if ((n = call(p))) return n;
    if (fatal_) return nullptr;
    if ((n = field_access(p))) return n;
    if ((n = parenthesized(p))) return n;
    return nullptr;
  }

  NodePtr if_then_else(std::size_t& pos) {
    std::size_t p = pos;
    // The keyword boundary keeps "iffy" from being read as "if"; then and else are both required,
    // so a missing else fails the whole form.
    if (!match(p, "if", true, "'if'")) return nullptr;
    p += 2;
    NodePtr cond = expr(p, 0);
    if (!cond) return nullptr;
    p = skip_ws(p);
    if (!match(p, "then", true, "'then'")) return nullptr;
    p += 4;
    NodePtr then_branch = expr(p, 0);
    if (!then_branch) return nullptr;
    p = skip_ws(p);
    if (!match(p, "else", true, "'else'")) return nullptr;
    p += 4;
    NodePtr else_branch = expr(p, 0);
    if (!else_branch) return nullptr;
    pos = p;
    return make_node(If{std::move(cond), std::move(then_branch), std::move(else_branch)});
  }

  NodePtr keyword_literal(std::size_t& p) {
    if (match(p, "true", true, "'true'")) {
      p += 4;
      return make_node(Literal{Value::of_bool(true)});
    }
    if (match(p, "false", true, "'false'")) {
      p += 5;
      return make_node(Literal{Value::of_bool(false)});
    }
    if (match(p, "null", true, "'null'")) {
      p += 4;
      return make_node(Literal{Value::null()});
    }
    return nullptr;
  }

  // The end of the digit run starting at p (p itself when there is none, in
  // which case "digit" is recorded as expected).
  std::size_t digits(std::size_t p) {
    std::size_t q = p;
    while (q < text_.size() && is_digit(text_[q])) ++q;
    if (q == p) errors_.add_expected(p, "digit");
    return q;
  }

  static std::optional<std::uint64_t> read_u64(std::string_view ds) { return parse_decimal_u64(ds); }

  // The unit letter must follow the digits directly: "90m" is 5400 seconds, while "90 m" is not a
  // duration.
  NodePtr duration_literal(std::size_t& p) {
    std::size_t q = digits(p);
    if (q == p) return nullptr;
    std::uint64_t factor = 0;
    if (q < text_.size()) {
      switch (text_[q]) {
        case 'd': factor = 86400; break;
        case 'h': factor = 3600; break;
        case 'm': factor = 60; break;
        case 's': factor = 1; break;
        default: break;
      }
    }
    if (factor == 0) {
      for (auto item : {"'d'", "'h'", "'m'", "'s'"}) errors_.add_expected(q, item);
      return nullptr;
    }
    std::optional<std::uint64_t> count = read_u64(text_.substr(p, q - p));
    std::uint64_t secs = 0;
    if (!count || __builtin_mul_overflow(*count, factor, &secs)) {
      // The message quotes the digits together with the unit letter.
      fatal_.emplace(p, fmt::format("duration literal '{}' is out of range", text_.substr(p, q + 1 - p)));
      return nullptr;
    }
    p = q + 1;
    return make_node(Literal{Value::of_duration(Duration{secs, 0})});
  }

  // Digits are required on both sides of the '.', so "1." and ".5" are not floats.
  NodePtr float_literal(std::size_t& p) {
    std::size_t q = digits(p);
    if (q == p) return nullptr;
    if (!match_char(q, '.', "'.'")) return nullptr;
    std::size_t r = digits(q + 1);
    if (r == q + 1) return nullptr;
    std::string_view s = text_.substr(p, r - p);
    double d = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Too large reads as infinity, too small as zero.
      bool large = text_.find_first_not_of('0', p) < q;
      d = large ? std::numeric_limits<double>::infinity() : 0.0;
    }
    p = r;
    return make_node(Literal{Value::of_float(d)});
  }

  NodePtr integer_literal(std::size_t& p) {
    std::size_t q = digits(p);
    if (q == p) return nullptr;
    std::optional<std::uint64_t> v = read_u64(text_.substr(p, q - p));
    // The bound is INT64_MAX because a minus sign is parsed as negation, so the most negative Int
    // cannot be written as a literal.
    if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fatal_.emplace(p, fmt::format("integer literal '{}' is out of range for a 64-bit signed integer",
                                    text_.substr(p, q - p)));
      return nullptr;
    }
    p = q;
    return make_node(Literal{Value::of_int(static_cast<std::int64_t>(*v))});
  }

  NodePtr string_literal(std::size_t& pos) {
    std::size_t p = pos;
    char quote;
    // Either quote opens the literal, and only the same quote closes it.
    if (p < text_.size() && (text_[p] == '"' || text_[p] == '\'')) {
      quote = text_[p];
    } else {
      errors_.add_expected(p, "'\"'");
      errors_.add_expected(p, "'''");
      return nullptr;
    }
    std::string_view close_item = quote == '"' ? "'\"'" : "'''";
    ++p;
    std::string out;
    for (;;) {
      if (p >= text_.size()) {
        errors_.add_expected(p, "'\\'");
        errors_.add_expected(p, close_item);
        errors_.add_expected(p, "any");
        return nullptr;
      }
      char c = text_[p];
      if (c == quote) {
        ++p;
        break;
      }
      if (c == '\\') {
        char e = p + 1 < text_.size() ? text_[p + 1] : '\0';
        char r;
        switch (e) {
          case '\\': r = '\\'; break;
          case '"': r = '"'; break;
          case '\'': r = '\''; break;
          case 'n': r = '\n'; break;
          case 'r': r = '\r'; break;
          case 't': r = '\t'; break;
          // Any other escape fails, listing the valid escape letters as expected just after the
          // backslash.
          default:
            for (auto item : {"'\\'", "'\"'", "'''", "'n'", "'r'", "'t'"}) errors_.add_expected(p + 1, item);
            return nullptr;
        }
        out += r;
        p += 2;
        continue;
      }
      // Bytes other than the quote and the backslash are copied as they are, so UTF-8 and raw
      // newlines pass through unchanged.
      out += c;
      ++p;
    }
    pos = p;
    return make_node(Literal{Value::of_string(out)});
  }

  // An identifier at p: its end, or p when there is none ("identifier"
  // recorded as expected).
  std::size_t identifier(std::size_t p) {
    if (p >= text_.size() || !is_ident_start(text_[p])) {
      errors_.add_expected(p, "identifier");
      return p;
    }
    std::size_t q = p + 1;
    while (q < text_.size() && is_ident_char(text_[q])) ++q;
    return q;
  }

  // An identifier that may not be a reserved word.
  std::size_t unreserved_identifier(std::size_t p) {
    std::size_t q = identifier(p);
    if (q == p) return p;
    if (auto msg = reserved_message(text_.substr(p, q - p))) {
      // A custom text is preferred by render over the expected items at the same position.
      errors_.add_custom(p, *msg);
      return p;
    }
    return q;
  }

  NodePtr call(std::size_t& pos) {
    std::size_t p = pos;
    std::size_t q = unreserved_identifier(p);
    if (q == p) return nullptr;
    std::size_t name_end = q;
    if (text_.substr(q, 2) == "::") {
      std::size_t r = unreserved_identifier(q + 2);
      // Only one "::" level is allowed; when no identifier follows it, the "::" is left unread and
      // the '(' test then fails there.
      if (r != q + 2) name_end = r;
    } else {
      errors_.add_expected(q, "'::'");
    }
    std::string name(text_.substr(p, name_end - p));
    q = skip_ws(name_end);
    if (!match_char(q, '(', "'('")) return nullptr;
    ++q;
    std::vector<NodePtr> args;
    for (;;) {
      q = skip_ws(q);
      if (match_char(q, ')', "')'")) {
        ++q;
        break;
      }
      NodePtr arg = expr(q, 0);
      // A failing argument fails the whole call, so a trailing comma as in f(a,) is rejected.
      if (!arg) return nullptr;
      args.push_back(std::move(arg));
      q = skip_ws(q);
      if (match_char(q, ',', "','")) {
        ++q;
        continue;
      }
      if (!match_char(q, ')', "')'")) return nullptr;
      ++q;
      break;
    }
    pos = q;
    // Unknown names still produce a Call node with no id.
    std::optional<Builtin> id = find_builtin(name);
    std::shared_ptr<const Pattern> pattern;
    // The pattern is compiled here only for the right number of arguments and a string-literal
    // pattern; otherwise the cache supplies it at each evaluation.
    if ((id == Builtin::RegexMatch || id == Builtin::RegexExtract) &&
        args.size() == static_cast<std::size_t>(builtin_arity(*id))) {
      if (const auto* lit = std::get_if<Literal>(&args[1]->kind); lit != nullptr && lit->value.is_string())
        pattern = Pattern::compile(lit->value.as_string());
    }
    return make_node(Call{std::move(name), id, std::move(args), std::move(pattern)});
  }

  NodePtr field_access(std::size_t& pos) {
    std::size_t p = pos;
    std::size_t q = unreserved_identifier(p);
    if (q == p) return nullptr;
    std::vector<Name> segments;
    segments.push_back(Name::intern(text_.substr(p, q - p)));
    for (;;) {
      if (!match_char(q, '.', "'.'")) break;
      // Segments after the first may be reserved words, and the '.' must touch both identifiers.
      std::size_t r = identifier(q + 1);
      // A trailing '.' with no identifier after it is left unread.
      if (r == q + 1) break;
      segments.push_back(Name::intern(text_.substr(q + 1, r - q - 1)));
      q = r;
    }
    pos = q;
    return make_node(Field{std::move(segments)});
  }

  NodePtr parenthesized(std::size_t& pos) {
    std::size_t p = pos;
    if (!match_char(p, '(', "'('")) return nullptr;
    ++p;
    NodePtr inner = expr(p, 0);
    if (!inner) return nullptr;
    p = skip_ws(p);
    if (!match_char(p, ')', "')'")) return nullptr;
    pos = p + 1;
    // No node marks the parentheses; the inner tree is returned as it is.
    return inner;
  }

  // ---- error text --------------------------------------------------------

  std::string found_at(std::size_t p) const {
    // Names the single scalar at the error position, or the end of the text.
    if (p >= text_.size()) return "end of expression";
    ScalarAt cp = scalar_at(text_, p);
    if (cp.c < 0) return "'\xEF\xBF\xBD'";  // a malformed byte shows as U+FFFD
    return fmt::format("'{}'", text_.substr(p, cp.len));
  }

  std::string render() const {
    // A fatal literal error replaces all other error text.
    if (fatal_) return fmt::format("at position {}: {}", fatal_->first, fatal_->second);
    // Positions are byte offsets into the text, not scalar counts.
    std::size_t at = errors_.any ? errors_.pos : 0;
    std::vector<std::string> parts;
    for (auto c : errors_.custom) parts.push_back(fmt::format("at position {}: {}", at, c));
    if (parts.empty()) {
      std::string expected;
      for (auto e : errors_.expected) {
        if (!expected.empty()) expected += ", ";
        expected += e;
      }
      // Reached only when no item was recorded at the error position.
      if (expected.empty()) expected = "something else";
      parts.push_back(fmt::format("at position {}: found {}, expected {}", at, found_at(at), expected));
    }
    return fmt::format("{}", fmt::join(parts, "; "));
  }
};

}  // namespace

Result<Expression> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace tavelin
