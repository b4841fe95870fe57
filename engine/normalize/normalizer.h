// Event normalization: one raw event of a source becomes a typed
// NormalizedEvent plus its ledger row, or a NormalizeFailure saying why it
// could not; and the batch forms that run this over many events on the
// engine object's worker pool.
//
// Everything here is driven by the compiled source of the active version.
// normalize_one is pure: it reads the raw event and the immutable compiled
// definitions, keeps no state and takes no locks, so any number of calls run
// at once on worker threads.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <expected>
#include <vector>

#include "engine/base/json.h"
#include "engine/base/json_tape.h"
#include "engine/base/name.h"
#include "engine/base/records.h"
#include "engine/base/value.h"
#include "engine/definitions/entity.h"
#include "engine/definitions/source.h"
#include "engine/parallel/pool.h"

namespace tavelin {

// One raw event whose normalization failed.
struct NormalizeFailure {
  std::string error;                   // the failure message
  Name source;                         // the source name
  std::optional<std::string> handler;  // the matched event's name, when one matched
  std::optional<std::string> field;    // event-type field, timestamp field or data field
  Json raw;                            // a copy of the raw event as received
};

// Raw type -> source event, for one source. Built once per batch and shared
// read-only by every worker; it borrows the keys and events from the compiled
// source, which must outlive it. Alongside each event it keeps what every
// event of that type would otherwise recompute: which mappings take part in
// the event id, whether a compute context is needed, and where each hint
// field's value sits among the mappings.
class TypeLookup {
 public:
  struct Entry {
    const CompiledSourceEvent* event = nullptr;
    // Per mapping (same positions as event->mappings): part of the event id.
    std::vector<bool> in_event_id;
    // Some mapping is evaluated by a compute expression (has `compute` and
    // no `from`), so the raw fields must be offered as event fields.
    bool needs_context = false;
    // The raw top-level fields those expressions can read (event.<name>);
    // no other field is converted for them.
    std::vector<Name> context_fields;
    // Per hint entry and per field name in it (same shape as event->hints):
    // the position of that data field among the mappings, or -1.
    std::vector<std::vector<std::int32_t>> hint_slots;
  };

  // The entry for a raw type string; nullptr when no event has that key.
  const Entry* find(std::string_view raw_type) const noexcept;
  // The number of distinct keys.
  std::size_t size() const noexcept { return map_.size(); }

 private:
  friend TypeLookup build_type_lookup(const CompiledSource& source);
  std::unordered_map<std::string_view, Entry> map_;
};

// Builds the lookup of a source: each event is reachable under its raw_type
// when set, otherwise under its event name. When two events share a key,
// the first in ascending event-name order keeps it and the other is
// unreachable. Cannot fail.
TypeLookup build_type_lookup(const CompiledSource& source);

// A normalized event with its ledger row.
struct Normalized {
  NormalizedEvent event;
  Json ledger_row;
};
// Either the normalized event with its ledger row, or the failure record.
using NormalizeOutcome = std::expected<Normalized, NormalizeFailure>;

// Normalizes one raw event. `lookup` must have been built from `source`;
// `entities` are the version's entities, read only for the identity
// normalizers of resolution hints. The ledger row is a JSON object with the
// keys "data", "event_id", "event_type", "raw", "resolution_hints", "source"
// and "timestamp" (sorted at every level). A failure names the first step
// that failed, the matched event (when one matched) and the field concerned.
// The raw event is taken over: it becomes the row's "raw" member or the
// failure's raw (pass a copy to keep it). Never fails otherwise.
// The event's `raw` text is written only when `raw_text` is true: nothing
// the interpreter does reads it, and for a large raw event writing it costs
// more than the rest of the event's normalization. Without it the event's
// `raw` is empty.
NormalizeOutcome normalize_one(Json raw, const CompiledSource& source, const TypeLookup& lookup,
                               const StrMap<CompiledEntity>& entities, bool raw_text = true);

// The compact JSON text of a ledger row made by normalize_one, given the
// compact text of its raw event (the normalized event's `raw`): the same
// text as to_json_text(row), without writing the raw event a second time.
// Cannot fail.
std::string ledger_row_text(const Json& row, std::string_view raw_text);

// The text a value contributes as a resolution hint: a String as itself, a
// Float by its display text (float_display), an Int in decimal; every other
// type gives "".
std::string value_to_hint_string(const Value& v);

// The result of a batch: events[i] belongs with ledger_rows[i]; each list
// keeps the relative input order of its members.
struct NormalizeBatch {
  std::vector<NormalizedEvent> events;
  std::vector<Json> ledger_rows;
  std::vector<NormalizeFailure> failures;
  std::vector<std::size_t> failure_positions;  // input position of each failure
};

// Normalizes every raw event of one source, in parallel on `pool`; blocks
// until all are done. A failing event yields one failure and never stops the
// batch. The raw events are taken over (moved into the rows and failures).
// Cannot fail as a whole.
NormalizeBatch normalize(const CompiledSource& source, const StrMap<CompiledEntity>& entities,
                         std::vector<Json> raw_events, Pool& pool);

// One batch normalized in pieces, for a caller that prepares the next piece
// (or uses the results of a finished one) while the pool works on the
// earlier ones. Pieces are numbered in the order they are submitted; the
// pool runs normalize_one over each piece's raw events, so every outcome is
// the one the one-call form gives for that event, except that the events'
// `raw` text is written only for a stream made with texts. The source,
// entities and pool must outlive the stream; destroying it waits for its
// pieces.
class NormalizeStream {
 public:
  struct Piece {
    std::size_t first = 0;  // input position of the piece's first raw event
    // The raw events written on a tape, event i from tape position
    // starts[i]: built on the pool, just before they are normalized.
    JsonTape tape;
    std::vector<std::size_t> starts;
    std::vector<std::optional<NormalizeOutcome>> outcomes;
    // Each successful outcome's ledger row as compact JSON text, when the
    // stream was made with texts (empty for failures).
    std::vector<std::string> texts;
    Pool::Ticket ticket;  // last, so that it is waited for before the rest goes
  };

