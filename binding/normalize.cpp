// Normalization methods: normalize and renormalize.
#include <algorithm>
#include <utility>
#include <fmt/format.h>

#include "binding/convert.h"
#include "binding/core.h"
#include "binding/keys.h"
#include "engine/normalize/normalizer.h"

namespace tavelin::binding {
namespace {

PyObject* unknown_source_error(std::string_view source) {
  return raise(PyExc_ValueError, fmt::format("Source '{}' not found in current definitions", source));
}

Ref optional_str(const std::optional<std::string>& s) { return s ? str_to_py(*s) : Ref::borrow(Py_None); }

Ref failure_to_py_dict(const NormalizeFailure& f) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return Ref();
  PyObject* d = dict.get();
  if (!dict_put(d, keys.raw, str_to_py(to_json_text(f.raw))) || !dict_put(d, keys.error, str_to_py(f.error)) ||
      !dict_put(d, keys.source, name_to_py(f.source)) || !dict_put(d, keys.handler, optional_str(f.handler)) ||
      !dict_put(d, keys.field, optional_str(f.field)))
    return Ref();
  return dict;
}

// A (sequence, object) tuple, taking over `second`.
Ref sequence_tuple(std::int64_t sequence, Ref second) {
  if (!second) return Ref();
  Ref seq = Ref::steal(PyLong_FromLongLong(sequence));
  if (!seq) return Ref();
  Ref tuple = Ref::steal(PyTuple_New(2));
  if (!tuple) return Ref();
  PyTuple_SET_ITEM(tuple.get(), 0, seq.release());
  PyTuple_SET_ITEM(tuple.get(), 1, second.release());
  return tuple;
}

// Adds "ledger_texts" and each failure's "position" to a normalize result.
bool add_storage_parts(PyObject* result, const std::vector<std::string>& texts,
                       const std::vector<std::size_t>& positions) {
  Ref text_list = list_of(texts, [](const std::string& t) { return str_to_py(t); });
  if (!text_list || PyDict_SetItemString(result, "ledger_texts", text_list.get()) != 0) return false;
  PyObject* failures = PyDict_GetItem(result, keys.failures);  // borrowed
  for (std::size_t i = 0; i < positions.size(); ++i) {
    Ref position = Ref::steal(PyLong_FromSize_t(positions[i]));
    if (!position ||
        PyDict_SetItemString(PyList_GET_ITEM(failures, static_cast<Py_ssize_t>(i)), "position", position.get()) != 0)
      return false;
  }
  return true;
}

// `for_storage` adds what a storage layer needs to the result: "ledger_texts"
// (each ledger row's compact JSON text, the text the rows were built from) and
// a "position" (input index) in every failure dict.
PyObject* normalize_impl(Engine& e, const std::string& source, PyObject* raw_events, bool for_storage) {
  DefinitionsHandle defs = active_definitions(e, LookupMessages::Batch);
  if (!defs) return nullptr;
  auto src = defs->sources.find(source);
  if (src == defs->sources.end()) return unknown_source_error(source);

  std::vector<Json> raws;
  raws.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(raw_events)));
  // The sequence may be a list that a str() callback changes: re-read its
  // size and hold each item while converting it.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(raw_events); ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(raw_events, i));
    if (!py_to_json(item.get(), raws.emplace_back())) return nullptr;
  }

  NormalizeBatch batch =
      without_gil([&] { return normalize(src->second, defs->entities, std::move(raws), *e.pool); });
  std::vector<std::string> texts;
  if (for_storage) {
    without_gil([&] {
      texts.resize(batch.ledger_rows.size());
      e.pool->parallel_for(texts.size(), [&](std::size_t i) { texts[i] = to_json_text(batch.ledger_rows[i]); });
    });
  }

  // The result is built before the held events are replaced, so a call that
  // fails here (out of memory) leaves the previous events held.
  Ref result;
  {
    GcPause no_gc;
    result = Ref::steal(PyDict_New());
    if (!result || !dict_put(result.get(), keys.ledger_rows, list_of(batch.ledger_rows, ledger_row_to_py)) ||
        !dict_put(result.get(), keys.failures, list_of(batch.failures, failure_to_py_dict)) ||
        !dict_put(result.get(), keys.count, Ref::steal(PyLong_FromSize_t(batch.ledger_rows.size())))) {
      without_gil([&] { e.pool->destroy_all(batch.events); });
      return nullptr;
    }
    if (for_storage && !add_storage_parts(result.get(), texts, batch.failure_positions)) {
      without_gil([&] { e.pool->destroy_all(batch.events); });
      return nullptr;
    }
  }
  std::vector<NormalizedEvent> previous = std::exchange(e.events, std::move(batch.events));
  without_gil([&] {
    texts.clear();
    e.pool->destroy_all(batch.ledger_rows);
    e.pool->destroy_all(batch.failures);
    e.pool->destroy_all(previous);
  });
  return result.release();
}

