// Shared helpers of the normalizer tests: definitions compiled from JSON text
// and one-call normalization of raw events given as JSON text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "engine/base/json.h"
#include "engine/definitions/compile.h"
#include "engine/normalize/normalizer.h"

namespace tavelin::testing {

inline Json json(std::string_view text) {
  auto j = parse_json(text);
  if (!j) {
    ADD_FAILURE() << "bad JSON in test: " << text << ": " << j.error();
    return Json();
  }
  return std::move(*j);
}

inline std::string tagged(const Value& v) {
  std::string out;
  write_tagged(v, out);
  return out;
}

// One compiled definitions document and the lookup of one of its sources.
class Normalizer {
 public:
  explicit Normalizer(std::string_view definitions, std::string_view source_name = "src") {
    auto defs = CompiledDefinitions::compile(json(definitions));
    if (!defs) {
      ADD_FAILURE() << defs.error().display();
      return;
    }
    defs_ = std::make_unique<CompiledDefinitions>(std::move(*defs));
    auto it = defs_->sources.find(source_name);
    if (it == defs_->sources.end()) {
      ADD_FAILURE() << "no source " << source_name;
      return;
    }
    source_ = &it->second;
    lookup_ = build_type_lookup(*source_);
  }

  const CompiledSource& source() const { return *source_; }
  const CompiledDefinitions& defs() const { return *defs_; }

  NormalizeOutcome run(const Json& raw) const {
    if (!source_) return std::unexpected(NormalizeFailure{"no source", Name(), std::nullopt, std::nullopt, raw});
    return normalize_one(raw, *source_, lookup_, defs_->entities);
  }

  // The normalized event and ledger row of raw, which must succeed.
  std::pair<NormalizedEvent, Json> ok(const Json& raw) const {
    NormalizeOutcome r = run(raw);
    if (auto* f = (r ? nullptr : &r.error())) {
      ADD_FAILURE() << "unexpected failure: " << f->error << " for " << to_json_text(raw);
      return {};
    }
    return {std::move(r->event), std::move(r->ledger_row)};
  }
  std::pair<NormalizedEvent, Json> ok(std::string_view raw) const { return ok(json(raw)); }

  // The failure of raw, which must fail.
  NormalizeFailure fail(const Json& raw) const {
    NormalizeOutcome r = run(raw);
    if (auto* f = (r ? nullptr : &r.error())) return std::move(*f);
    ADD_FAILURE() << "unexpected success for " << to_json_text(raw);
    return {};
  }
  NormalizeFailure fail(std::string_view raw) const { return fail(json(raw)); }

 private:
  std::unique_ptr<CompiledDefinitions> defs_;
  const CompiledSource* source_ = nullptr;
  TypeLookup lookup_;
};

// The tagged text of data field `field` of an event, or "<absent>".
inline std::string data_tagged(const NormalizedEvent& e, std::string_view field) {
  const Value* v = e.data.find(field);
  return v ? tagged(*v) : "<absent>";
}

}  // namespace tavelin::testing
