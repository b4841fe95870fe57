#include "engine/store/store.h"

#include <algorithm>
#include <exception>

#include "engine/parallel/sharded_map.h"
#include "engine/store/entity_table.h"
#include "engine/store/identity_table.h"

namespace tavelin {

struct Store::Impl {
  ShardedMap<EntityTable> entities;
  ShardedMap<IdentityTable> identity;

  void store(const EntityState& state) {
    const std::uint64_t hash = EntityTable::hash_id(state.entity_id);
    // The record is built before the lock is taken and the replaced one is
    // destroyed after it is released.
    OwnedRecord fresh(EntityRecord::create(state, 0), state.properties.size());
    OwnedRecord replaced = entities.write_hashed(
        hash, [&](EntityTable& t) { return t.put(std::move(fresh), state, hash); });
  }
};

Store::Store() : impl_(new Impl()) {}
Store::~Store() { delete impl_; }

std::optional<EntityState> Store::get_entity(std::string_view id) const { return get_entity(id, entity_hash(id)); }

std::uint64_t Store::entity_hash(std::string_view id) noexcept { return EntityTable::hash_id(id); }

void Store::prefetch_entity_slots(std::uint64_t hash) const noexcept {
  impl_->entities.read_hashed(hash, [&](const EntityTable& t) { t.prefetch_slots(hash); });
}

void Store::prefetch_entity_records(std::uint64_t hash) const noexcept {
  impl_->entities.read_hashed(hash, [&](const EntityTable& t) { t.prefetch_records(hash); });
}

std::optional<EntityState> Store::get_entity(std::string_view id, std::uint64_t hash) const {
  return impl_->entities.read_hashed(hash, [&](const EntityTable& t) -> std::optional<EntityState> {
    const EntityRecord* r = t.find(id, hash);
    if (r == nullptr) return std::nullopt;
    t.prefetch_shape(*r);  // an entity read is usually stored back
    return r->to_state(t.shape_of(*r));
  });
}

std::optional<EntityState> Store::get_entity_if(std::string_view id, const GroupFilter& keep) const {
  const std::uint64_t hash = EntityTable::hash_id(id);
  return impl_->entities.read_hashed(hash, [&](const EntityTable& t) -> std::optional<EntityState> {
    const EntityRecord* r = t.find(id, hash);
    if (r == nullptr) return std::nullopt;
    const RecordShape& shape = t.shape_of(*r);
    if (!keep(shape.entity_type, shape.state).passes(r->bounds(shape))) return std::nullopt;
    return r->to_state(shape);
  });
}

void Store::load_entity(EntityState state) { impl_->store(state); }

void Store::load_entities(std::vector<EntityState>& states, Pool& pool) {
  using Entities = ShardedMap<EntityTable>;
  // The states of each shard, in input order.
  std::vector<std::vector<std::uint32_t>> of_shard(Entities::shard_count());
  std::vector<std::uint64_t> hashes(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    hashes[i] = EntityTable::hash_id(states[i].entity_id);
    of_shard[Entities::index_of_hash(hashes[i])].push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<std::exception_ptr> failed(Entities::shard_count());
  pool.parallel_for(Entities::shard_count(), [&](std::size_t s) {
    const std::vector<std::uint32_t>& mine = of_shard[s];
    if (mine.empty()) return;
    try {
      // Records are made before the lock is taken and the replaced ones
      // destroyed after it is released.
      std::vector<OwnedRecord> records;
      records.reserve(mine.size());
      for (std::uint32_t i : mine)
        records.emplace_back(EntityRecord::create(states[i], 0), states[i].properties.size());
      impl_->entities.write_shard(s, [&](EntityTable& t) {
        t.reserve(t.size() + mine.size());
        for (std::size_t k = 0; k < mine.size(); ++k)
          records[k] = t.put(std::move(records[k]), states[mine[k]], hashes[mine[k]]);
      });
      records.clear();
      for (std::uint32_t i : mine) states[i] = EntityState();
    } catch (...) {
      failed[s] = std::current_exception();
    }
  });
  states.clear();
  for (auto& f : failed)
    if (f) std::rethrow_exception(f);
}

void Store::update_entity(const EntityState& state) { impl_->store(state); }

std::optional<EntityState> Store::remove_entity(std::string_view id) {
  const std::uint64_t hash = EntityTable::hash_id(id);
  // Declared before the shard's lock is taken, so the removed record is freed
  // after write_hashed has released the lock: freeing a large record must not
  // hold up other threads working on the same shard.
  OwnedRecord removed;
  return impl_->entities.write_hashed(hash, [&](EntityTable& t) { return t.remove(id, hash, removed); });
}

std::size_t Store::entity_count() const { return impl_->entities.size(); }

void Store::clear() { impl_->entities.clear(); }

void Store::for_each_entity(const std::function<void(const EntityState&)>& f) const {
  impl_->entities.for_each_shard([&](const EntityTable& t) {
    t.for_each([&](const EntityRecord& r, const RecordShape& shape) { f(r.to_state(shape)); });
  });
}

std::vector<EntityState> Store::select_entities(const EntityFilter& keep, const GroupFilter& group_may_hold,
                                                Pool& pool) {
  using Entities = ShardedMap<EntityTable>;
  std::vector<std::vector<EntityState>> kept(Entities::shard_count());
  pool.parallel_for(Entities::shard_count(), [&](std::size_t i) {
    impl_->entities.write_shard(i, [&](EntityTable& t) {
      t.select(group_may_hold, [&](const EntityRecord& r, const RecordShape& shape) {
        EntityState e = r.to_state(shape);
        if (keep(e)) kept[i].push_back(std::move(e));
      });
    });
  });
  std::size_t n = 0;
  for (const auto& k : kept) n += k.size();
  std::vector<EntityState> out;
  out.reserve(n);
  for (auto& k : kept)
    for (EntityState& e : k) out.push_back(std::move(e));
  return out;
}

Result<std::vector<EntityState>> Store::change_selected(const GroupFilter& group_may_hold,
                                                        const EntityChange& change, Pool& pool) {
  ChangeWalk walk(*this, group_may_hold, change, pool, 1);
  TAVELIN_TRY(walk.commit());
  return walk.take_all();
}

struct Store::ChangeWalk::State {
  using Entities = ShardedMap<EntityTable>;
  // A changed copy's record: made during the walk and stored in the walked
  // slot, after which `record` holds the record it replaced, kept (with its
  // shape) until the walk is committed or undone. records[s][j] belongs to
  // states[s][j].
  struct Record {
    OwnedRecord record;
    std::uint64_t hash;
    std::size_t slot;
    const EntityRecord* stored = nullptr;  // the changed copy's record, once stored
    std::uint32_t kept_shape;              // the shape of the record replaced
  };
  Store& store;
  Pool& pool;
  const GroupFilter group_may_hold;
  const EntityChange change;
  std::vector<std::vector<EntityState>> states = std::vector<std::vector<EntityState>>(Entities::shard_count());
  std::vector<std::vector<Record>> records = std::vector<std::vector<Record>>(Entities::shard_count());
  std::vector<std::optional<TavelinError>> errors =
      std::vector<std::optional<TavelinError>>(Entities::shard_count());
  std::vector<std::size_t> bounds;  // piece k walks shards [bounds[k], bounds[k + 1])
  std::vector<Pool::Ticket> tickets;
  bool settled = false;  // committed or undone

  State(Store& s, Pool& p, GroupFilter g, EntityChange c)
      : store(s), pool(p), group_may_hold(std::move(g)), change(std::move(c)) {}

  // Walks shard i and, unless a call of change failed in it, stores its
  // changed copies at once, under the same hold of the shard's lock: the
  // slots the walk found are still theirs, and the records just read are
  // still in the cache.
  void walk_shard(std::size_t i) {
    store.impl_->entities.write_shard(i, [&](EntityTable& t) {
      t.select(group_may_hold, [&](const EntityRecord& r, const RecordShape& shape, std::size_t slot) {
        if (errors[i]) return;
        EntityState e = r.to_state(shape);
        auto done = change(e);
        if (!done) {
          errors[i].emplace(std::move(done.error()));
          return;
        }
        if (!*done) return;
        const std::uint64_t hash = EntityTable::hash_id(e.entity_id);
        OwnedRecord record(EntityRecord::create(e, 0), e.properties.size());
        records[i].push_back(Record{std::move(record), hash, slot, nullptr, r.shape()});
        states[i].push_back(std::move(e));
      });
      if (errors[i]) return;
      std::vector<Record>& rs = records[i];
      for (std::size_t j = 0; j < rs.size(); ++j) {
        Record& c = rs[j];
        c.stored = c.record.get();
        c.record = t.replace_keeping_shape(c.slot, c.kept_shape, std::move(c.record), states[i][j]);
      }
    });
  }

  bool stored(std::size_t i) const noexcept { return !errors[i] && !records[i].empty(); }

  // The records shard i's walk replaced stop counting for their shapes.
  void release_kept(std::size_t i) {
    store.impl_->entities.write_shard(i, [&](EntityTable& t) {
      for (const Record& c : records[i]) t.release_kept_shape(c.kept_shape);
    });
  }

  // Puts back the records shard i's walk replaced, where the store still
  // holds the changed copies' records; the records taken out are freed with
  // the walk.
  void undo(std::size_t i) {
    store.impl_->entities.write_shard(i, [&](EntityTable& t) {
      for (Record& c : records[i]) c.record = t.restore(std::move(c.record), c.stored, c.hash);
    });
  }

  // Commits (keep) or undoes every shard's stores, once.
  void settle(bool keep) {
    if (settled) return;
    settled = true;
    pool.parallel_for(records.size(), [&](std::size_t i) {
      if (!stored(i)) return;
      if (keep) {
        release_kept(i);
      } else {
        undo(i);
      }
    });
  }

  void wait_all() noexcept {
    for (Pool::Ticket& t : tickets) t.wait();
  }
};

namespace {

// The walk's pieces: those of Pool::piece_bounds, the first of them cut
// again into runs each twice as long as the one before it, from a single
// shard: the caller has nothing to do until the first piece is walked.
std::vector<std::size_t> walk_bounds(std::size_t shards, std::size_t pieces) {
  const std::vector<std::size_t> even = Pool::piece_bounds(shards, pieces);
  if (even.size() < 3) return even;
  std::vector<std::size_t> out{0};
  for (std::size_t run = 1; out.back() + run < even[1]; run *= 2) out.push_back(out.back() + run);
  out.insert(out.end(), even.begin() + 1, even.end());
  return out;
}

}  // namespace

Store::ChangeWalk::ChangeWalk(Store& store, const GroupFilter& group_may_hold, const EntityChange& change,
                              Pool& pool, std::size_t pieces)
    : state_(std::make_unique<State>(store, pool, group_may_hold, change)) {
  State& st = *state_;
  st.bounds = walk_bounds(State::Entities::shard_count(), pieces);
  st.tickets = pool.submit_all(st.bounds, [&st](std::size_t i) { st.walk_shard(i); });
}

Store::ChangeWalk::~ChangeWalk() {
  State& st = *state_;
  st.wait_all();
  st.settle(false);
  // Large batches take a while to free: each shard's copies and records are
  // freed on the pool while the caller goes on.
  st.pool.free_later(std::move(st.states));
  st.pool.free_later(std::move(st.records));
}

std::size_t Store::ChangeWalk::size() const noexcept { return state_->tickets.size(); }

bool Store::ChangeWalk::ready(std::size_t k) const noexcept { return state_->tickets[k].ready(); }

void Store::ChangeWalk::wait(std::size_t k) noexcept { state_->tickets[k].wait(); }

bool Store::ChangeWalk::failed(std::size_t k) const noexcept {
  const State& st = *state_;
  for (std::size_t i = st.bounds[k]; i < st.bounds[k + 1]; ++i)
    if (st.errors[i]) return true;
  return false;
}

std::span<const std::vector<EntityState>> Store::ChangeWalk::changed(std::size_t k) const noexcept {
  const State& st = *state_;
  return std::span<const std::vector<EntityState>>(st.states).subspan(st.bounds[k], st.bounds[k + 1] - st.bounds[k]);
}

Result<std::size_t> Store::ChangeWalk::commit() {
  State& st = *state_;
  st.wait_all();
  for (auto& e : st.errors) {
    if (e) {
      st.settle(false);
      return std::unexpected(std::move(*e));
    }
  }
  st.settle(true);
  std::size_t n = 0;
  for (const auto& shard : st.states) n += shard.size();
  return n;
}

std::vector<EntityState> Store::ChangeWalk::take_all() {
  State& st = *state_;
  std::size_t n = 0;
  for (const auto& shard : st.states) n += shard.size();
  std::vector<EntityState> out;
  out.reserve(n);
  for (auto& shard : st.states)
    for (EntityState& e : shard) out.push_back(std::move(e));
  return out;
}

std::uint64_t Store::identity_hash(std::string_view entity_type, std::string_view hint) noexcept {
  return IdentityTable::hash_of(entity_type, hint);
}

void Store::prefetch_identity_slots(std::uint64_t hash) const noexcept {
  impl_->identity.read_hashed(hash, [&](const IdentityTable& t) { t.prefetch_slots(hash); });
}

void Store::prefetch_identity_entries(std::uint64_t hash) const noexcept {
  impl_->identity.read_hashed(hash, [&](const IdentityTable& t) { t.prefetch_entries(hash); });
}

std::optional<std::string> Store::get_identity(std::string_view entity_type, std::string_view hint) const {
  const IdentityKey key(entity_type, hint);
  return impl_->identity.read_hashed(key.hash, [&](const IdentityTable& t) -> std::optional<std::string> {
    std::optional<std::string_view> id = t.find(key);
    if (!id) return std::nullopt;
    return std::string(*id);
  });
}

void Store::bulk_load_identity(const std::vector<std::tuple<std::string, std::string, std::string>>& triples) {
  for (const auto& [type, hint, id] : triples) {
    const IdentityKey key(type, hint);
    // The entry is made before the lock is taken, and the one it replaces is
    // freed after the lock is released.
    IdentityTable::OwnedEntry fresh = IdentityTable::make(key, id);
    IdentityTable::OwnedEntry replaced =
        impl_->identity.write_hashed(key.hash, [&](IdentityTable& t) { return t.put(key, std::move(fresh)); });
  }
}

void Store::remove_identity_batch(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [type, hint] : pairs) {
    const IdentityKey key(type, hint);
    IdentityTable::OwnedEntry removed =
        impl_->identity.write_hashed(key.hash, [&](IdentityTable& t) { return t.erase(key); });
  }
}

void Store::clear_identity_cache() { impl_->identity.clear(); }

std::size_t Store::identity_count() const { return impl_->identity.size(); }

}  // namespace tavelin
