/*
 * Implements Store with two ShardedMaps: a set of EntityState values found by their entity_id, and
 * a map from an owned (entity type, hint) string pair to an entity id. Both tables use transparent
 * hash and equality, so a caller's string_views are hashed and compared without building a key,
 * and ShardedMap picks the shard from that same hash. The entity writers and bulk_load_identity
 * move replaced or removed data out of the table, so it is destroyed after the shard's lock is
 * released.
 */
#include "engine/store.h"

#include <unordered_map>
#include <unordered_set>

#include "engine/sharded_map.h"

namespace tavelin {
namespace {

// Entities are kept in a set keyed by their own entity_id, so the id is
// stored once; lookups by a bare id go through the transparent hash and
// equality.
struct EntityIdHash {
  using is_transparent = void;
  // Both overloads end here, so a stored state and its bare id hash alike; ShardedMap hashes the
  // lookup key with this same hasher, so a string_view reaches the same shard and bucket as the
  // stored state.
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>()(id); }
  std::size_t operator()(const EntityState& e) const noexcept { return (*this)(std::string_view(e.entity_id)); }
};

struct EntityIdEq {
  using is_transparent = void;
  static std::string_view id(std::string_view s) noexcept { return s; }
  static std::string_view id(const EntityState& e) noexcept { return e.entity_id; }
  // Compares the ids of any mix of string_view and EntityState arguments, as the set's transparent
  // find needs.
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return id(a) == id(b);
  }
};

using EntityTable = std::unordered_set<EntityState, EntityIdHash, EntityIdEq>;

// The identity cache is keyed by the (entity type, hint value) pair itself.
using IdentityKey = std::pair<std::string, std::string>;
using IdentityView = std::pair<std::string_view, std::string_view>;

struct IdentityHash {
  using is_transparent = void;
  std::size_t operator()(IdentityView k) const noexcept {
    const std::size_t a = std::hash<std::string_view>()(k.first);
    const std::size_t b = std::hash<std::string_view>()(k.second);
    // Combines the two hashes asymmetrically: a is shifted into the result while b is only offset,
    // so swapping type and hint generally changes the hash.
    return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  }
  // The owned key reduces to a view, so stored entries and view lookups agree on hash and
  // therefore on shard.
  std::size_t operator()(const IdentityKey& k) const noexcept { return (*this)(IdentityView(k.first, k.second)); }
};

struct IdentityEq {
  using is_transparent = void;
  static IdentityView view(const IdentityKey& k) noexcept { return {k.first, k.second}; }
  static IdentityView view(IdentityView k) noexcept { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) == view(b);
  }
};

using IdentityTable = std::unordered_map<IdentityKey, std::string, IdentityHash, IdentityEq>;

}  // namespace

struct Store::Impl {
  ShardedMap<EntityTable> entities;
  ShardedMap<IdentityTable> identity;

  void store(EntityState state) {
    // id views state's own string; it is used only to choose the shard and for the find, both
    // before state is moved or swapped.
    const std::string_view id = state.entity_id;
    entities.write(id, [&](EntityTable& t) {
      auto it = t.find(id);
      if (it == t.end()) {
        t.insert(std::move(state));
      } else {
        // Replace through the node so the element can be changed; the old
        // state ends up in `state` and is destroyed after the lock is gone.
        auto node = t.extract(it);
        // The new state has the same entity_id as the old, so the node goes back under the same
        // key in the same shard.
        std::swap(node.value(), state);
        t.insert(std::move(node));
      }
    });
  }
};

Store::Store() : impl_(new Impl()) {}
Store::~Store() { delete impl_; }

std::optional<EntityState> Store::get_entity(std::string_view id) const {
  return impl_->entities.read(id, [&](const EntityTable& t) -> std::optional<EntityState> {
    auto it = t.find(id);
    if (it == t.end()) return std::nullopt;
    return *it;
  });
}

