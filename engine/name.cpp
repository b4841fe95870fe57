/*
 * Backs Name with a process-wide intern table of 16 shards, chosen by string hash, each behind its
 * own reader-writer lock. The table and its strings are never freed, so Name pointers and the keys
 * viewing them stay valid. The empty text bypasses the table.
 */
#include "engine/name.h"

#include <array>
#include <mutex>
#include <shared_mutex>

namespace tavelin {
namespace {

struct Shard {
  std::shared_mutex mu;
  // Keys view the immortal strings they map to.
  std::unordered_map<std::string_view, const std::string*> texts;
};

constexpr std::size_t kShards = 16;

std::array<Shard, kShards>& shards() {
  static auto* s = new std::array<Shard, kShards>();  // immortal
  return *s;
}

const std::string* empty_text() {
  static const std::string* e = new std::string();
  return e;
}

Shard& shard_for(std::string_view text) {
  return shards()[std::hash<std::string_view>()(text) % kShards];
}

}  // namespace

Name::Name() noexcept : p_(empty_text()) {}

std::optional<Name> Name::find(std::string_view text) {
  if (text.empty()) return Name();
  Shard& s = shard_for(text);
  std::shared_lock lock(s.mu);
  auto it = s.texts.find(text);
  if (it == s.texts.end()) return std::nullopt;
  return Name(it->second);
}

Name Name::intern(std::string_view text) {
  if (text.empty()) return Name();
  Shard& s = shard_for(text);
  {
    std::shared_lock lock(s.mu);
    auto it = s.texts.find(text);
    if (it != s.texts.end()) return Name(it->second);
  }
  std::unique_lock lock(s.mu);
  // Checked again under the exclusive lock, because another thread may have interned the text
  // since the shared lock was dropped. A second copy would break comparison by address.
  auto it = s.texts.find(text);
  if (it != s.texts.end()) return Name(it->second);
  const std::string* owned = new std::string(text);  // immortal
  s.texts.emplace(std::string_view(*owned), owned);
  return Name(owned);
}

}  // namespace tavelin
