/*
 * Implements Value's factories, accessors, equality and reference counting, and ValueMap's flat
 * storage. Strings of up to 14 bytes live inside the Value; longer ones go to a block_alloc'd
 * StrRep and arrays to a new'd ArrRep, each starting with one reference, and copies only raise the
 * count. The last release frees a StrRep directly and hands an ArrRep to release_array. ValueMap
 * keeps its entries in one block_alloc'd array, grown by doubling and searched linearly.
 */
#include "engine/base/value.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/base/memory.h"
#include "engine/base/stack.h"

namespace tavelin {

// A heap String's bytes; the length is kept in the Value.
struct Value::StrRep {
  // The block is sized offsetof(data) plus the string length, so data holds every byte of the
  // text; no terminator is stored.
  std::atomic<std::uint32_t> refs;
  char data[1];
};

struct Value::ArrRep {
  std::atomic<std::uint32_t> refs{1};
  std::vector<Value> items;
};

struct ValueInternals {
  static void release_array(Value::ArrRep* root) noexcept {
    // Iterative, so that nesting of any depth is destroyed without recursion:
    // nested arrays whose last reference goes are queued, not recursed into.
    std::vector<Value::ArrRep*> pending{root};
    while (!pending.empty()) {
      Value::ArrRep* r = pending.back();
      pending.pop_back();
      // Each Array child is detached from its slot before its count drops, so when delete r
      // destroys the items they see Null and release nothing again; heap Strings among the items
      // are released by that delete.
      for (Value& v : r->items) {
        if (v.kind() == ValueKind::Array) {
          Value::ArrRep* child = v.u_.h.arr;
          v.init_null();
          // Only a child whose last reference this was gets queued; a child still shared elsewhere
          // survives with one fewer count.
          if (child->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) pending.push_back(child);
        }
      }
      delete r;
    }
  }
};

const char* variant_name(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::String: return "String";
    case ValueKind::Float: return "Float";
    case ValueKind::Int: return "Int";
    case ValueKind::Bool: return "Bool";
    case ValueKind::DateTime: return "DateTime";
    case ValueKind::Duration: return "Duration";
    case ValueKind::Array: return "Array";
    case ValueKind::Null: return "Null";
  }
  return "Null";
}

const char* type_name(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::String: return "string";
    case ValueKind::Float: return "float";
    case ValueKind::Int: return "integer";
    case ValueKind::Bool: return "boolean";
    case ValueKind::DateTime: return "datetime";
    case ValueKind::Duration: return "duration";
    case ValueKind::Array: return "array";
    case ValueKind::Null: return "null";
  }
  return "null";
}

// Called only when shares_buffer holds, so a non-String here is an Array; a relaxed increment
// suffices because the caller already holds a reference.
void Value::retain_buffer() const noexcept {
  if (kind() == ValueKind::String) {
    u_.h.str->refs.fetch_add(1, std::memory_order_relaxed);
  } else {
    u_.h.arr->refs.fetch_add(1, std::memory_order_relaxed);
  }
}

// acq_rel on the decrement makes every earlier use of the buffer visible to the thread that drops
// the last reference before it frees it.
void Value::release_buffer() noexcept {
  if (kind() == ValueKind::String) {
    if (u_.h.str->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) block_free(u_.h.str);
  } else if (u_.h.arr->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ValueInternals::release_array(u_.h.arr);
  }
}

Value Value::of_string(std::string_view s) {
  Value v;
  v.u_.h.kind = ValueKind::String;
  // A 14-byte text stays inline with len 14; a 15-byte one goes to the heap.
  if (s.size() <= sizeof(v.u_.s.chars)) {
    v.u_.s.len = static_cast<std::uint8_t>(s.size());
    if (!s.empty()) std::memcpy(v.u_.s.chars, s.data(), s.size());
  } else {
    // Lengths are kept in 48 bits, more than any address space holds.
    if (s.size() >= (std::uint64_t{1} << 48)) throw std::bad_alloc();
    auto* rep = static_cast<StrRep*>(block_alloc(offsetof(StrRep, data) + s.size()));
    new (&rep->refs) std::atomic<std::uint32_t>(1);
    std::memcpy(rep->data, s.data(), s.size());
    // small_len shares its byte with Inline::len, so as_string sees kHeapString; the length is
    // split, e.g. 5000000000 bytes stores 705032704 in nanos and 1 in pad.
    v.u_.h.small_len = kHeapString;
    v.u_.h.nanos = static_cast<std::uint32_t>(s.size());
    v.u_.h.pad = static_cast<std::uint16_t>(s.size() >> 32);
    v.u_.h.str = rep;
  }
  return v;
}

Value Value::of_float(double f) noexcept {
  Value v;
  v.u_.h.kind = ValueKind::Float;
  v.u_.h.f = f;
  return v;
}

Value Value::of_int(std::int64_t i) noexcept {
  Value v;
  v.u_.h.kind = ValueKind::Int;
  v.u_.h.i = i;
  return v;
}

Value Value::of_bool(bool b) noexcept {
  Value v;
  v.u_.h.kind = ValueKind::Bool;
  v.u_.h.u = 0;
  v.u_.h.b = b;
  return v;
}

Value Value::of_datetime(Instant t) noexcept {
  Value v;
  v.u_.h.kind = ValueKind::DateTime;
  v.u_.h.i = t.secs;
  v.u_.h.nanos = t.nanos;
  return v;
}

Value Value::of_duration(Duration d) noexcept {
  Value v;
  v.u_.h.kind = ValueKind::Duration;
  v.u_.h.u = d.secs;
  v.u_.h.nanos = d.nanos;
  return v;
}

