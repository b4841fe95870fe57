// Turns expression text into an Expression tree.
//
// The parser reads characters directly (no separate tokenizer) and is an
// operator-precedence parser; the tree shapes, the lexical rules and the
// error report are those of the expression language reference.
#pragma once

#include <string_view>

#include "engine/base/error.h"
#include "engine/expression/ast.h"

namespace tavelin {

// Parses `text` (UTF-8); the whole text must be one expression, with
// optional white space around it.
//
// Result: the tree, or a Definition-kind parse error naming the text
// unchanged and carrying the rendered error list. The error reported is the
// one at the furthest byte offset any alternative reached; it renders as
// "at position {}: found {}, expected {}" (found: the character in single
// quotes, or "end of expression"; expected: the union of the items expected
// there joined with ", ", or "something else"). Errors that carry their own
// text render as "at position {}: {}", e.g.
// "at position 0: 'then' is a reserved keyword"; at the same offset they
// take the place of the expected-items rendering. Several renderings are
// joined with "; ".
//
// Integer literals beyond the signed 64-bit range and duration literals
// beyond the unsigned 64-bit range of seconds are errors in the same frame.
// Nesting depth is bounded by memory only. Thread-safe; no shared state.
Result<Expression> parse(std::string_view text);

}  // namespace tavelin
