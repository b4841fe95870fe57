#include "binding/convert.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/keys.h"
#include "engine/base/memory.h"
#include "engine/base/stack.h"

namespace tavelin::binding {

namespace {

// One level of Python-visible recursion: fails (RecursionError set) when the
// interpreter's recursion limit is reached; always balanced.
class RecursionScope {
 public:
  explicit RecursionScope(const char* where) noexcept : ok_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionScope() {
    if (ok_) Py_LeaveRecursiveCall();
  }
  bool ok() const noexcept { return ok_; }
  RecursionScope(const RecursionScope&) = delete;
  RecursionScope& operator=(const RecursionScope&) = delete;

 private:
  bool ok_;
};

constexpr const char* kToJson = " while converting a Python object to JSON";
constexpr const char* kToValue = " while converting a Python object to a value";
constexpr const char* kFromJson = " while converting a JSON value to a Python object";
constexpr const char* kFromValue = " while converting a value to a Python object";

bool key_text(PyObject* key, std::string_view& out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "dict keys must be str, not %.200s", type_name(key));
    return false;
  }
  return str_view(key, out);
}

// A walk from Python objects to a JSON tape, recording the leaves for
// sharing when asked for.
struct TapeWalk {
  JsonTape& tape;
  SharedLeaves* leaves;
};

bool to_tape(PyObject* obj, TapeWalk& w);

// How far ahead of the item being converted a list's items are asked for.
constexpr Py_ssize_t kListAhead = 4;

bool list_to_tape(PyObject* list, TapeWalk& w) {
  RecursionScope depth(kToJson);
  if (!depth.ok()) return false;
  return with_stack_guard([&]() -> bool {
    const JsonTape::Mark mark = w.tape.begin_array();
    std::size_t count = 0;
    // The list may change while an item's str() runs: re-read its size and
    // hold each item while converting it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i, ++count) {
      if (i + kListAhead < PyList_GET_SIZE(list)) __builtin_prefetch(PyList_GET_ITEM(list, i + kListAhead));
      Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
      if (!to_tape(item.get(), w)) return false;
    }
    w.tape.end(mark, count);
    return true;
  });
}

// One dict item, held while the object is built: a value's str() may run
// code that removes the item from the dict.
struct HeldItem {
  std::string_view key;  // the key's UTF-8 text, alive as long as `held_key`
  std::size_t order;     // position in the dict
  Ref held_key;
  Ref value;
};

// The key byte order of dicts shaped alike. Raw events of one kind carry
// the same key objects in the same order (literal keys, or the keys that
// json.loads shares), so the order is found once per shape and reused. A
// small table of shapes keyed by the key objects' addresses; each holds a
// reference to its keys, so that no other text can take a cached address.
// Guarded by the interpreter lock; the table is never freed.
class KeyOrderCache {
 public:
  static constexpr std::size_t kMaxKeys = 64;

