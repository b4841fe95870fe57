// The engine's in-memory state: the current state of every entity, keyed by
// entity id, and the identity cache from (entity type, hint value) to entity
// id. Both live in sharded concurrent maps (see sharded_map.h): every
// operation locks one shard for one key, so any number of threads may call
// any operation at once. Reads hand out copies, never references.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/pool.h"
#include "engine/records.h"

namespace tavelin {

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Read-only test of a stored state, run under the lock of its shard: it
  // must not call back into the store.
  using EntityFilter = std::function<bool(const EntityState&)>;

  // A copy of the state stored under id, or nullopt.
  std::optional<EntityState> get_entity(std::string_view id) const;
  // A copy of the state stored under id when keep(state) is true; nullopt
  // when nothing is stored there or keep is false (nothing is copied then).
  std::optional<EntityState> get_entity_if(std::string_view id, const EntityFilter& keep) const;
  // Stores state under its entity_id, replacing any state stored there.
  void load_entity(EntityState state);
  // Same as load_entity; used by the engine after it changes an entity.
  void update_entity(EntityState state);
  // Removes and returns the state stored under id, if any.
  std::optional<EntityState> remove_entity(std::string_view id);
  // Number of stored entities (exact when nothing writes meanwhile).
  std::size_t entity_count() const;
  // Removes every entity; the identity cache is untouched.
  void clear();
  // Calls f for every stored entity, shard by shard, holding the shard's read
  // lock while walking it. f must not call back into the store.
  void for_each_entity(const std::function<void(const EntityState&)>& f) const;
  // Copies of the stored entities for which keep is true, in the order
  // for_each_entity visits them. The shards are walked in parallel on pool,
  // each under its read lock, so keep is called once per stored entity from
  // several threads at once and must be safe for that; only the kept
  // entities are copied.
  std::vector<EntityState> select_entities(const EntityFilter& keep, Pool& pool) const;

  // The entity id cached for (entity_type, hint), or nullopt. The key is the
  // pair itself, so no two distinct pairs can collide.
  std::optional<std::string> get_identity(std::string_view entity_type, std::string_view hint) const;
  // For each (entity type, hint value, entity id) in order, stores the
  // mapping, replacing an existing one (a later triple wins).
  void bulk_load_identity(std::vector<std::tuple<std::string, std::string, std::string>> triples);
  // Removes each (entity type, hint value) pair present; absent ones are ignored.
  void remove_identity_batch(const std::vector<std::pair<std::string, std::string>>& pairs);
  // Removes every identity entry; entities are untouched.
  void clear_identity_cache();
  std::size_t identity_count() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavelin
