// Definition digests: SHA-256 over the canonical (compact, key-sorted) JSON
// text of a value, as 64 lowercase hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

#include "engine/json.h"

namespace tavelin {

// The digest of the canonical JSON text of v. Cannot fail.
std::string compute_hash(const Json& v);

// SHA-256 of bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tavelin