  // The order of `keys` (positions in key byte order), or nullptr.
  const std::vector<std::uint8_t>* find(const std::vector<PyObject*>& keys) const {
    const Shape& s = slots_[slot_of(keys)];
    return s.keys == keys ? &s.order : nullptr;
  }
  void store(const std::vector<PyObject*>& keys, std::vector<std::uint8_t> order) {
    Shape& s = slots_[slot_of(keys)];
    for (PyObject* k : keys) Py_INCREF(k);
    for (PyObject* k : s.keys) Py_DECREF(k);
    s.keys = keys;
    s.order = std::move(order);
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct Shape {
    std::vector<PyObject*> keys;
    std::vector<std::uint8_t> order;
  };
  static std::size_t slot_of(const std::vector<PyObject*>& keys) {
    std::size_t h = keys.size();
    for (std::size_t i = 0; i < keys.size() && i < 4; ++i) h = h * 31 + (reinterpret_cast<std::uintptr_t>(keys[i]) >> 4);
    return (h ^ (h >> 7)) % kSlots;
  }
  std::array<Shape, kSlots> slots_;
};

bool dict_to_tape(PyObject* dict, TapeWalk& w) {
  RecursionScope depth(kToJson);
  if (!depth.ok()) return false;
  return with_stack_guard([&]() -> bool {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    // The items in key byte order first, so the members are built in place,
    // already sorted. Keys of str subclasses may differ as keys and still
    // share a text: of those the later one in the dict wins.
    std::vector<HeldItem, BlockAllocator<HeldItem>> items;
    items.reserve(static_cast<std::size_t>(size));
    // The values lie all over the heap, and holding one reads it: all are
    // asked for first, so that their fetches overlap (nothing runs between
    // the two walks that could change the dict).
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) __builtin_prefetch(v);
    pos = 0;
    while (PyDict_Next(dict, &pos, &k, &v)) {
      std::string_view text;
      if (!key_text(k, text)) return false;
      items.push_back(HeldItem{text, items.size(), Ref::borrow(k), Ref::borrow(v)});
    }
    static auto* const orders = new KeyOrderCache();
    static auto* const shape = new std::vector<PyObject*>();
    std::array<std::uint8_t, KeyOrderCache::kMaxKeys> order;  // a copy: converting values may change the table
    bool known = false;
    const bool cacheable = items.size() <= KeyOrderCache::kMaxKeys;
    if (cacheable) {
      shape->clear();
      for (const HeldItem& item : items) shape->push_back(item.held_key.get());
      if (const std::vector<std::uint8_t>* cached = orders->find(*shape)) {
        std::copy(cached->begin(), cached->end(), order.begin());
        known = true;
      }
    }
    if (!known) {
      std::vector<std::size_t> by_key(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) by_key[i] = i;
      std::sort(by_key.begin(), by_key.end(), [&](std::size_t a, std::size_t b) {
        return items[a].key < items[b].key || (items[a].key == items[b].key && a < b);
      });
      if (cacheable) {
        for (std::size_t i = 0; i < items.size(); ++i) order[i] = static_cast<std::uint8_t>(by_key[i]);
        orders->store(*shape, std::vector<std::uint8_t>(order.begin(), order.begin() + items.size()));
        known = true;
      } else {
        // Too many keys to cache: sort the items themselves.
        std::sort(items.begin(), items.end(), [](const HeldItem& a, const HeldItem& b) {
          return a.key < b.key || (a.key == b.key && a.order < b.order);
        });
      }
    }
    SharedLeaves* const leaves = w.leaves;
    const JsonTape::Mark mark = w.tape.begin_object();
    std::size_t count = 0;
    std::string_view last_key;
    std::size_t value_start = 0;                              // where the last member's value starts
    std::size_t leaves_before = leaves ? leaves->size() : 0;  // and its leaves
    for (std::size_t i = 0; i < items.size(); ++i) {
      const HeldItem& item = known ? items[order[i]] : items[i];
      if (count == 0 || last_key != item.key) {
        PyObject* key = item.held_key.get();
        const bool exact = PyUnicode_CheckExact(key);
        w.tape.key(item.key);
        if (leaves) leaves->push(exact ? key : nullptr);
        last_key = item.key;
        ++count;
        value_start = w.tape.size();
        leaves_before = leaves ? leaves->size() : 0;
      } else {
        // The member's value is replaced.
        w.tape.truncate(value_start);
        if (leaves) leaves->truncate(leaves_before);
      }
      if (!to_tape(item.value.get(), w)) return false;
      if (PyDict_GET_SIZE(dict) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return false;
      }
    }
    w.tape.end(mark, count);
    return true;
  });
}

bool list_to_value(PyObject* list, Value& out) {
  RecursionScope depth(kToValue);
  if (!depth.ok()) return false;
  return with_stack_guard([&]() -> bool {
    std::vector<Value> items;
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
      items.emplace_back();
      if (!py_to_value(item.get(), items.back())) return false;
    }
    out = Value::of_array(std::move(items));
    return true;
  });
}

bool int_of(PyObject* obj, std::int64_t& out) {
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

Ref new_float(double d) { return Ref::steal(PyFloat_FromDouble(d)); }

}  // namespace

// ---------------------------------------------------------------- text

