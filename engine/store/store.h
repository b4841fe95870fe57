// The engine's in-memory state: the current state of every entity, keyed by
// entity id, and the identity cache from (entity type, hint value) to entity
// id. Both live in sharded concurrent maps (see sharded_map.h): every
// operation locks one shard for one key, so any number of threads may call
// any operation at once. Reads hand out copies, never references.
//
// Entities are kept compactly (entity_table.h, entity_record.h): one
// allocation per entity, with the type, state and property keys shared by
// the entities of a shard that have the same ones. Each shard also keeps, per
// such group, the earliest of each instant among its entities, so that a
// selection by time (select_entities) can pass over shards where nothing can
// qualify without looking at their entities.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/records.h"
#include "engine/parallel/pool.h"
#include "engine/store/entity_record.h"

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
  // Which stored entities of a type and state a selection looks at: the
  // cutoffs their instants are tested against (InstantCutoffs::passes), asked
  // once per group of entities sharing a type and a state, of the group's
  // bounds first (a group they cannot pass is passed over), then of each
  // entity's own instants, without copying it. Run under a shard's lock: it
  // must not call back into the store. A selection copies only entities the
  // cutoffs pass; cutoffs that pass more than a caller needs cost copies,
  // never results, as long as they pass every entity it does need.
  using GroupFilter = std::function<InstantCutoffs(Name entity_type, Name state)>;

  // A copy of the state stored under id, or nullopt.
  std::optional<EntityState> get_entity(std::string_view id) const;
  // The same for a caller that has the id's entity_hash already.
  std::optional<EntityState> get_entity(std::string_view id, std::uint64_t hash) const;
  // The hash entities are looked up by.
  static std::uint64_t entity_hash(std::string_view id) noexcept;
  // For a caller that knows which entities it will read next: hints the
  // processor to fetch what a lookup of the id of hash `hash` reads, in two
  // steps taken some lookups apart (slots first, then the records they point
  // to), so that the fetches of several lookups overlap. Each takes the
  // shard's read lock briefly; neither reads nor changes anything the caller
  // can see.
  void prefetch_entity_slots(std::uint64_t hash) const noexcept;
  void prefetch_entity_records(std::uint64_t hash) const noexcept;
  // A copy of the state stored under id when the cutoffs keep gives for its
  // type and state pass its own instants (read without copying it); nullopt
  // when nothing is stored there or they do not pass (nothing is copied
  // then). keep runs under the shard's lock and must not call back into the
  // store.
  std::optional<EntityState> get_entity_if(std::string_view id, const GroupFilter& keep) const;
  // Stores state under its entity_id, replacing any state stored there.
  void load_entity(EntityState state);
  // Stores each of states under its entity_id, as load_entity would one after
  // another (of two states with the same id, the later one stays), taking
  // each shard's lock once and working on the shards in parallel on pool.
  // Leaves states empty. Throws std::bad_alloc when out of memory (then an
  // unspecified part of states is stored).
  void load_entities(std::vector<EntityState>& states, Pool& pool);
  // Stores a copy of state under its entity_id, as load_entity does; used by
  // the engine after it changes an entity, which keeps its own state.
  void update_entity(const EntityState& state);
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
  // for_each_entity visits them. The shards are handled in parallel on pool,
  // each under its write lock. A shard is passed over without looking at
  // its entities when the cutoffs of group_may_hold pass the bounds of none
  // of its groups (bounds may be earlier than any of the group's entities,
  // never later). In the other shards, every entity whose own instants its
  // group's cutoffs pass (tested without copying it) is copied and asked
  // keep; the kept copies are returned. Walking a shard also recomputes its
  // bounds exactly. Both callbacks are called from several threads at once
  // and must be safe for that.
  std::vector<EntityState> select_entities(const EntityFilter& keep, const GroupFilter& group_may_hold,
                                           Pool& pool);

  // A change of a copy of a stored entity: whether it changed the copy, or
  // the error that stops the whole change_selected call.
  using EntityChange = std::function<Result<bool>(EntityState&)>;
  // Changes the stored entities that group_may_hold selects, all or nothing.
  // Walks the shards in parallel on pool as select_entities does (passing
  // over a shard whose groups its cutoffs pass none of, recomputing the
  // bounds of those it walks) and, for every entity whose own instants its
  // group's cutoffs pass, calls change on a copy of it.
  // When no call failed, each changed copy replaces its entity in the store
  // and the changed copies are returned, in the order for_each_entity visits
  // the entities. Otherwise the store is left as it was (see ChangeWalk for
  // what other threads may see meanwhile) and the first error in that order
  // is returned. change runs under a shard's write lock, on several threads
  // at once: it must be safe for that and must not call back into the store.
  Result<std::vector<EntityState>> change_selected(const GroupFilter& group_may_hold, const EntityChange& change,
                                                   Pool& pool);

  // change_selected in steps, for a caller that reads the changed copies of
  // finished shards while the pool walks the others. The constructor starts
  // the walk on pool's threads in pieces of consecutive shards, cut as
  // Pool::piece_bounds(shards, pieces) cuts them, with the first piece cut
  // again into runs each twice as long as the one before it, from a single
  // shard (the caller waits for it before anything else), and returns at
  // once.
  // After wait(k), changed(k) holds the changed copies of piece k's shards,
  // shard by shard, in the order for_each_entity visits them; failed(k)
  // tells whether a call of change failed in one of them (the copies of a
  // failed shard are incomplete).
  // Each shard's changed copies are stored as soon as the shard is walked
  // (unless a call of change failed in it), under the same hold of its lock,
  // and the records they replace are kept: commit() then makes every store
  // final, or undoes them all when any call failed, and destroying a walk
  // that was not committed undoes them too. Undoing puts a replaced record
  // back only where the store still holds the changed copy's record: an
  // entity another thread replaced or removed in the meantime keeps that
  // thread's change. Until the walk is committed or undone, other threads
  // see the changed copies of walked shards. The walk keeps copies of
  // group_may_hold and change (whatever they refer to, the store and the
  // pool must outlive it); destroying it waits for the pieces still running
  // and hands the changed copies and the replaced records to the pool to
  // free (Pool::free_later). Throws std::bad_alloc when out of memory (then
  // nothing is stored).
  class ChangeWalk {
   public:
    ChangeWalk(Store& store, const GroupFilter& group_may_hold, const EntityChange& change, Pool& pool,
               std::size_t pieces);
    ~ChangeWalk();
    ChangeWalk(const ChangeWalk&) = delete;
    ChangeWalk& operator=(const ChangeWalk&) = delete;

    std::size_t size() const noexcept;
    // Whether piece k has been walked. Never blocks.
    bool ready(std::size_t k) const noexcept;
    // Waits for piece k (working on it beside the pool).
    void wait(std::size_t k) noexcept;
    // After wait(k): whether a call of change failed in piece k.
    bool failed(std::size_t k) const noexcept;
    // After wait(k): the changed copies of piece k, one vector per shard.
    std::span<const std::vector<EntityState>> changed(std::size_t k) const noexcept;
    // Waits for every piece. When a call of change failed, undoes every
    // store and returns the first error in for_each_entity's order;
    // otherwise makes every store final and returns the number of changed
    // copies. The copies stay readable through changed(k). Call once.
    Result<std::size_t> commit();
    // After a successful commit: the changed copies, moved out, in order.
    std::vector<EntityState> take_all();

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

  // The hash identity entries are looked up by.
  static std::uint64_t identity_hash(std::string_view entity_type, std::string_view hint) noexcept;
  // The two steps of prefetch_entity_* for the identity lookup of hash
  // `hash`.
  void prefetch_identity_slots(std::uint64_t hash) const noexcept;
  void prefetch_identity_entries(std::uint64_t hash) const noexcept;
  // The entity id cached for (entity_type, hint), or nullopt. The key is the
  // pair itself, so no two distinct pairs can collide.
  std::optional<std::string> get_identity(std::string_view entity_type, std::string_view hint) const;
  // For each (entity type, hint value, entity id) in order, stores the
  // mapping, replacing an existing one (a later triple wins).
  void bulk_load_identity(const std::vector<std::tuple<std::string, std::string, std::string>>& triples);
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
