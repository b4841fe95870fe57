// One shard of the identity cache: (entity type, hint value) -> entity id.
//
// Each entry is one heap block holding its three texts side by side, and the
// table is a power-of-two array of slots, each the entry's 64-bit hash and a
// pointer to it (null marks an empty slot). A lookup probes linearly from the
// hash's home slot, compares full hashes, and reads an entry's texts only
// where the hashes match: one fetch of adjacent slots and one of the entry.
// The table grows by doubling at 3/4 load; removal shifts the following
// entries back, so there are no tombstones.
//
// Why not std::unordered_map: a node there holds three std::string objects
// (a hint longer than the inline buffer is another block elsewhere), and a
// lookup walks from the bucket array through the previous node before it
// reaches its own, dividing by the bucket count at every step. Lookups run for
// every relating effect, against caches of millions of hints.
//
// Not thread-safe: the store keeps one table per shard behind the shard's
// lock. Views of an entry's texts are valid until the next change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tavelin {

// A (entity type, hint value) pair with its hash (IdentityTable::hash_of).
struct IdentityKey {
  std::string_view entity_type;
  std::string_view hint;
  std::uint64_t hash;

  IdentityKey(std::string_view t, std::string_view h) noexcept;
};

class IdentityTable {
 public:
  struct Entry;
  struct EntryFree {
    void operator()(Entry* e) const noexcept;
  };
  // An entry outside any table.
  using OwnedEntry = std::unique_ptr<Entry, EntryFree>;

  // The hash ShardedMap chooses a shard by.
  struct hasher {
    std::size_t operator()(const IdentityKey& k) const noexcept { return static_cast<std::size_t>(k.hash); }
  };
  static std::uint64_t hash_of(std::string_view entity_type, std::string_view hint) noexcept;

  // A fresh entry for key -> id. Throws std::bad_alloc.
  static OwnedEntry make(const IdentityKey& key, std::string_view id);

  IdentityTable() noexcept = default;
  IdentityTable(IdentityTable&& o) noexcept { swap(o); }
  IdentityTable& operator=(IdentityTable&& o) noexcept {
    IdentityTable taken(std::move(o));
    swap(taken);
    return *this;
  }
  ~IdentityTable();
  void swap(IdentityTable& o) noexcept;
  friend void swap(IdentityTable& a, IdentityTable& b) noexcept { a.swap(b); }

  std::size_t size() const noexcept { return size_; }

  // Hints the processor to fetch the slots a lookup of a key of hash `hash`
  // starts at: the first of two steps a caller takes some lookups ahead.
  void prefetch_slots(std::uint64_t hash) const noexcept {
    if (capacity_ != 0) __builtin_prefetch(&slots_[home(hash)]);
  }
  // The second step: hints the processor to fetch the entries such a lookup
  // compares keys with (it reads the slots, fetched by the first step).
  void prefetch_entries(std::uint64_t hash) const noexcept;
  // The id stored for key, or nullopt. The view is valid until the next change.
  std::optional<std::string_view> find(const IdentityKey& key) const noexcept;
  // Stores entry (made by make for key) under key, replacing the entry stored
  // there. Returns the replaced entry (empty when there was none), for the
  // caller to free outside its lock. Throws std::bad_alloc when the table
  // must grow and cannot; nothing changes then.
  OwnedEntry put(const IdentityKey& key, OwnedEntry entry);
  // Takes out the entry stored under key and returns it (empty when there is
  // none), for the caller to free outside its lock.
  OwnedEntry erase(const IdentityKey& key) noexcept;

 private:
  struct Slot {
    std::uint64_t hash;
    Entry* entry;  // nullptr: empty
  };

  std::size_t home(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash) & (capacity_ - 1); }
  // The slot holding key, or capacity_ when none does.
  std::size_t slot_of(const IdentityKey& key) const noexcept;
  void rehash(std::size_t fresh_capacity);

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tavelin
