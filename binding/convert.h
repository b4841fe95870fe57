// Conversions between Python objects and the engine's JSON values, Values and
// records. All of them run on the calling thread with the interpreter lock
// held, and all of them guard their recursion twice: Py_EnterRecursiveCall
// per nesting level (an object nested deeper than the interpreter's recursion
// limit raises RecursionError) and with_stack_guard for the C stack.
//
// Python -> engine: each function returns true with the result in `out`, or
// false with a Python exception set; `out` must then be discarded (nothing is
// half converted as far as any caller can see).
// Engine -> Python: each function returns a new reference, or an empty Ref
// with a Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/ref.h"
#include "engine/base/datetime.h"
#include "engine/base/json.h"
#include "engine/base/json_tape.h"
#include "engine/base/records.h"
#include "engine/base/value.h"

namespace tavelin::binding {

// Any object to JSON, first matching rule: None -> null; bool -> true/false;
// int -> integer (outside the signed 64-bit range: OverflowError); float ->
// number (NaN and infinities -> null); str -> string (lone surrogates:
// UnicodeEncodeError); list (subclasses too) -> array; dict (subclasses too)
// -> object by py_dict_to_json; anything else -> the string of its str()
// (whose exceptions propagate).
bool py_to_json(PyObject* obj, Json& out);

// The exact str, int and float objects met while converting input to JSON,
// one entry per object member key and per JSON string or number made, in
// the order the JSON value holds them (members in key order, each key before
// its value); nullptr where the key or leaf came from another object (a
// subclass, a str() result). A result built from the same JSON can then
// share these immutable objects instead of making equal ones. Holds a
// reference to each.
class SharedLeaves {
 public:
  SharedLeaves() = default;
  SharedLeaves(const SharedLeaves&) = delete;
  SharedLeaves& operator=(const SharedLeaves&) = delete;
  ~SharedLeaves() { truncate(0); }
  std::size_t size() const noexcept { return items_.size(); }
  // Records `obj` (nullptr allowed), taking a new reference.
  void push(PyObject* obj) {
    Py_XINCREF(obj);
    items_.push_back(obj);
  }
  // Drops the entries from `n` on.
  void truncate(std::size_t n) noexcept {
    while (items_.size() > n) {
      Py_XDECREF(items_.back());
      items_.pop_back();
    }
  }
  PyObject* const* data() const noexcept { return items_.data(); }

 private:
  std::vector<PyObject*> items_;
};

// As py_to_json, recording the leaves in `leaves` (appended).
bool py_to_json(PyObject* obj, Json& out, SharedLeaves& leaves);
// As py_to_json with leaves, writing the value onto `tape` (appended) for a
// later JsonTape::build, which may run on any thread, without the
// interpreter lock. On failure the tape may hold part of the value.
bool py_to_tape(PyObject* obj, JsonTape& tape, SharedLeaves& leaves);
// A dict to a JSON object whose members are sorted by key bytes. Keys must be
// str (TypeError otherwise); values go through py_to_json.
bool py_dict_to_json(PyObject* dict, Json& out);

// Any object to a Value: None -> Null; bool -> Bool; int -> Int (outside the
// signed 64-bit range: OverflowError); float -> Float (NaN and infinities
// kept); str -> String; list (subclasses too) -> Array; anything else,
// dicts and tuples included -> Null, without error.
bool py_to_value(PyObject* obj, Value& out);
// The names of one call that reads many objects alike (load_entities: entity
// types, states, property keys). The same few strs come back with every item,
// so each str's name is remembered by the str's address, and taken from there
// when the remembered name has the str's text (an address may be reused by
// another str). Saves interning, which takes the name table's lock, for
// nearly every name.
class NameCache {
 public:
  Name get(PyObject* str, std::string_view text) {
    const std::uint64_t mixed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(str)) * 0x9E3779B97F4A7C15ull;
    Slot& slot = slots_[mixed >> (64 - kSlotBits)];
    if (slot.str == str && slot.name && slot.name->view() == text) return *slot.name;
    const Name name = Name::intern(text);
    slot.str = str;
    slot.name = name;
    return name;
  }

 private:
  static constexpr int kSlotBits = 8;
  struct Slot {
    PyObject* str = nullptr;
    std::optional<Name> name;
  };
  Slot slots_[std::size_t{1} << kSlotBits];
};