  NormalizeStream(const CompiledSource& source, const StrMap<CompiledEntity>& entities, Pool& pool,
                  bool with_texts);
  NormalizeStream(const NormalizeStream&) = delete;
  NormalizeStream& operator=(const NormalizeStream&) = delete;

  // Takes over `tape`, holding the raw events at input positions first.. of
  // the batch, one per entry of `starts` (the tape position where each
  // begins), and starts normalizing them on the pool's threads, which build
  // each event just before normalizing it; returns the piece number at once.
  // With `now`, the piece is normalized before the call returns, the caller
  // working on it too. Throws std::bad_alloc only.
  std::size_t submit(JsonTape tape, std::vector<std::size_t> starts, std::size_t first, bool now = false);
  // Whether piece k is normalized. Never blocks.
  bool ready(std::size_t k) const noexcept { return pieces_[k].ticket.ready(); }
  // Waits for piece k (working on it beside the pool) and returns it; the
  // caller may move outcomes out of it.
  Piece& wait(std::size_t k) noexcept;
  // Hands what is left of finished piece k to the pool to free and returns
  // at once; with `now` (the last piece of a call), frees a small piece on
  // the calling thread instead.
  void release(std::size_t k, bool now = false);
  // Waits for every piece still running (what release handed over is freed
  // in the background).
  void finish() noexcept;
  std::size_t size() const noexcept { return pieces_.size(); }

 private:
  const CompiledSource& source_;
  const StrMap<CompiledEntity>& entities_;
  Pool& pool_;
  bool with_texts_;
  TypeLookup lookup_;
  std::deque<Piece> pieces_;  // stable addresses: running bodies hold them
};

// Re-normalizes stored ledger events, each given with its sequence number:
// one pair per input row, in input order, holding the row's sequence number
// and either the new ledger row or the failure's message alone. Runs in
// parallel on `pool`; cannot fail as a whole.
using RenormalizeOutcome = std::expected<Json /*ledger row*/, std::string /*failure message*/>;
std::vector<std::pair<std::int64_t, RenormalizeOutcome>> renormalize(
    const CompiledSource& source, const StrMap<CompiledEntity>& entities,
    const std::vector<std::pair<std::int64_t, Json>>& rows, Pool& pool);

// Marks repeated event ids among renormalized ledger rows, each given with
// its sequence number, in the given order (the binding sorts them by
// sequence first): every row that is a JSON object gets the member
// "duplicate_of", the sequence number of the first earlier row carrying the
// same string "event_id", or null. A row without a string "event_id" is
// marked null and claims no id. Cannot fail.
void mark_duplicates(std::vector<std::pair<std::int64_t, Json>>& rows);

}  // namespace tavelin