Ref str_to_py(std::string_view text) {
  // The engine makes whole characters only; should a malformed sequence
  // still reach this point, it shows as U+FFFD rather than failing a call
  // whose engine work has already changed state.
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref name_to_py(Name name) {
  // The str is made once per name and kept in the name's own slot (guarded
  // by the interpreter lock), released when the name's table frees it.
  if (void* cached = name.cached()) return Ref::borrow(static_cast<PyObject*>(cached));
  Ref text = str_to_py(name.view());
  if (!text) return Ref();
  name.set_cached(Ref::borrow(text.get()).release());
  return text;
}

namespace {

// The offset form of an instant as a str, written into one reused buffer.
// Instants repeat (an entity's creation time in each of its snapshots, the
// time of an event in every snapshot it makes), so the strs of recent ones
// are kept in a small direct-mapped table and handed out again. Both are
// guarded by the interpreter lock; the table's strs live as long as the
// process unless displaced.
Ref offset_form_to_py(Instant t) {
  struct Recent {
    Instant at;
    PyObject* text = nullptr;
  };
  constexpr std::size_t kRecent = 64;
  static auto* const recent = new std::array<Recent, kRecent>();
  static auto* const text = new std::string();
  const std::uint64_t mixed = (static_cast<std::uint64_t>(t.secs) * 0x9E3779B97F4A7C15ull) ^
                              (static_cast<std::uint64_t>(t.nanos) * 0xBF58476D1CE4E5B9ull);
  Recent& slot = (*recent)[(mixed >> 32) & (kRecent - 1)];
  if (slot.text != nullptr && slot.at == t) return Ref::borrow(slot.text);
  text->clear();
  append_offset_form(t, *text);
  // The offset form is ASCII: its bytes are the str's characters as they are.
  Ref made = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(text->size()), 127));
  if (!made) return Ref();
  std::memcpy(PyUnicode_1BYTE_DATA(made.get()), text->data(), text->size());
  Py_XDECREF(slot.text);
  slot.at = t;
  slot.text = Ref::borrow(made.get()).release();
  return made;
}

}  // namespace

Ref instant_to_py(const OptInstant& t) {
  if (!t.has_value()) return Ref::borrow(Py_None);
  return offset_form_to_py(*t);
}

bool str_view(PyObject* str, std::string_view& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (p == nullptr) return false;
  out = std::string_view(p, static_cast<std::size_t>(n));
  return true;
}

bool str_copy(PyObject* str, std::string& out) {
  std::string_view v;
  if (!str_view(str, v)) return false;
  out.assign(v);
  return true;
}

// ---------------------------------------------------------------- Python -> JSON

namespace {

bool to_tape(PyObject* obj, TapeWalk& w) {
  SharedLeaves* const leaves = w.leaves;
  if (obj == Py_None) {
    w.tape.null();
    return true;
  }
  if (PyBool_Check(obj)) {
    w.tape.boolean(obj == Py_True);
    return true;
  }
  if (PyLong_Check(obj)) {
    std::int64_t i = 0;
    if (!int_of(obj, i)) return false;
    w.tape.integer(i);
    if (leaves) leaves->push(PyLong_CheckExact(obj) ? obj : nullptr);
    return true;
  }
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AS_DOUBLE(obj);
    if (!std::isfinite(d)) {
      w.tape.null();
      return true;
    }
    w.tape.number(d);
    if (leaves) leaves->push(PyFloat_CheckExact(obj) ? obj : nullptr);
    return true;
  }
  if (PyUnicode_Check(obj)) {
    std::string_view s;
    if (!str_view(obj, s)) return false;
    w.tape.string(s);
    if (leaves) leaves->push(PyUnicode_CheckExact(obj) ? obj : nullptr);
    return true;
  }
  if (PyList_Check(obj)) return list_to_tape(obj, w);
  if (PyDict_Check(obj)) return dict_to_tape(obj, w);
  Ref text = Ref::steal(PyObject_Str(obj));
  if (!text) return false;
  std::string_view s;
  if (!str_view(text.get(), s)) return false;
  w.tape.string(s);
  if (leaves) leaves->push(nullptr);
  return true;
}

// Walks obj (a dict only, when `dict_only`) onto a fresh tape and builds it.
bool to_json(PyObject* obj, Json& out, SharedLeaves* leaves, bool dict_only) {
  JsonTape tape;
  TapeWalk w{tape, leaves};
  if (!(dict_only ? dict_to_tape(obj, w) : to_tape(obj, w))) return false;
  std::size_t at = 0;
  out = tape.build(at);
  return true;
}

}  // namespace

bool py_to_tape(PyObject* obj, JsonTape& tape, SharedLeaves& leaves) {
  TapeWalk w{tape, &leaves};
  return to_tape(obj, w);
}

bool py_to_json(PyObject* obj, Json& out) { return to_json(obj, out, nullptr, false); }