// A dict to a map of Values. Keys must be str (TypeError otherwise); their
// names come from `names` when given, else from the name table.
bool py_dict_to_value(PyObject* dict, ValueMap& out, NameCache* names = nullptr);

// A Value as a Python object: String -> str, Float -> float, Int -> int,
// Bool -> bool, DateTime -> str in the offset form, Duration -> float
// seconds, Array -> list, Null -> None.
Ref value_to_py_object(const Value& v);
// A map of Values as a dict (the map's own order).
Ref value_map_to_py_dict(const ValueMap& map);

// A snapshot as a dict with exactly the keys "entity_id", "entity_type",
// "state", "properties", "relationships", "last_event_time",
// "state_entered_time", "created_time", in this order; absent times are None.
Ref snapshot_to_py_dict(const EntitySnapshot& snapshot);
// The snapshot dict of an entity's state: the same keys, with an empty
// "relationships" list.
Ref state_snapshot_to_py_dict(const EntityState& state);
// A list of snapshot dicts, in order (made as a SnapshotBuilder makes them).
Ref snapshot_list_to_py(const std::vector<EntitySnapshot>& snapshots);

// Makes the dicts of a run of snapshots, as snapshot_to_py_dict does, with
// less to build where the snapshots of one entity follow each other:
// consecutive snapshots with equal ids share the id's str, and a property
// whose value equals the same property's value in the entity's snapshot
// before is the same Python object (str, int and float values only: they
// cannot change; lists are always made anew). Each dict is made as a copy
// of the one before with the other values replaced (never sharing the
// dicts themselves). The snapshot before, and the dict made of it, must
// still be alive when the next is made.
class SnapshotBuilder {
 public:
  // The snapshot's dict, or empty with a Python exception set.
  Ref operator()(const EntitySnapshot& snapshot);

 private:
  Ref id_;
  const std::string* id_text_ = nullptr;
  const ValueMap* properties_ = nullptr;  // of the snapshot before
  PyObject* properties_dict_ = nullptr;   // the dict made of them, borrowed from its snapshot's
  std::vector<PyObject*> objects_;        // their objects, borrowed from that dict
  std::vector<PyObject*> made_;
  PyObject* dict_ = nullptr;  // the snapshot dict before, borrowed from the caller's
  std::array<PyObject*, 8> dict_values_{};  // its values, borrowed from it
};

// A JSON value as exactly the object json.loads gives for its compact text:
// integers -> int, other numbers -> float (NaN and infinities, written as
// null, -> None), objects -> dict in held order.
Ref json_to_py(const Json& j);
// A ledger row (a JSON object); as json_to_py, with the top-level keys taken
// from the module's interned keys.
Ref ledger_row_to_py(const Json& row);
// The same for a row whose "raw" member is the JSON that a SharedLeaves
// recorded [next, end) for: its keys, strings and numbers are the recorded
// objects where there are. `next` is advanced past the entries used.
Ref ledger_row_to_py(const Json& row, PyObject* const*& next, PyObject* const* end);

// Building results.
// A new empty dict with room for `n` items (no resizing while they go in).
Ref new_dict(std::size_t n);
// Sets dict[key] to `value`, taking it over. False with a Python exception set
// when `value` is empty (its conversion failed) or the insert fails.
bool dict_put(PyObject* dict, PyObject* key, Ref value);
// A list of convert(item) for every item of `items`, in order; convert
// returns a Ref, empty with a Python exception set on failure.
template <class Items, class F>
Ref list_of(const Items& items, F&& convert) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return Ref();
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    Ref converted = convert(item);
    if (!converted) return Ref();
    PyList_SET_ITEM(list.get(), i++, converted.release());
  }
  return list;
}

// Text helpers.
// A str from UTF-8 text; a malformed sequence becomes U+FFFD (never an
// error: results are converted after the engine work has changed state).
Ref str_to_py(std::string_view text);
// The str of an engine name. Made once per name and then reused by every
// call until the name is freed (see NameTable); needs the interpreter lock.
Ref name_to_py(Name name);
// An optional instant as a str in the offset form, or None.
Ref instant_to_py(const OptInstant& t);
// The UTF-8 text of a str object (lone surrogates: UnicodeEncodeError). The
// view lives as long as the object; copy it before any Python code can run.
bool str_view(PyObject* str, std::string_view& out);
// The same, copied.
bool str_copy(PyObject* str, std::string& out);

}  // namespace tavelin::binding