Value Value::of_array(std::vector<Value> items) {
  Value v;
  auto* rep = new ArrRep();
  rep->items = std::move(items);
  v.u_.h.kind = ValueKind::Array;
  v.u_.h.arr = rep;
  return v;
}

std::string_view Value::as_string() const noexcept {
  if (u_.s.len == kHeapString) {
    // Rebuilds the length from pad (high bits) and nanos (low bits), undoing the split made in
    // of_string.
    return std::string_view(u_.h.str->data, (std::size_t{u_.h.pad} << 32) | u_.h.nanos);
  }
  return std::string_view(u_.s.chars, u_.s.len);
}

std::span<const Value> Value::as_array() const noexcept {
  return std::span<const Value>(u_.h.arr->items);
}

namespace {

bool equal_values(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::String: return a.as_string() == b.as_string();
    case ValueKind::Float: return a.as_float() == b.as_float();
    case ValueKind::Int: return a.as_int() == b.as_int();
    case ValueKind::Bool: return a.as_bool() == b.as_bool();
    case ValueKind::DateTime: return a.as_datetime() == b.as_datetime();
    case ValueKind::Duration: return a.as_duration() == b.as_duration();
    case ValueKind::Null: return true;
    case ValueKind::Array: {
      auto x = a.as_array();
      auto y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Only nested arrays recurse, so only they pay for the stack check.
        bool eq = x[i].kind() == ValueKind::Array
                      ? with_stack_guard([&] { return equal_values(x[i], y[i]); })
                      : equal_values(x[i], y[i]);
        if (!eq) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool operator==(const Value& a, const Value& b) noexcept { return equal_values(a, b); }

ValueMap::ValueMap(const ValueMap& o) {
  // An empty source leaves items_ null, so copying an empty map allocates nothing.
  if (o.size_ == 0) return;
  items_ = static_cast<Entry*>(block_alloc(std::size_t{o.size_} * sizeof(Entry)));
  capacity_ = o.size_;
  // Copying a Name or a Value never throws.
  for (std::uint32_t i = 0; i < o.size_; ++i) new (&items_[i]) Entry(o.items_[i]);
  size_ = o.size_;
}

ValueMap& ValueMap::operator=(const ValueMap& o) {
  if (this != &o) {
    // Copying first and then move-assigning leaves *this unchanged if the copy's allocation
    // throws.
    ValueMap copy(o);
    *this = std::move(copy);
  }
  return *this;
}

ValueMap& ValueMap::operator=(ValueMap&& o) noexcept {
  if (this != &o) {
    destroy();
    items_ = o.items_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    o.forget();
  }
  return *this;
}

void ValueMap::destroy() noexcept {
  clear();
  block_free(items_);
  forget();
}

void ValueMap::clear() noexcept {
  for (std::uint32_t i = 0; i < size_; ++i) items_[i].~Entry();
  size_ = 0;
}

// capacity_ is 32 bits, so larger requests are refused; entries are moved one by one into the new
// block and the old ones destroyed before it is freed.
void ValueMap::reserve(std::size_t n) {
  if (n <= capacity_) return;
  if (n > UINT32_MAX) throw std::length_error("ValueMap too large");
  auto* fresh = static_cast<Entry*>(block_alloc(n * sizeof(Entry)));
  // Name and Value move without throwing.
  for (std::uint32_t i = 0; i < size_; ++i) {
    new (&fresh[i]) Entry(std::move(items_[i]));
    items_[i].~Entry();
  }
  block_free(items_);
  items_ = fresh;
  capacity_ = static_cast<std::uint32_t>(n);
}

void ValueMap::grow_for_one() {
  if (size_ < capacity_) return;
  // Capacities run 4, 8, 16 and on; a copied map holding exactly 3 entries grows from 3 to 6 on
  // its next insert.
  reserve(capacity_ == 0 ? 4 : std::size_t{capacity_} * 2);
}

void ValueMap::add_new(Name key, Value v) {
  grow_for_one();
  new (&items_[size_]) Entry(key, std::move(v));
  ++size_;
}

const Value* ValueMap::find(Name key) const noexcept {
  for (const Entry& e : *this)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* ValueMap::find(Name key) noexcept {
  for (std::uint32_t i = 0; i < size_; ++i)
    if (items_[i].first == key) return &items_[i].second;
  return nullptr;
}

// Compares texts, so a key is found even when the lookup text was never interned.
const Value* ValueMap::find(std::string_view key) const noexcept {
  for (const Entry& e : *this)
    if (e.first.view() == key) return &e.second;
  return nullptr;
}

void ValueMap::set(Name key, Value v) {
  if (Value* cur = find(key)) {
    *cur = std::move(v);
  } else {
    add_new(key, std::move(v));
  }
}

bool ValueMap::erase(Name key) noexcept {
  for (std::uint32_t i = 0; i < size_; ++i) {
    if (items_[i].first == key) {
      // Shifting later entries down keeps insertion order; the vacated last slot is then
      // destroyed.
      for (std::uint32_t j = i + 1; j < size_; ++j) items_[j - 1] = std::move(items_[j]);
      items_[--size_].~Entry();
      return true;
    }
  }
  return false;
}

// Equal sizes plus every key of a found in b with an equal value suffice, because keys within a
// map are unique.
bool operator==(const ValueMap& a, const ValueMap& b) noexcept {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* w = b.find(k);
    if (w == nullptr || !(v == *w)) return false;
  }
  return true;
}

}  // namespace tavelin
