// Batch normalization and renormalization: input order, the split into
// events, rows and failures, and one outcome per stored row.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/json_tape.h"
#include "engine/parallel/pool.h"
#include "tests/engine/base/tape_writer.h"
#include "tests/engine/normalize/normalizer_fixture.h"

namespace tavelin::testing {
namespace {

// One source "src" whose raws name their event in "type" and their time in "ts", with one event
// "hit" that maps "n" as an integer. A raw without "ts", or with an "n" that cannot become an
// integer, therefore fails.
constexpr std::string_view kDefs = R"({"sources":{"src":{"event_type":"type","timestamp":"ts","events":{
    "hit":{"mappings":{"n":{"from":"n","type":"integer"}}}}}}})";

// Reports a pool creation failure through ADD_FAILURE and returns nullptr, so the caller's
// ASSERT_TRUE ends the test instead of dereferencing an empty pool.
std::unique_ptr<Pool> make_pool() {
  auto pool = Pool::create(2);
  if (!pool) {
    ADD_FAILURE() << pool.error();
    return nullptr;
  }
  return std::move(*pool);
}

TEST(Batch, NormalizeKeepsInputOrderAndSplitsFailures) {
  const Normalizer n(kDefs);
  auto pool = make_pool();
  ASSERT_TRUE(pool);
  std::vector<Json> raws = {json(R"({"type":"hit","ts":1,"n":1})"), json(R"({"type":"hit","n":2})"),
                            json(R"({"type":"hit","ts":3,"n":3})")};
  // Only raw 1 lacks "ts", so it lands in failures while raws 0 and 2 become events and rows, each
  // list keeping input order.
  NormalizeBatch b = normalize(n.source(), n.defs().entities, raws, *pool);
  ASSERT_EQ(b.events.size(), 2u);
  ASSERT_EQ(b.ledger_rows.size(), 2u);
  ASSERT_EQ(b.failures.size(), 1u);
  for (std::size_t k = 0; k < 2; ++k) {
    // Success k comes from raw 0 when k is 0 and from raw 2 when k is 1, because raw 1 failed and
    // left no entry.
    const Json& raw = raws[k == 0 ? 0 : 2];
    auto [alone, row] = n.ok(raw);
    EXPECT_EQ(b.events[k].event_id, alone.event_id);
    EXPECT_EQ(b.events[k].raw, alone.raw);
    EXPECT_EQ(b.ledger_rows[k], row);
  }
  EXPECT_EQ(data_tagged(b.events[0], "n"), R"({"Int":1})");
  EXPECT_EQ(data_tagged(b.events[1], "n"), R"({"Int":3})");
  EXPECT_EQ(b.failures[0].error, "Missing timestamp field 'ts'");
  EXPECT_EQ(b.failures[0].raw, raws[1]);

  // An empty input yields three empty lists rather than an error.
  NormalizeBatch empty = normalize(n.source(), n.defs().entities, {}, *pool);
  EXPECT_TRUE(empty.events.empty() && empty.ledger_rows.empty() && empty.failures.empty());
}

TEST(Batch, LargeBatchMatchesOneByOne) {
  const Normalizer n(kDefs);
  auto pool = make_pool();
  ASSERT_TRUE(pool);
  std::vector<Json> raws;
  for (int i = 0; i < 500; ++i) {
    // Every index with i % 7 == 3 carries "n" as a text such as "x3", which fails integer
    // coercion; that is i = 3 + 7m for m from 0 to 70 within 0..499, hence the 71 failures checked
    // below.
    raws.push_back(i % 7 == 3 ? json(fmt::format(R"({{"type":"hit","ts":{},"n":"x{}"}})", i, i))
                              : json(fmt::format(R"({{"type":"hit","ts":{},"n":{}}})", i, i)));
  }
  NormalizeBatch b = normalize(n.source(), n.defs().entities, raws, *pool);
  std::size_t ev = 0, fl = 0;
  // Walking the raws in order with separate cursors checks that successes and failures each keep
  // the relative order of their raws.
  for (const Json& raw : raws) {
    NormalizeOutcome one = n.run(raw);
    if (auto* ok = (one ? &*one : nullptr)) {
      ASSERT_LT(ev, b.events.size());
      EXPECT_EQ(b.events[ev].event_id, ok->event.event_id);
      EXPECT_EQ(b.ledger_rows[ev], ok->ledger_row);
      ++ev;
    } else {
      ASSERT_LT(fl, b.failures.size());
      EXPECT_EQ(b.failures[fl].error, one.error().error);
      ++fl;
    }
  }
  EXPECT_EQ(ev, b.events.size());
  EXPECT_EQ(fl, b.failures.size());
  EXPECT_EQ(fl, 71u);
}