bool py_to_json(PyObject* obj, Json& out, SharedLeaves& leaves) { return to_json(obj, out, &leaves, false); }

bool py_dict_to_json(PyObject* dict, Json& out) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "expected dict, got %.200s", type_name(dict));
    return false;
  }
  return to_json(dict, out, nullptr, true);
}

// ---------------------------------------------------------------- Python -> Value

bool py_to_value(PyObject* obj, Value& out) {
  if (obj == Py_None) {
    out = Value::null();
    return true;
  }
  if (PyBool_Check(obj)) {
    out = Value::of_bool(obj == Py_True);
    return true;
  }
  if (PyLong_Check(obj)) {
    std::int64_t i = 0;
    if (!int_of(obj, i)) return false;
    out = Value::of_int(i);
    return true;
  }
  if (PyFloat_Check(obj)) {
    out = Value::of_float(PyFloat_AS_DOUBLE(obj));
    return true;
  }
  if (PyUnicode_Check(obj)) {
    std::string_view s;
    if (!str_view(obj, s)) return false;
    out = Value::of_string(s);
    return true;
  }
  if (PyList_Check(obj)) return list_to_value(obj, out);
  out = Value::null();
  return true;
}

bool py_dict_to_value(PyObject* dict, ValueMap& out, NameCache* names) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "expected dict, got %.200s", type_name(dict));
    return false;
  }
  ValueMap map;
  map.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  // py_to_value runs no Python code, so the dict cannot change meanwhile;
  // distinct str keys have distinct UTF-8 texts, so every key is new.
  while (PyDict_Next(dict, &pos, &k, &v)) {
    std::string_view text;
    if (!key_text(k, text)) return false;
    Value value;
    if (!py_to_value(v, value)) return false;
    map.add_new(names != nullptr ? names->get(k, text) : Name::intern(text), std::move(value));
  }
  out = std::move(map);
  return true;
}

// ---------------------------------------------------------------- Value -> Python

Ref value_to_py_object(const Value& v) {
  switch (v.kind()) {
    case ValueKind::String:
      return str_to_py(v.as_string());
    case ValueKind::Float:
      return new_float(v.as_float());
    case ValueKind::Int:
      return Ref::steal(PyLong_FromLongLong(v.as_int()));
    case ValueKind::Bool:
      return Ref::borrow(v.as_bool() ? Py_True : Py_False);
    case ValueKind::DateTime:
      return offset_form_to_py(v.as_datetime());
    case ValueKind::Duration: {
      Duration d = v.as_duration();
      return new_float(static_cast<double>(d.nanos) / 1e9 + static_cast<double>(d.secs));
    }
    case ValueKind::Array: {
      RecursionScope depth(kFromValue);
      if (!depth.ok()) return Ref();
      return with_stack_guard([&] { return list_of(v.as_array(), value_to_py_object); });
    }
    case ValueKind::Null:
      break;
  }
  return Ref::borrow(Py_None);
}

namespace {

// Whether two values come out as the same Python object, or as equal ones
// that cannot change, so that one object can stand for both: same kind and
// the same payload (floats bit for bit, so 0.0 and -0.0 stay apart). Lists
// never: they can change.
bool same_object(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null:
      return true;
    case ValueKind::Bool:
      return a.as_bool() == b.as_bool();
    case ValueKind::String:
      return a.as_string() == b.as_string();
    case ValueKind::Int:
      return a.as_int() == b.as_int();
    case ValueKind::Float:
      return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
    case ValueKind::DateTime:
      return a.as_datetime() == b.as_datetime();
    case ValueKind::Duration:
      return a.as_duration() == b.as_duration();
    case ValueKind::Array:
      break;
  }
  return false;
}

// Whether two maps have the same keys in the same places.
bool same_keys(const ValueMap& a, const ValueMap& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first;
         });
}

