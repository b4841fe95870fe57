// The engine's single error type and the result type every fallible engine
// function returns.
//
// The convention, everywhere in the engine: a function that can fail returns
// Result<T> (std::expected<T, TavelinError>); Result<void> when there is no
// value. Errors are values. A function whose failure is only a reason that
// its caller words into its own message (parse_rfc3339, parse_json, coerce)
// returns a Result<T> as well; the caller reads error().message().
// Per-item failures of batch work are records (NormalizeFailure,
// InterpretFailure), not errors of the batch.
//
// The one thing that throws is resource exhaustion: std::bad_alloc (and the
// std::system_error of a thread that cannot start) propagate as exceptions
// out of any function, up to the binding, which turns them into MemoryError
// or RuntimeError. Nothing else throws across an engine function.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavelin {

class TavelinError {
 public:
  // The five kinds, in this order. Definition: compiling definitions and
  // parsing expressions. Ingest: reading incoming text (RFC 3339, JSON,
  // timestamps, type coercion); its messages reach callers inside other
  // messages. Build: evaluation, interpretation and time rules. Storage and
  // Identity are part of the error model the package shares with its
  // storage layer; no engine code raises them.
  enum class Kind : std::uint8_t { Definition, Ingest, Build, Storage, Identity };

  TavelinError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // One constructor per kind, taking the message as it stands.
  static TavelinError definition(std::string message) { return {Kind::Definition, std::move(message)}; }
  static TavelinError ingest(std::string message) { return {Kind::Ingest, std::move(message)}; }
  static TavelinError build(std::string message) { return {Kind::Build, std::move(message)}; }
  static TavelinError storage(std::string message) { return {Kind::Storage, std::move(message)}; }
  static TavelinError identity(std::string message) { return {Kind::Identity, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The kind's template with the message substituted: "Definition error: {}",
  // "Ingest error: {}", "Build error: {}", "Storage error: {}",
  // "Identity error: {}". No trailing period or newline.
  std::string display() const;

  bool operator==(const TavelinError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// Writes display(): for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, const TavelinError& e);

template <class T>
using Result = std::expected<T, TavelinError>;

// Shorthands for returning an error from a function returning Result<T>:
//   return build_error("Division by zero");
//   return build_error("Cannot apply '{}' to {} and {}", sym, l, r);
template <class... Args>
std::unexpected<TavelinError> definition_error(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(TavelinError::definition(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
std::unexpected<TavelinError> ingest_error(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(TavelinError::ingest(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
std::unexpected<TavelinError> build_error(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(TavelinError::build(fmt::format(f, std::forward<Args>(args)...)));
}

// Early return on error inside a function returning a Result:
//   TAVELIN_TRY(require_object(field, context));
//   TAVELIN_ASSIGN_OR_RETURN(Expression e, parse(text));
//   TAVELIN_ASSIGN_OR_RETURN(auto e, parse(text));
// The error is moved into the caller's Result unchanged.
#define TAVELIN_CONCAT_INNER_(a, b) a##b
#define TAVELIN_CONCAT_(a, b) TAVELIN_CONCAT_INNER_(a, b)

#define TAVELIN_TRY(expr)                                          \
  do {                                                             \
    if (auto tavelin_try_ = (expr); !tavelin_try_)                 \
      return std::unexpected(std::move(tavelin_try_).error());     \
  } while (false)

#define TAVELIN_ASSIGN_OR_RETURN(lhs, expr) \
  TAVELIN_ASSIGN_OR_RETURN_(TAVELIN_CONCAT_(tavelin_result_, __LINE__), lhs, expr)
#define TAVELIN_ASSIGN_OR_RETURN_(tmp, lhs, expr)              \
  auto tmp = (expr);                                           \
  if (!tmp) return std::unexpected(std::move(tmp).error());    \
  lhs = std::move(*tmp)

}  // namespace tavelin
