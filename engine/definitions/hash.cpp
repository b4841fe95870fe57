// Definition digests over canonical JSON text.
#include "engine/definitions/hash.h"

#include "engine/base/sha256.h"

namespace tavelin {

std::string compute_hash(const Json& v) { return sha256_hex(to_json_text(v)); }

}  // namespace tavelin
