#include "engine/expression/builtin.h"

#include <array>

namespace tavelin {
namespace {

struct Entry {
  std::string_view name;
  int arity;
};

// Indexed by Builtin; generated from TAVELIN_BUILTINS.
constexpr std::array<Entry, kBuiltinCount> kEntries = {{
#define TAVELIN_BUILTIN_ENTRY(id, name, arity, group) {name, arity},
    TAVELIN_BUILTINS(TAVELIN_BUILTIN_ENTRY)
#undef TAVELIN_BUILTIN_ENTRY
}};

}  // namespace

std::optional<Builtin> find_builtin(std::string_view name) noexcept {
  // Names are few; a comparison against those of the same length is enough.
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    if (kEntries[i].name.size() == name.size() && kEntries[i].name == name) return static_cast<Builtin>(i);
  }
  return std::nullopt;
}

std::string_view builtin_name(Builtin b) noexcept { return kEntries[static_cast<std::size_t>(b)].name; }

int builtin_arity(Builtin b) noexcept { return kEntries[static_cast<std::size_t>(b)].arity; }

}  // namespace tavelin