using Group = std::vector<std::pair<std::int64_t, Json>>;

// One renormalize item: a dict with "sequence" (int), "source" (str) and
// "raw" (any object), read in that order.
bool read_row(PyObject* item, std::unordered_map<std::string, Group>& groups) {
  if (!item_dict(item)) return false;
  Ref seq_obj = Ref::borrow(required_key(item, keys.sequence));
  if (!seq_obj) return false;
  if (!PyLong_Check(seq_obj.get()) || PyBool_Check(seq_obj.get())) {
    PyErr_Format(PyExc_TypeError, "'sequence' must be int, not %.200s", type_name(seq_obj.get()));
    return false;
  }
  long long sequence = PyLong_AsLongLong(seq_obj.get());
  if (sequence == -1 && PyErr_Occurred()) return false;

  std::string source;
  if (!required_str(item, keys.source, source)) return false;

  Ref raw_obj = Ref::borrow(required_key(item, keys.raw));
  if (!raw_obj) return false;
  Json raw;
  if (!py_to_json(raw_obj.get(), raw)) return false;
  groups[std::move(source)].emplace_back(static_cast<std::int64_t>(sequence), std::move(raw));
  return true;
}

PyObject* renormalize_impl(Engine& e, PyObject* events) {
  DefinitionsHandle defs = active_definitions(e, LookupMessages::Batch);
  if (!defs) return nullptr;

  std::unordered_map<std::string, Group> groups;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(events); ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(events, i));
    if (!read_row(item.get(), groups)) return nullptr;
  }

  std::vector<std::pair<std::int64_t, Json>> successes;
  std::vector<std::pair<std::int64_t, std::string>> failures;
  for (const auto& [source, rows] : groups) {
    auto src = defs->sources.find(source);
    if (src == defs->sources.end()) {
      std::string message = fmt::format("Source '{}' not found in current definitions", source);
      for (const auto& row : rows) failures.emplace_back(row.first, message);
      continue;
    }
    auto outcomes = without_gil([&] { return renormalize(src->second, defs->entities, rows, *e.pool); });
    for (auto& [sequence, outcome] : outcomes) {
      if (outcome) {
        successes.emplace_back(sequence, std::move(*outcome));
      } else {
        failures.emplace_back(sequence, std::move(outcome.error()));
      }
    }
  }
  std::stable_sort(successes.begin(), successes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  mark_duplicates(successes);

  GcPause no_gc;
  Ref ok = list_of(successes, [](const auto& s) { return sequence_tuple(s.first, ledger_row_to_py(s.second)); });
  Ref bad = list_of(failures, [](const auto& f) { return sequence_tuple(f.first, str_to_py(f.second)); });
  Ref result = Ref::steal(PyDict_New());
  if (!result || !dict_put(result.get(), keys.successes, std::move(ok)) ||
      !dict_put(result.get(), keys.failures, std::move(bad)))
    return nullptr;
  return result.release();
}

}  // namespace

PyObject* core_normalize(Engine& e, PyObject* const* a) {
  std::string source;
  if (!arg_str(a[0], "normalize", "source", source)) return nullptr;
  Ref raw_events = arg_sequence(a[1], "normalize", "raw_events");
  if (!raw_events) return nullptr;
  return normalize_impl(e, source, raw_events.get(), false);
}

PyObject* core_normalize_for_storage(Engine& e, PyObject* const* a) {
  std::string source;
  if (!arg_str(a[0], "normalize_for_storage", "source", source)) return nullptr;
  Ref raw_events = arg_sequence(a[1], "normalize_for_storage", "raw_events");
  if (!raw_events) return nullptr;
  return normalize_impl(e, source, raw_events.get(), true);
}

PyObject* core_renormalize(Engine& e, PyObject* const* a) {
  Ref events = arg_sequence(a[0], "renormalize", "events");
  if (!events) return nullptr;
  return renormalize_impl(e, events.get());
}

}  // namespace tavelin::binding
