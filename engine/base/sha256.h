// SHA-256 (FIPS 180-4) in the text form the engine uses for event
// identifiers and definition digests.
#pragma once

#include <string>
#include <string_view>

namespace tavelin {

// SHA-256 of bytes as 64 lowercase hexadecimal digits. Throws std::bad_alloc
// when the digest library cannot allocate (resource exhaustion, as for any
// other allocation); fails in no other way.
std::string sha256_hex(std::string_view bytes);

}  // namespace tavelin