TEST(Batch, RenormalizeGivesOnePairPerRow) {
  const Normalizer n(kDefs);
  auto pool = make_pool();
  ASSERT_TRUE(pool);
  // Sequence keys are repeated (10), negative and the int64 minimum, so the check below shows keys
  // pass through untouched whatever their value. Row 3's "n" is the text "2", which parses as an
  // integer and succeeds.
  const std::vector<std::pair<std::int64_t, Json>> rows = {
      {10, json(R"({"type":"hit","ts":1,"n":1})")},
      {-5, json(R"({"type":"hit","n":2})")},
      {10, json(R"({"type":"miss","ts":1})")},
      {std::numeric_limits<std::int64_t>::min(), json(R"({"type":"hit","ts":2,"n":"2"})")},
  };
  auto out = renormalize(n.source(), n.defs().entities, rows, *pool);
  ASSERT_EQ(out.size(), rows.size());
  // Each output pair carries the key of the input row at the same index.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(out[i].first, rows[i].first) << i;
  EXPECT_EQ(out[0].second.value(), n.ok(rows[0].second).second);
  EXPECT_EQ(out[1].second.error(), "Missing timestamp field 'ts'");
  EXPECT_EQ(out[2].second.error(), "Unknown event type 'miss' \u2014 not defined in source 'src'");
  EXPECT_EQ(out[3].second.value(), n.ok(rows[3].second).second);

  EXPECT_TRUE(renormalize(n.source(), n.defs().entities, {}, *pool).empty());
}

TEST(Batch, StreamPiecesMatchOneByOne) {
  // Pieces written on tapes and submitted one after the other (the last run
  // at once), waited for in order, out of order or not at all before the
  // next submit, and released on the pool or at once: every outcome is the one-event outcome,
  // with its storage text when asked for. Without texts the events carry no
  // raw text, and nothing else differs.
  const Normalizer n(kDefs);
  // Worker counts of 1 to 3, each with and without storage texts.
  for (auto [workers, with_texts] : {std::pair{1u, true}, {2u, true}, {3u, true}, {1u, false}, {2u, false}}) {
    SCOPED_TRACE(fmt::format("{} workers, texts {}", workers, with_texts));
    auto pool = Pool::create(workers);
    ASSERT_TRUE(pool);
    NormalizeStream stream(n.source(), n.defs().entities, **pool, with_texts);
    std::vector<Json> all;
    std::size_t first = 0;
    // Nine pieces of 40 + k raws each; "first" is the overall index of a piece's first raw, so
    // all[first + i] is raw i of that piece.
    for (std::size_t k = 0; k < 9; ++k) {
      std::vector<Json> raws;
      for (std::size_t i = 0; i < 40 + k; ++i) {
        const std::size_t at = first + i;
        // Indices with at % 7 == 3 fail coercion of "x". Others carry an unmapped "s" holding é
        // and a tab, which reach only the raw text and must come back as in the one-by-one path.
        raws.push_back(at % 7 == 3 ? json(fmt::format(R"({{"type":"hit","ts":{},"n":"x"}})", at))
                                   : json(fmt::format(R"({{"type":"hit","ts":{},"n":{},"s":"\u00e9\t"}})", at, at)));
      }
      all.insert(all.end(), raws.begin(), raws.end());
      const std::size_t count = raws.size();
      JsonTape tape;
      std::vector<std::size_t> starts;
      for (const Json& raw : raws) {
        // Each raw's start is the tape size before it is written, i.e. its offset in the shared
        // tape.
        starts.push_back(tape.size());
        write_tape(raw, tape);
      }
      // submit returns the piece's index, 0 to 8 in submission order; the final argument is true
      // only for the last piece.
      EXPECT_EQ(stream.submit(std::move(tape), std::move(starts), first, k == 8), k);
      first += count;
    }
    // The last piece is ready without any wait because it was run at once on submit.
    EXPECT_TRUE(stream.ready(8));
    // Piece 2 is waited for before 0 and 1 to check out-of-order waiting; the rest follow in
    // order.
    for (std::size_t k : {2u, 0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u}) {
      NormalizeStream::Piece& piece = stream.wait(k);
      EXPECT_TRUE(stream.ready(k));
      for (std::size_t i = 0; i < piece.outcomes.size(); ++i) {
        const Json& raw = all[piece.first + i];
        NormalizeOutcome one = n.run(raw);
        NormalizeOutcome& got = *piece.outcomes[i];
        ASSERT_EQ(bool(got), bool(one)) << piece.first + i;
        if (one) {
          EXPECT_EQ(got->event.event_id, one->event.event_id);
          EXPECT_EQ(got->event.data, one->event.data);
          EXPECT_EQ(got->ledger_row, one->ledger_row);
          if (with_texts) {
            EXPECT_EQ(got->event.raw, one->event.raw);
            EXPECT_EQ(piece.texts[i], to_json_text(one->ledger_row));
          } else {
            EXPECT_TRUE(got->event.raw.empty());
            EXPECT_TRUE(piece.texts.empty());
          }
        } else {
          EXPECT_EQ(got.error().error, one.error().error);
          EXPECT_EQ(got.error().raw, raw);
        }
      }
      // Even pieces and odd pieces are released by the two different routes chosen by the second
      // argument.
      stream.release(k, k % 2 == 0);
    }
    // Called once every piece has been waited for and released.
    stream.finish();
  }
}

}  // namespace
}  // namespace tavelin::testing