// The dict of a map, given the map of the same entity's snapshot before
// (`before`, or null for none), the dict made of it and its values' objects
// (objects[j] for before's entry j): a value the same as the same key's
// value there reuses its object. With the same keys in the same places
// (nearly always), the dict is a copy of the one before with the other
// values replaced: copying a dict costs less than filling one. `made`
// receives the map's own objects, borrowed from the dict.
Ref value_map_reusing(const ValueMap& map, const ValueMap* before, PyObject* before_dict,
                      const std::vector<PyObject*>& objects, std::vector<PyObject*>* made) {
  if (made != nullptr) made->clear();
  if (before != nullptr && before_dict != nullptr && made != nullptr && same_keys(map, *before)) {
    Ref dict = Ref::steal(PyDict_Copy(before_dict));
    if (!dict) return Ref();
    for (std::size_t i = 0; i < map.size(); ++i) {
      const auto& [name, value] = map.begin()[i];
      if (same_object(before->begin()[i].second, value)) {
        made->push_back(objects[i]);
        continue;
      }
      Ref key = name_to_py(name);
      Ref item = value_to_py_object(value);
      if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return Ref();
      made->push_back(item.get());
    }
    return dict;
  }
  Ref dict = new_dict(map.size());
  if (!dict) return Ref();
  for (const auto& [name, value] : map) {
    Ref key = name_to_py(name);
    if (!key) return Ref();
    Ref item;
    if (before != nullptr) {
      const auto same =
          std::find_if(before->begin(), before->end(), [&](const ValueMap::Entry& e) { return e.first == name; });
      if (same != before->end() && same_object(same->second, value))
        item = Ref::borrow(objects[static_cast<std::size_t>(same - before->begin())]);
    }
    if (!item) item = value_to_py_object(value);
    if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return Ref();
    if (made != nullptr) made->push_back(item.get());
  }
  return dict;
}

}  // namespace

Ref value_map_to_py_dict(const ValueMap& map) { return value_map_reusing(map, nullptr, nullptr, {}, nullptr); }

Ref new_dict(std::size_t n) { return Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(n))); }

bool dict_put(PyObject* dict, PyObject* key, Ref value) {
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

namespace {

Ref relationship_to_py_dict(const RelationshipSnapshot& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return Ref();
  PyObject* d = dict.get();
  if (!dict_put(d, keys.relationship_type, name_to_py(r.relationship_type)) ||
      !dict_put(d, keys.target_entity_id, str_to_py(r.target_entity_id)) ||
      !dict_put(d, keys.properties, value_map_to_py_dict(r.properties)))
    return Ref();
  return dict;
}

}  // namespace

namespace {

// The values of a snapshot dict, in the order of its keys (below).
using SnapshotValues = std::array<Ref, 8>;

// The keys of a snapshot dict, in order.
std::array<PyObject*, 8> snapshot_keys() {
  return {keys.entity_id,     keys.entity_type,     keys.state,
          keys.properties,    keys.relationships,   keys.last_event_time,
          keys.state_entered_time, keys.created_time};
}

// The values of the snapshot dict of an EntitySnapshot, or of an
// EntityState (a snapshot without relationships), with the "entity_id",
// "properties" and "relationships" values given; empty when one cannot be made.
template <class Entity>
std::optional<SnapshotValues> snapshot_values(const Entity& s, Ref entity_id, Ref properties, Ref relationships) {
  if (!entity_id || !properties || !relationships) return std::nullopt;
  // Equal times (all three, for an entity just created) share one str.
  Ref last = instant_to_py(s.last_event_time);
  if (!last) return std::nullopt;
  auto time = [&](const OptInstant& t) {
    return t == s.last_event_time ? Ref::borrow(last.get()) : instant_to_py(t);
  };
  // `last` is moved in only after the two times after it, which may borrow it.
  SnapshotValues v{std::move(entity_id), name_to_py(s.entity_type), name_to_py(s.state), std::move(properties),
                   std::move(relationships), Ref(), time(s.state_entered_time), time(s.created_time)};
  v[5] = std::move(last);
  for (const Ref& r : v)
    if (!r) return std::nullopt;
  return v;
}

// The snapshot dict of the values: a new one, or (when `before` is given,
// a snapshot dict whose values are before_values) a copy of `before` with
// the values that are other objects replaced.
Ref snapshot_dict(const SnapshotValues& v, PyObject* before, const std::array<PyObject*, 8>& before_values) {
  const std::array<PyObject*, 8> k = snapshot_keys();
  Ref dict;
  if (before != nullptr) {
    dict = Ref::steal(PyDict_Copy(before));
    if (!dict) return Ref();
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i].get() != before_values[i] && PyDict_SetItem(dict.get(), k[i], v[i].get()) < 0) return Ref();
    }
    return dict;
  }
  dict = new_dict(v.size());
  if (!dict) return Ref();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (PyDict_SetItem(dict.get(), k[i], v[i].get()) < 0) return Ref();
  }
  return dict;
}

