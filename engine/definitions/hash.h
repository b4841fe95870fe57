// Definition digests: SHA-256 over the canonical (compact, key-sorted) JSON
// text of a value, as 64 lowercase hexadecimal digits.
#pragma once

#include <string>

#include "engine/base/json.h"

namespace tavelin {

// The digest of the canonical JSON text of v. Cannot fail.
std::string compute_hash(const Json& v);

}  // namespace tavelin
