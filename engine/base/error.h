// The engine's single error type and the result type every fallible engine
// function returns. Errors are values: nothing in the engine throws across a
// function that can fail.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavelin {

class TavelinError {
 public:
  // The five kinds, in this order.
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
std::unexpected<TavelinError> build_error(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(TavelinError::build(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace tavelin