template <class Entity>
Ref entity_to_py_dict(const Entity& s, Ref entity_id, Ref properties, Ref relationships) {
  auto v = snapshot_values(s, std::move(entity_id), std::move(properties), std::move(relationships));
  return v ? snapshot_dict(*v, nullptr, {}) : Ref();
}

}  // namespace

Ref snapshot_to_py_dict(const EntitySnapshot& s) {
  Ref entity_id = str_to_py(s.entity_id);
  if (!entity_id) return Ref();
  Ref relationships = list_of(s.relationships, relationship_to_py_dict);
  if (!relationships) return Ref();
  return entity_to_py_dict(s, std::move(entity_id), value_map_to_py_dict(s.properties), std::move(relationships));
}

Ref state_snapshot_to_py_dict(const EntityState& s) {
  Ref entity_id = str_to_py(s.entity_id);
  if (!entity_id) return Ref();
  Ref relationships = Ref::steal(PyList_New(0));
  if (!relationships) return Ref();
  return entity_to_py_dict(s, std::move(entity_id), value_map_to_py_dict(s.properties), std::move(relationships));
}

Ref snapshot_list_to_py(const std::vector<EntitySnapshot>& snapshots) {
  SnapshotBuilder build;
  return list_of(snapshots, [&](const EntitySnapshot& s) { return build(s); });
}

Ref SnapshotBuilder::operator()(const EntitySnapshot& s) {
  if (id_text_ == nullptr || *id_text_ != s.entity_id) {
    id_ = str_to_py(s.entity_id);
    if (!id_) return Ref();
    id_text_ = &s.entity_id;
    properties_ = nullptr;  // another entity: nothing to share with
  }
  Ref relationships = list_of(s.relationships, relationship_to_py_dict);
  if (!relationships) return Ref();
  Ref properties = value_map_reusing(s.properties, properties_, properties_dict_, objects_, &made_);
  PyObject* properties_dict = properties.get();
  auto values = snapshot_values(s, Ref::borrow(id_.get()), std::move(properties), std::move(relationships));
  // Every snapshot dict has the same keys: the one before is copied.
  Ref dict = values ? snapshot_dict(*values, dict_, dict_values_) : Ref();
  if (!dict) {
    properties_ = nullptr;
    dict_ = nullptr;
    return Ref();
  }
  properties_ = &s.properties;
  properties_dict_ = properties_dict;
  objects_.swap(made_);
  dict_ = dict.get();
  for (std::size_t i = 0; i < dict_values_.size(); ++i) dict_values_[i] = (*values)[i].get();
  return dict;
}

// ---------------------------------------------------------------- JSON -> Python

namespace {

// The str of an object member's key. Keys repeat from one object to the
// next (every ledger row carries the same raw field names), so the strs of
// short keys are made once and reused, their hashes computed once with them.
// Bounded: once kMaxCachedKeys keys are held, other keys are made afresh each
// time. Guarded by the interpreter lock; the cached strs are never freed.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

Ref member_key_to_py(std::string_view key) {
  constexpr std::size_t kMaxCachedKeyBytes = 64;
  constexpr std::size_t kMaxCachedKeys = 4096;
  static auto* const cache = new std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>>();
  if (key.size() > kMaxCachedKeyBytes) return str_to_py(key);
  if (auto it = cache->find(key); it != cache->end()) return Ref::borrow(it->second);
  Ref text = str_to_py(key);
  if (!text || cache->size() >= kMaxCachedKeys) return text;
  // Strings made here are exact str objects: no caller can change them.
  cache->emplace(std::string(key), Ref::borrow(text.get()).release());
  return text;
}

Ref json_object_to_py(const Json& j, bool ledger_top) {
  Ref dict = new_dict(j.as_object().size());
  if (!dict) return Ref();
  for (const auto& [name, member] : j.as_object()) {
    Ref key;
    if (PyObject* known = ledger_top ? ledger_key(name) : nullptr) {
      key = Ref::borrow(known);
    } else {
      key = member_key_to_py(name);
    }
    if (!key) return Ref();
    Ref value = json_to_py(member);
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return Ref();
  }
  return dict;
}

}  // namespace

