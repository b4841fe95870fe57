// Normalization methods: normalize and renormalize.
#include <algorithm>
#include <memory>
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

// The raw events of one call are converted and normalized in pieces: while
// the pool normalizes a piece, this thread (holding the interpreter lock)
// converts the next one, and it builds the Python results of finished pieces
// while later ones run. A call this small or smaller is one piece.
constexpr std::size_t kMinPiece = 32;
constexpr std::size_t kMaxPiece = 512;

std::size_t piece_size(std::size_t n) { return std::clamp<std::size_t>((n + 7) / 8, kMinPiece, kMaxPiece); }

// What the result lists hold so far, built piece by piece in input order.
struct NormalizeResult {
  Ref rows = Ref::steal(PyList_New(0));
  Ref failures = Ref::steal(PyList_New(0));
  Ref texts;  // for storage only
  std::vector<NormalizedEvent> events;
};

bool append(PyObject* list, Ref item) { return item && PyList_Append(list, item.get()) == 0; }

// Adds a finished piece's outcomes to the result, in order: each ledger row
// (sharing the recorded leaves of its raw event), its text for storage, its
// event; each failure as a dict, with its "position" for storage.
bool build_piece(NormalizeStream::Piece& piece, const SharedLeaves& leaves, const std::vector<std::size_t>& leaf_start,
                 bool for_storage, NormalizeResult& out) {
  for (std::size_t i = 0; i < piece.outcomes.size(); ++i) {
    NormalizeOutcome& outcome = *piece.outcomes[i];
    if (outcome) {
      PyObject* const* next = leaves.data() + leaf_start[i];
      if (!append(out.rows.get(), ledger_row_to_py(outcome->ledger_row, next, leaves.data() + leaf_start[i + 1])))
        return false;
      if (for_storage && !append(out.texts.get(), str_to_py(piece.texts[i]))) return false;
      out.events.push_back(std::move(outcome->event));
    } else {
      Ref failure = failure_to_py_dict(outcome.error());
      if (!failure) return false;
      if (for_storage) {
        if (!dict_put(failure.get(), keys.position, Ref::steal(PyLong_FromSize_t(piece.first + i)))) return false;
      }
      if (!append(out.failures.get(), std::move(failure))) return false;
    }
  }
  return true;
}

// One piece being converted: its raw events, written on a tape (the pool
// builds them, and frees them where it built them), and the leaves they
// share.
struct PendingPiece {
  JsonTape tape;
  std::vector<std::size_t> starts;
  std::unique_ptr<SharedLeaves> leaves = std::make_unique<SharedLeaves>();
  std::vector<std::size_t> leaf_start{0};
};

// `for_storage` adds what a storage layer needs to the result: "ledger_texts"
// (each ledger row's compact JSON text, the text the rows were built from) and
// a "position" (input index) in every failure dict.
PyObject* normalize_impl(Engine& e, const std::string& source, PyObject* raw_events, bool for_storage) {
  DefinitionsHandle defs = active_definitions(e, LookupMessages::Batch);
  if (!defs) return nullptr;
  auto src = defs->sources.find(source);
  if (src == defs->sources.end()) return unknown_source_error(source);

  NormalizeResult out;
  if (!out.rows || !out.failures) return nullptr;
  if (for_storage) {
    out.texts = Ref::steal(PyList_New(0));
    if (!out.texts) return nullptr;
  }
  const std::size_t piece = piece_size(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(raw_events)));

  // Declared before the stream, so that they outlive its pieces.
  std::vector<std::unique_ptr<SharedLeaves>> leaves;
  std::vector<std::vector<std::size_t>> leaf_starts;
  NormalizeStream stream(src->second, defs->entities, *e.pool, for_storage);
  std::size_t built = 0;  // pieces whose results are built
  bool converted = false;  // every raw event is converted and submitted
  auto build = [&](std::size_t k) {
    NormalizeStream::Piece& p = stream.wait(k);
    if (!build_piece(p, *leaves[k], leaf_starts[k], for_storage, out)) return false;
    // The rows hold what they share; the piece's own references go now,
    // while the objects are still in the cache from building.
    leaves[k].reset();
    stream.release(k, converted && k + 1 == stream.size());
    return true;
  };

  GcPause no_gc;
  PendingPiece pending;
  pending.starts.reserve(piece);
  std::size_t first = 0;
  auto submit = [&](bool last) {
    const std::size_t count = pending.starts.size();
    const std::size_t tokens = pending.tape.size();
    const std::size_t text = pending.tape.text_size();
    leaves.push_back(std::move(pending.leaves));
    leaf_starts.push_back(std::move(pending.leaf_start));
    // A call of one piece has nothing to do meanwhile: it works on the piece.
    stream.submit(std::move(pending.tape), std::move(pending.starts), first, last && stream.size() == 0);
    first += count;
    pending = PendingPiece();
    pending.starts.reserve(piece);
    pending.tape.reserve(tokens + tokens / 8, text + text / 8);  // pieces of one call are much alike
  };
  // The sequence may be a list that a str() callback changes: re-read its
  // size and hold each item while converting it.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(raw_events); ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(raw_events, i));
    pending.starts.push_back(pending.tape.size());
    if (!py_to_tape(item.get(), pending.tape, *pending.leaves)) return nullptr;
    pending.leaf_start.push_back(pending.leaves->size());
    if (pending.starts.size() == piece && i + 1 < PySequence_Fast_GET_SIZE(raw_events)) {
      submit(false);
      while (built < stream.size() && stream.ready(built)) {
        if (!build(built++)) return nullptr;
      }
    }
  }
  if (!pending.starts.empty()) submit(true);
  converted = true;
  while (built < stream.size()) {
    if (!stream.ready(built)) without_gil([&] { stream.wait(built); });
    if (!build(built++)) return nullptr;
  }

  // The result is complete before the held events are replaced, so a call
  // that fails on the way (out of memory) leaves the previous events held.
  Ref result = Ref::steal(PyDict_New());
  if (!result || !dict_put(result.get(), keys.ledger_rows, std::move(out.rows)) ||
      !dict_put(result.get(), keys.failures, std::move(out.failures)) ||
      !dict_put(result.get(), keys.count, Ref::steal(PyLong_FromSize_t(out.events.size()))))
    return nullptr;
  if (for_storage && !dict_put(result.get(), keys.ledger_texts, std::move(out.texts))) return nullptr;
  std::vector<NormalizedEvent> previous = std::exchange(e.events, std::move(out.events));
  leaves.clear();
  e.pool->free_later(std::move(previous));
  without_gil([&] { stream.finish(); });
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