std::optional<EntityState> Store::get_entity_if(std::string_view id, const EntityFilter& keep) const {
  return impl_->entities.read(id, [&](const EntityTable& t) -> std::optional<EntityState> {
    auto it = t.find(id);
    if (it == t.end() || !keep(*it)) return std::nullopt;
    return *it;
  });
}

void Store::load_entity(EntityState state) { impl_->store(std::move(state)); }

void Store::update_entity(EntityState state) { impl_->store(std::move(state)); }

std::optional<EntityState> Store::remove_entity(std::string_view id) {
  // The node is extracted under the write lock, and an empty node_type stands for absent; the
  // value is moved out and the node freed only after the lock is released.
  EntityTable::node_type node = impl_->entities.write(id, [&](EntityTable& t) -> EntityTable::node_type {
    auto it = t.find(id);
    if (it == t.end()) return {};
    return t.extract(it);
  });
  if (node.empty()) return std::nullopt;
  return std::move(node.value());
}

std::size_t Store::entity_count() const { return impl_->entities.size(); }

void Store::clear() { impl_->entities.clear(); }

void Store::for_each_entity(const std::function<void(const EntityState&)>& f) const {
  impl_->entities.for_each_shard([&](const EntityTable& t) {
    for (const EntityState& e : t) f(e);
  });
}

std::vector<EntityState> Store::select_entities(const EntityFilter& keep, Pool& pool) const {
  using Entities = ShardedMap<EntityTable>;
  // One vector per shard: task i writes only kept[i], so kept needs no lock.
  std::vector<std::vector<EntityState>> kept(Entities::shard_count());
  pool.parallel_for(Entities::shard_count(), [&](std::size_t i) {
    impl_->entities.read_shard(i, [&](const EntityTable& t) {
      for (const EntityState& e : t)
        if (keep(e)) kept[i].push_back(e);
    });
  });
  // The total is counted first so out allocates once; appending in shard index order gives
  // for_each_entity's order, and the copies are moved since kept is local.
  std::size_t n = 0;
  for (const auto& k : kept) n += k.size();
  std::vector<EntityState> out;
  out.reserve(n);
  for (auto& k : kept)
    for (EntityState& e : k) out.push_back(std::move(e));
  return out;
}

std::optional<std::string> Store::get_identity(std::string_view entity_type, std::string_view hint) const {
  // The view points at the caller's strings; the transparent hash and equality look it up without
  // copying them.
  const IdentityView key(entity_type, hint);
  return impl_->identity.read(key, [&](const IdentityTable& t) -> std::optional<std::string> {
    auto it = t.find(key);
    if (it == t.end()) return std::nullopt;
    return it->second;
  });
}

void Store::bulk_load_identity(std::vector<std::tuple<std::string, std::string, std::string>> triples) {
  // Each triple takes its own shard's lock separately, so other threads may see part of a batch
  // applied.
  for (auto& [type, hint, id] : triples) {
    // key views type and hint; it is used only before they are moved into a new entry.
    const IdentityView key(type, hint);
    impl_->identity.write(key, [&](IdentityTable& t) {
      auto it = t.find(key);
      if (it == t.end()) {
        t.emplace(IdentityKey(std::move(type), std::move(hint)), std::move(id));
      } else {
        it->second.swap(id);  // the old id is freed outside the lock
      }
    });
  }
}

void Store::remove_identity_batch(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // As with bulk loads, each pair is removed under its own shard lock, not as one atomic batch.
  for (const auto& [type, hint] : pairs) {
    const IdentityView key(type, hint);
    impl_->identity.write(key, [&](IdentityTable& t) {
      auto it = t.find(key);
      if (it != t.end()) t.erase(it);
    });
  }
}

void Store::clear_identity_cache() { impl_->identity.clear(); }

std::size_t Store::identity_count() const { return impl_->identity.size(); }

}  // namespace tavelin