Ref json_to_py(const Json& j) {
  switch (j.type()) {
    case Json::Type::Null:
      return Ref::borrow(Py_None);
    case Json::Type::Bool:
      return Ref::borrow(j.as_bool() ? Py_True : Py_False);
    case Json::Type::Int:
      return Ref::steal(PyLong_FromLongLong(j.as_int()));
    case Json::Type::UInt:
      return Ref::steal(PyLong_FromUnsignedLongLong(j.as_uint()));
    case Json::Type::Double: {
      // Written as null when not finite, so read back as None.
      double d = j.as_double();
      return std::isfinite(d) ? new_float(d) : Ref::borrow(Py_None);
    }
    case Json::Type::String:
      return str_to_py(j.as_string());
    case Json::Type::Array: {
      RecursionScope depth(kFromJson);
      if (!depth.ok()) return Ref();
      return with_stack_guard([&] { return list_of(j.as_array(), json_to_py); });
    }
    case Json::Type::Object: {
      RecursionScope depth(kFromJson);
      if (!depth.ok()) return Ref();
      return with_stack_guard([&]() -> Ref { return json_object_to_py(j, false); });
    }
  }
  return Ref::borrow(Py_None);
}

Ref ledger_row_to_py(const Json& row) {
  if (!row.is_object()) return json_to_py(row);
  return json_object_to_py(row, true);
}

namespace {

struct LeafCursor {
  PyObject* const* next;
  PyObject* const* end;
};

// As json_to_py, taking each string and number from the cursor when it
// holds an object of the matching type there.
Ref json_to_py_shared(const Json& j, LeafCursor& cur) {
  switch (j.type()) {
    case Json::Type::Int:
    case Json::Type::UInt:
    case Json::Type::Double:
    case Json::Type::String: {
      if (cur.next == cur.end) return json_to_py(j);
      PyObject* o = *cur.next++;
      const bool fits = o != nullptr && (j.type() == Json::Type::String ? PyUnicode_CheckExact(o)
                                         : j.type() == Json::Type::Double ? PyFloat_CheckExact(o)
                                                                           : PyLong_CheckExact(o));
      return fits ? Ref::borrow(o) : json_to_py(j);
    }
    case Json::Type::Array: {
      RecursionScope depth(kFromJson);
      if (!depth.ok()) return Ref();
      return with_stack_guard([&] {
        return list_of(j.as_array(), [&](const Json& item) { return json_to_py_shared(item, cur); });
      });
    }
    case Json::Type::Object: {
      RecursionScope depth(kFromJson);
      if (!depth.ok()) return Ref();
      return with_stack_guard([&]() -> Ref {
        Ref dict = new_dict(j.as_object().size());
        if (!dict) return Ref();
        for (const auto& [name, member] : j.as_object()) {
          PyObject* recorded = cur.next != cur.end ? *cur.next++ : nullptr;
          Ref key = recorded != nullptr && PyUnicode_CheckExact(recorded) ? Ref::borrow(recorded)
                                                                           : member_key_to_py(name);
          if (!key) return Ref();
          Ref value = json_to_py_shared(member, cur);
          if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return Ref();
        }
        return dict;
      });
    }
    default:
      return json_to_py(j);
  }
}

}  // namespace

Ref ledger_row_to_py(const Json& row, PyObject* const*& next, PyObject* const* end) {
  if (!row.is_object()) return json_to_py(row);
  Ref dict = new_dict(row.as_object().size());
  if (!dict) return Ref();
  for (const auto& [name, member] : row.as_object()) {
    PyObject* key = ledger_key(name);
    Ref owned_key;
    if (key == nullptr) {
      owned_key = member_key_to_py(name);
      if (!owned_key) return Ref();
      key = owned_key.get();
    }
    Ref value;
    if (key == keys.raw) {
      LeafCursor cur{next, end};
      value = json_to_py_shared(member, cur);
      next = cur.next;
    } else if ((key == keys.event_type || key == keys.source) && member.is_string()) {
      // A few values repeated row after row: made once, like member keys.
      value = member_key_to_py(member.as_string());
    } else {
      value = json_to_py(member);
    }
    if (!value || PyDict_SetItem(dict.get(), key, value.get()) < 0) return Ref();
  }
  return dict;
}

}  // namespace tavelin::binding
