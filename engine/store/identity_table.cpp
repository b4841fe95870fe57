/*
 * Maps an (entity type, hint) pair to an id text. Each entry is one malloc block holding three
 * lengths followed by the three texts. Slots keep the full key hash beside the entry pointer, so
 * rehashing and erasure place entries without reading them. Lookups probe linearly at no more than
 * 3/4 load, erasure shifts later entries back instead of leaving tombstones, and put and erase
 * hand displaced entries back to the caller.
 */
#include "engine/store/identity_table.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "engine/base/hash_mix.h"

namespace tavelin {

// The three texts follow the lengths in the same block.
struct IdentityTable::Entry {
  std::size_t type_len;
  std::size_t hint_len;
  std::size_t id_len;

  // The texts start just past the struct, in the order make writes them (type, hint, id), with no
  // terminators.
  const char* text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  std::string_view entity_type() const noexcept { return {text(), type_len}; }
  std::string_view hint() const noexcept { return {text() + type_len, hint_len}; }
  std::string_view id() const noexcept { return {text() + type_len + hint_len, id_len}; }
};

// Entry has only length fields, so no destructor needs to run; free matches the malloc in make.
void IdentityTable::EntryFree::operator()(Entry* e) const noexcept { std::free(e); }

// The hash is computed once here, so lookups and prefetches reuse it.
IdentityKey::IdentityKey(std::string_view t, std::string_view h) noexcept
    : entity_type(t), hint(h), hash(IdentityTable::hash_of(t, h)) {}

std::uint64_t IdentityTable::hash_of(std::string_view entity_type, std::string_view hint) noexcept {
  const std::uint64_t h =
      hash_combine(std::hash<std::string_view>()(entity_type), std::hash<std::string_view>()(hint));
  // Slots are chosen by the low bits: spread the high ones down.
  return (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
}

// A single allocation holds everything, and a failure throws bad_alloc before anything is written.
// memcpy is skipped for empty views because their data() may be null, which memcpy does not accept
// even with a size of 0.
IdentityTable::OwnedEntry IdentityTable::make(const IdentityKey& key, std::string_view id) {
  const std::size_t texts = key.entity_type.size() + key.hint.size() + id.size();
  void* block = std::malloc(sizeof(Entry) + texts);
  if (block == nullptr) throw std::bad_alloc();
  Entry* e = new (block) Entry{key.entity_type.size(), key.hint.size(), id.size()};
  char* out = reinterpret_cast<char*>(e + 1);
  if (!key.entity_type.empty()) std::memcpy(out, key.entity_type.data(), key.entity_type.size());
  out += key.entity_type.size();
  if (!key.hint.empty()) std::memcpy(out, key.hint.data(), key.hint.size());
  out += key.hint.size();
  if (!id.empty()) std::memcpy(out, id.data(), id.size());
  return OwnedEntry(e);
}

IdentityTable::~IdentityTable() {
  // Empty slots hold a null entry, which free ignores.
  for (std::size_t i = 0; i < capacity_; ++i) EntryFree()(slots_[i].entry);
}

void IdentityTable::swap(IdentityTable& o) noexcept {
  using std::swap;
  swap(slots_, o.slots_);
  swap(capacity_, o.capacity_);
  swap(size_, o.size_);
}

// The stored full hash rejects most mismatches before any text is read. The id is the value and
// takes no part in the match.
std::size_t IdentityTable::slot_of(const IdentityKey& key) const noexcept {
  if (capacity_ == 0) return capacity_;
  for (std::size_t i = home(key.hash);; i = (i + 1) & (capacity_ - 1)) {
    const Slot& s = slots_[i];
    if (s.entry == nullptr) return capacity_;
    if (s.hash == key.hash && s.entry->entity_type() == key.entity_type && s.entry->hint() == key.hint) return i;
  }
}

void IdentityTable::prefetch_entries(std::uint64_t hash) const noexcept {
  if (capacity_ == 0) return;
  for (std::size_t i = home(hash); slots_[i].entry != nullptr; i = (i + 1) & (capacity_ - 1)) {
    if (slots_[i].hash != hash) continue;
    // The entry's counts and the start of its texts.
    __builtin_prefetch(slots_[i].entry);
    // The second fetch lands 63 bytes in, which reaches further into the texts.
    __builtin_prefetch(reinterpret_cast<const char*>(slots_[i].entry) + 63);
  }
}

// The view points into the entry's block and stays valid until that entry is replaced or erased.
std::optional<std::string_view> IdentityTable::find(const IdentityKey& key) const noexcept {
  const std::size_t i = slot_of(key);
  if (i == capacity_) return std::nullopt;
  return slots_[i].entry->id();
}

// Entries are placed by their stored hash, so none of them is read here.
void IdentityTable::rehash(std::size_t fresh_capacity) {
  auto slots = std::make_unique<Slot[]>(fresh_capacity);  // zeroed: all empty
  const std::size_t mask = fresh_capacity - 1;
  for (std::size_t i = 0; i < capacity_; ++i) {
    const Slot& s = slots_[i];
    if (s.entry == nullptr) continue;
    std::size_t j = static_cast<std::size_t>(s.hash) & mask;
    while (slots[j].entry != nullptr) j = (j + 1) & mask;
    slots[j] = s;
  }
  slots_ = std::move(slots);
  capacity_ = fresh_capacity;
}

IdentityTable::OwnedEntry IdentityTable::put(const IdentityKey& key, OwnedEntry entry) {
  std::size_t i = slot_of(key);
  // An existing key keeps its slot and stored hash: only the entry changes, and size_ stays the
  // same.
  if (i != capacity_) {
    OwnedEntry replaced(slots_[i].entry);
    slots_[i].entry = entry.release();
    return replaced;
  }
  // Grows only for a new key. At 16 slots, adding a 13th entry gives 52 > 48 and doubles the table
  // to 32, so 16 slots hold at most 12 entries. If rehash throws, entry still owns the new block
  // and the table is unchanged.
  if (capacity_ == 0 || (size_ + 1) * 4 > capacity_ * 3) rehash(capacity_ == 0 ? 16 : capacity_ * 2);
  // Finds the first empty slot from the key's home, in the array as it is after any growth.
  for (i = home(key.hash); slots_[i].entry != nullptr; i = (i + 1) & (capacity_ - 1)) {
  }
  slots_[i] = Slot{key.hash, entry.release()};
  ++size_;
  return OwnedEntry();
}

IdentityTable::OwnedEntry IdentityTable::erase(const IdentityKey& key) noexcept {
  std::size_t i = slot_of(key);
  if (i == capacity_) return OwnedEntry();
  OwnedEntry removed(slots_[i].entry);
  const std::size_t mask = capacity_ - 1;
  // An entry at j moves into the hole unless its home, taken from the stored hash, lies cyclically
  // in (i, j]; the hole then moves to j.
  for (std::size_t j = (i + 1) & mask; slots_[j].entry != nullptr; j = (j + 1) & mask) {
    const std::size_t k = home(slots_[j].hash);
    // The entry at j may fill the hole at i unless its home lies cyclically
    // in (i, j].
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  // The slot left empty is the last one moved from, or i itself when nothing moved.
  slots_[i] = Slot{0, nullptr};
  --size_;
  return removed;
}

}  // namespace tavelin
