// A concurrent hash table split into shards: each shard is a table behind its
// own reader-writer lock (rw_lock.h), and a key's shard is chosen from the
// table's own hash of the key. Every access locks one shard for the time of
// one callback; nothing else is shared between shards, so threads working on
// keys in different shards never wait for each other.
//
// The table type is any std::unordered_map / std::unordered_set (with a
// transparent hash, keys of another type may be used for lookups), or any
// other default-constructible, swappable table with a `hasher` type and a
// size(). Callers work on the locked shard through callbacks and must not let
// a reference into it escape the callback, nor call back into the same
// ShardedMap from inside one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "engine/parallel/rw_lock.h"

namespace tavelin {

template <class Table, std::size_t kShards = 64>
class ShardedMap {
  static_assert(kShards > 0 && (kShards & (kShards - 1)) == 0, "shard count must be a power of two");

 public:
  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Calls f(const Table&) on key's shard under its read lock; returns what f
  // returns.
  template <class K, class F>
  decltype(auto) read(const K& key, F&& f) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    return std::forward<F>(f)(static_cast<const Table&>(s.table));
  }

  // Calls f(Table&) on key's shard under its write lock; returns what f
  // returns.
  template <class K, class F>
  decltype(auto) write(const K& key, F&& f) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    return std::forward<F>(f)(s.table);
  }

  // The same as read and write for a key whose hash (Table::hasher of the
  // key) the caller has computed already.
  template <class F>
  decltype(auto) read_hashed(std::size_t hash, F&& f) const {
    const Shard& s = shards_[index_of_hash(hash)];
    std::shared_lock lock(s.mu);
    return std::forward<F>(f)(static_cast<const Table&>(s.table));
  }
  template <class F>
  decltype(auto) write_hashed(std::size_t hash, F&& f) {
    Shard& s = shards_[index_of_hash(hash)];
    std::unique_lock lock(s.mu);
    return std::forward<F>(f)(s.table);
  }

  static constexpr std::size_t shard_count() noexcept { return kShards; }
  // The shard (0..shard_count()-1) that holds the keys whose hash is `hash`.
  static std::size_t index_of_hash(std::size_t hash) noexcept {
    // Mix the hash and take its top bits: the shard's own buckets use the
    // low bits of the same hash.
    std::uint64_t h = static_cast<std::uint64_t>(hash);
    h ^= h >> 32;
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 40) & (kShards - 1);
  }

  // Calls f(const Table&) on shard i (i < shard_count()) under its read lock;
  // returns what f returns. Shards are numbered in the order for_each_shard
  // visits them.
  template <class F>
  decltype(auto) read_shard(std::size_t i, F&& f) const {
    const Shard& s = shards_[i];
    std::shared_lock lock(s.mu);
    return std::forward<F>(f)(static_cast<const Table&>(s.table));
  }

  // Calls f(Table&) on shard i (i < shard_count()) under its write lock;
  // returns what f returns.
  template <class F>
  decltype(auto) write_shard(std::size_t i, F&& f) {
    Shard& s = shards_[i];
    std::unique_lock lock(s.mu);
    return std::forward<F>(f)(s.table);
  }

  // Calls f(const Table&) for every shard in turn, each under its read lock.
  template <class F>
  void for_each_shard(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      f(static_cast<const Table&>(s.table));
    }
  }

  // Sum of the shard sizes, each read under its lock: exact when nothing
  // writes meanwhile, otherwise some count between the sizes before and after.
  std::size_t size() const {
    std::size_t n = 0;
    for_each_shard([&](const Table& t) { n += t.size(); });
    return n;
  }

  // Empties the shards one after another. Each shard's contents are taken
  // out under its write lock and destroyed after the lock is released.
  void clear() {
    for (Shard& s : shards_) {
      Table taken;
      {
        std::unique_lock lock(s.mu);
        using std::swap;
        swap(taken, s.table);
      }
    }
  }

 private:
  struct alignas(64) Shard {
    mutable RwLock mu;
    Table table;
  };

  template <class K>
  static std::size_t shard_index(const K& key) {
    return index_of_hash(typename Table::hasher{}(key));
  }
  template <class K>
  Shard& shard_for(const K& key) {
    return shards_[shard_index(key)];
  }
  template <class K>
  const Shard& shard_for(const K& key) const {
    return shards_[shard_index(key)];
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace tavelin
