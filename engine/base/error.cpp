/*
 * Renders a TavelinError as its kind's fixed prefix followed by the message, with the string
 * reserved to its final size before appending, and streams that same text through operator<<.
 */
#include "engine/base/error.h"

#include <ostream>

namespace tavelin {

std::string TavelinError::display() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::Definition: prefix = "Definition error: "; break;
    case Kind::Ingest: prefix = "Ingest error: "; break;
    case Kind::Build: prefix = "Build error: "; break;
    case Kind::Storage: prefix = "Storage error: "; break;
    case Kind::Identity: prefix = "Identity error: "; break;
  }
  std::string out;
  out.reserve(prefix.size() + message_.size());
  out.append(prefix).append(message_);
  return out;
}

std::ostream& operator<<(std::ostream& out, const TavelinError& e) { return out << e.display(); }

}  // namespace tavelin
