// Batch normalization and renormalization: normalize_one over every raw event
// on the worker pool, one result slot per input position, then collected in
// input order.
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/normalize/normalizer.h"

namespace tavelin {

// Each worker writes only its own slot and moves out only its own raw event. Failures keep their
// input positions in failure_positions, so events and ledger_rows stay aligned with each other but
// not with the input.
NormalizeBatch normalize(const CompiledSource& source, const StrMap<CompiledEntity>& entities,
                         std::vector<Json> raw_events, Pool& pool) {
  NormalizeBatch batch;
  const std::size_t n = raw_events.size();
  if (n == 0) return batch;
  const TypeLookup lookup = build_type_lookup(source);
  std::vector<std::optional<NormalizeOutcome>> slots(n);
  pool.parallel_for(n, [&](std::size_t i) { slots[i].emplace(normalize_one(std::move(raw_events[i]), source, lookup, entities)); });

  batch.events.reserve(n);
  batch.ledger_rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& slot = slots[i];
    if (*slot) {
      batch.events.push_back(std::move((*slot)->event));
      batch.ledger_rows.push_back(std::move((*slot)->ledger_row));
    } else {
      batch.failures.push_back(std::move(slot->error()));
      batch.failure_positions.push_back(i);
    }
  }
  return batch;
}

NormalizeStream::NormalizeStream(const CompiledSource& source, const StrMap<CompiledEntity>& entities, Pool& pool,
                                 bool with_texts)
    : source_(source), entities_(entities), pool_(pool), with_texts_(with_texts), lookup_(build_type_lookup(source)) {}

// Queues one piece of events found at the given offsets in tape. With now it runs on the pool at
// once; otherwise it leaves a ticket that wait and release block on. Returns the piece's index;
// the body refers to the piece by reference, so the piece must stay at its address until its work
// is done.
std::size_t NormalizeStream::submit(JsonTape tape, std::vector<std::size_t> starts, std::size_t first, bool now) {
  Piece& piece = pieces_.emplace_back();
  piece.first = first;
  piece.tape = std::move(tape);
  piece.starts = std::move(starts);
  const std::size_t n = piece.starts.size();
  piece.outcomes.resize(n);
  if (with_texts_) piece.texts.resize(n);
  auto body = [this, &piece](std::size_t i) {
    std::size_t at = piece.starts[i];
    auto& slot = piece.outcomes[i];
    slot.emplace(normalize_one(piece.tape.build(at), source_, lookup_, entities_, with_texts_));
    // Texts are made only when requested and only for outcomes that succeeded. The event's raw
    // text is spliced into the row text rather than serialised again.
    if (with_texts_ && *slot) piece.texts[i] = ledger_row_text((*slot)->ledger_row, std::string_view((*slot)->event.raw));
  };
  if (now) {
    pool_.parallel_for(n, body);
  } else {
    piece.ticket = pool_.submit(n, body);
  }
  return pieces_.size() - 1;
}

// Returns the piece only after its workers have finished, so its outcomes can be read.
NormalizeStream::Piece& NormalizeStream::wait(std::size_t k) noexcept {
  Piece& piece = pieces_[k];
  piece.ticket.wait();
  return piece;
}

void NormalizeStream::release(std::size_t k, bool now) {
  Piece& piece = pieces_[k];
  // Workers must be done before the tape and offsets they read are dropped.
  piece.ticket.wait();
  piece.tape = {};
  piece.starts = {};
  // A piece's outcomes, even a few, are worth handing over (the rows hold
  // whole raw events); those of the last piece of a call only when there
  // are many, as a small call would wait longer for the hand-over itself.
  const std::size_t at_once = now ? Pool::kFreeAtOnce : 1;
  pool_.free_later(std::move(piece.outcomes), at_once);
  pool_.free_later(std::move(piece.texts), at_once);
}

// Waits for every piece, including released ones, so that no worker still refers to this stream.
void NormalizeStream::finish() noexcept {
  for (Piece& piece : pieces_) piece.ticket.wait();
}

// Normalizes stored rows again, pairing each row's id with either its new ledger row or its error.
// Output order matches rows, and each raw row is copied into normalize_one, so rows stay
// untouched.
std::vector<std::pair<std::int64_t, RenormalizeOutcome>> renormalize(
    const CompiledSource& source, const StrMap<CompiledEntity>& entities,
    const std::vector<std::pair<std::int64_t, Json>>& rows, Pool& pool) {
  const std::size_t n = rows.size();
  std::vector<std::pair<std::int64_t, RenormalizeOutcome>> out(n);
  // Empty input skips building the lookup.
  if (n == 0) return out;
  const TypeLookup lookup = build_type_lookup(source);
  pool.parallel_for(n, [&](std::size_t i) {
    NormalizeOutcome r = normalize_one(rows[i].second, source, lookup, entities);
    out[i].first = rows[i].first;
    if (r) {
      out[i].second = std::move(r->ledger_row);
    } else {
      out[i].second = std::unexpected(std::move(r.error().error));
    }
  });
  return out;
}

// Gives every object row a duplicate_of field: the id of the first row with the same string
// event_id, or null. Example: rows 5, 7 and 9 with event ids x, y and x get null, null and 5.
void mark_duplicates(std::vector<std::pair<std::int64_t, Json>>& rows) {
  std::unordered_map<std::string_view, std::int64_t> first_seen;
  std::vector<std::optional<std::int64_t>> duplicate_of(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json* id = rows[i].second.find("event_id");
    // Rows whose event_id is missing or not a string never match and get null.
    if (id == nullptr || !id->is_string()) continue;
    auto [it, inserted] = first_seen.try_emplace(id->as_string(), rows[i].first);
    if (!inserted) duplicate_of[i] = it->second;
  }
  // The ids are views into the rows, which the marking below changes.
  first_seen.clear();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Json& row = rows[i].second;
    // Rows that are not objects are left unchanged.
    if (row.is_object()) row.set("duplicate_of", duplicate_of[i] ? Json::integer(*duplicate_of[i]) : Json());
  }
}

}  // namespace tavelin
