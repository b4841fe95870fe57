/*
 * Creates the interned key strings and maps ledger-row key texts back to them. init_keys fills
 * each slot of the global keys in turn and stops at the first failure; ledger_key switches on the
 * text's length, so each text is compared with at most one name.
 */
#include "binding/keys.h"

namespace tavelin::binding {

Keys keys{};

namespace {

// A slot already filled is kept, so calling init_keys again after a partial failure creates only
// the keys still missing.
bool make(PyObject*& slot, const char* text) noexcept {
  if (slot != nullptr) return true;
  slot = PyUnicode_InternFromString(text);
  return slot != nullptr;
}

}  // namespace

bool init_keys() noexcept {
// The stringized name is the key's text: KEY(raw) interns "raw" into keys.raw.
#define KEY(name) make(keys.name, #name)
  return KEY(entity_id) && KEY(entity_type) && KEY(state) && KEY(properties) && KEY(relationships) &&
         KEY(relationship_type) && KEY(target_entity_id) && KEY(last_event_time) && KEY(state_entered_time) &&
         KEY(created_time) && KEY(data) && KEY(duplicate_of) && KEY(event_id) && KEY(event_type) && KEY(raw) &&
         KEY(resolution_hints) && KEY(source) && KEY(timestamp) && KEY(ledger_rows) && KEY(failures) && KEY(ledger_texts) && KEY(position) &&
         KEY(count) && KEY(error) && KEY(handler) && KEY(field) && KEY(successes) && KEY(sequence) &&
         KEY(snapshots) && KEY(resolved) && KEY(unresolved) && KEY(definition_hash) && KEY(source_hash) &&
         KEY(identity_hash);
#undef KEY
}

PyObject* ledger_key(std::string_view text) noexcept {
  // Example: "source" has length 6, so only case 6 compares it; "sources" (length 7) falls to
  // default and gives nullptr.
  switch (text.size()) {
    case 3:
      if (text == "raw") return keys.raw;
      break;
    case 4:
      if (text == "data") return keys.data;
      break;
    case 6:
      if (text == "source") return keys.source;
      break;
    case 8:
      if (text == "event_id") return keys.event_id;
      break;
    case 9:
      if (text == "timestamp") return keys.timestamp;
      break;
    case 10:
      if (text == "event_type") return keys.event_type;
      break;
    case 12:
      if (text == "duplicate_of") return keys.duplicate_of;
      break;
    case 16:
      if (text == "resolution_hints") return keys.resolution_hints;
      break;
    default:
      break;
  }
  return nullptr;
}

}  // namespace tavelin::binding
