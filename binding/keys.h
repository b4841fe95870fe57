// Dictionary keys of the module's input and result dicts, created and
// interned once when the module initialises and reused by every call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace tavelin::binding {

struct Keys {
  // snapshots
  PyObject* entity_id;
  PyObject* entity_type;
  PyObject* state;
  PyObject* properties;
  PyObject* relationships;
  PyObject* relationship_type;
  PyObject* target_entity_id;
  PyObject* last_event_time;
  PyObject* state_entered_time;
  PyObject* created_time;
  // ledger rows and event dicts
  PyObject* data;
  PyObject* duplicate_of;
  PyObject* event_id;
  PyObject* event_type;
  PyObject* raw;
  PyObject* resolution_hints;
  PyObject* source;
  PyObject* timestamp;
  // results and other inputs
  PyObject* ledger_rows;
  PyObject* failures;
  PyObject* ledger_texts;
  PyObject* position;
  PyObject* count;
  PyObject* error;
  PyObject* handler;
  PyObject* field;
  PyObject* successes;
  PyObject* sequence;
  PyObject* snapshots;
  PyObject* resolved;
  PyObject* unresolved;
  PyObject* definition_hash;
  PyObject* source_hash;
  PyObject* identity_hash;
};

// The keys; valid after init_keys() succeeded. They live as long as the
// process (the module cannot be unloaded).
extern Keys keys;

// Creates every key. False with a Python exception set on failure.
bool init_keys() noexcept;

// The interned key object for one of the top-level keys of a ledger row
// ("data", "duplicate_of", "event_id", "event_type", "raw",
// "resolution_hints", "source", "timestamp"), or nullptr for any other text.
// Borrowed.
PyObject* ledger_key(std::string_view text) noexcept;

}  // namespace tavelin::binding
