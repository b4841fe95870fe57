// Definition digests: canonical text, and which changes move which digest.
#include <string>

#include <gtest/gtest.h>

#include "engine/base/json.h"
#include "engine/base/sha256.h"
#include "engine/definitions/compile.h"
#include "engine/definitions/hash.h"

namespace tavelin {
namespace {

// Parses JSON text for the tests below; a parse failure is recorded as a non-fatal expectation
// failure and a default Json is returned, so the test keeps running and fails on its later
// comparisons instead.
Json json(std::string_view text) {
  auto doc = parse_json(text);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc ? *doc : Json();
}

// Compiles a definitions document; a compile failure is reported with its message and yields a
// default CompiledDefinitions, whose digests then mismatch the expectations below.
CompiledDefinitions compile_text(std::string_view text) {
  auto compiled = CompiledDefinitions::compile(json(text));
  EXPECT_TRUE(compiled.has_value()) << compiled.error().message();
  return compiled ? std::move(*compiled) : CompiledDefinitions{};
}

// The digest of the two-byte canonical text "{}", as the test below asserts; it is also what an
// empty identity map hashes to.
const char* const kEmptyDigest = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

TEST(DefinitionHash, DigestsOfKnownTexts) {
  // An empty object canonicalises to exactly "{}", so compute_hash and sha256_hex of that literal
  // must agree.
  EXPECT_EQ(compute_hash(Json::object({})), kEmptyDigest);
  EXPECT_EQ(sha256_hex("{}"), kEmptyDigest);
  // The standard SHA-256 values for empty input and "abc" pin sha256_hex itself, independently of
  // any canonicalisation.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Canonical text: key-sorted, compact, control characters escaped, other
  // characters as their UTF-8 bytes.
  EXPECT_EQ(compute_hash(json("{ \"b\" : [1, 1.0, \"\\u0001\u00e9/\"], \"a\" : null }")),
            sha256_hex("{\"a\":null,\"b\":[1,1.0,\"\\u0001\xC3\xA9/\"]}"));
  // Integers and floats keep distinct canonical text ("1" versus "1.0"), so a number changing kind
  // moves the digest even when the values are equal.
  EXPECT_NE(compute_hash(json("[1]")), compute_hash(json("[1.0]")));
}

// The raw sections are digested, not the compiled form: unknown keys are kept, and key order and
// white space do not matter.
TEST(DefinitionHash, DigestsCoverTheRawSections) {
  // Written out of order with white space; an unknown key inside the entity
  // and an unknown top-level key.
  CompiledDefinitions defs = compile_text(R"({
    "other": 1,
    "sources": {"s": {"timestamp": "ts", "events": {}, "event_type": "t"}},
    "entities": {"x": {"states": {}, "zz": [2], "starts": "a", "identity": {"e": {"extra": true}}}},
    "schemas": {"k": {"fields": {}}}
  })");
  // definition_hash covers only the "entities" section, key-sorted at every depth and including
  // the unknown "zz" and "extra" keys; "other", "sources" and "schemas" do not appear in it.
  EXPECT_EQ(defs.definition_hash,
            sha256_hex(R"({"x":{"identity":{"e":{"extra":true}},"starts":"a","states":{},"zz":[2]}})"));
  // source_hash is the canonical text of the "sources" section alone.
  EXPECT_EQ(defs.source_hash, sha256_hex(R"({"s":{"event_type":"t","events":{},"timestamp":"ts"}})"));
  // identity_hash maps each entity name to its "identity" object only, so "starts", "states" and
  // other entity keys are left out.
  EXPECT_EQ(defs.identity_hash, sha256_hex(R"({"x":{"e":{"extra":true}}})"));
  // All three digests are lowercase hex; an uppercase letter would be found by find_first_not_of.
  for (const std::string* h : {&defs.definition_hash, &defs.source_hash, &defs.identity_hash}) {
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
  }

  // No "entities" key and an empty one give the same digests.
  CompiledDefinitions absent = compile_text("{}");
  CompiledDefinitions empty = compile_text(R"({"entities": {}, "sources": {}})");
  // A missing section and an empty object for it hash the same, so adding an empty "entities" or
  // "sources" never changes a stored digest.
  EXPECT_EQ(absent.definition_hash, empty.definition_hash);
  EXPECT_EQ(absent.source_hash, empty.source_hash);
  EXPECT_EQ(absent.identity_hash, empty.identity_hash);
  // With no entities the identity map is {}, hence the same digest as the empty object.
  EXPECT_EQ(empty.identity_hash, kEmptyDigest);
}

// Each case is compared against base, with flags giving which of the three digests must differ
// from it.
TEST(DefinitionHash, WhichChangeMovesWhichDigest) {
  const std::string base = R"({"entities": {
      "order": {"starts": "open", "identity": {"number": {"match": "exact"}}, "states": {"open": null}},
      "customer": {"starts": "new", "identity": {}, "states": {}}},
    "sources": {"shop": {"event_type": "t", "timestamp": "ts", "events": {"e": {}}}},
    "schemas": {"k": {"fields": {}}}})";
  struct Case {
    const char* name;
    std::string doc;
    // True means the digest must differ from the base's digest for that case.
    bool definition, source, identity;  // which digests change
  };
  const Case cases[] = {
      {"key order",
       R"({"schemas": {"k": {"fields": {}}},
           "sources": {"shop": {"events": {"e": {}}, "timestamp": "ts", "event_type": "t"}},
           "entities": {"customer": {"states": {}, "identity": {}, "starts": "new"},
                        "order": {"states": {"open": null}, "identity": {"number": {"match": "exact"}}, "starts": "open"}}})",
       false, false, false},
      {"unknown key in an entity",
       R"({"entities": {
           "order": {"starts": "open", "identity": {"number": {"match": "exact"}}, "states": {"open": null}, "note": 1},
           "customer": {"starts": "new", "identity": {}, "states": {}}},
         "sources": {"shop": {"event_type": "t", "timestamp": "ts", "events": {"e": {}}}},
         "schemas": {"k": {"fields": {}}}})",
       true, false, false},
      {"identity changed",
       R"({"entities": {
           "order": {"starts": "open", "identity": {"number": {"match": "fuzzy"}}, "states": {"open": null}},
           "customer": {"starts": "new", "identity": {}, "states": {}}},
         "sources": {"shop": {"event_type": "t", "timestamp": "ts", "events": {"e": {}}}},
         "schemas": {"k": {"fields": {}}}})",
       true, false, true},
      {"unknown key inside an identity field",
       R"({"entities": {
           "order": {"starts": "open", "identity": {"number": {"match": "exact", "why": "x"}}, "states": {"open": null}},
           "customer": {"starts": "new", "identity": {}, "states": {}}},
         "sources": {"shop": {"event_type": "t", "timestamp": "ts", "events": {"e": {}}}},
         "schemas": {"k": {"fields": {}}}})",
       true, false, true},
      {"source changed",
       R"({"entities": {
           "order": {"starts": "open", "identity": {"number": {"match": "exact"}}, "states": {"open": null}},
           "customer": {"starts": "new", "identity": {}, "states": {}}},
         "sources": {"shop": {"event_type": "type", "timestamp": "ts", "events": {"e": {}}}},
         "schemas": {"k": {"fields": {}}}})",
       false, true, false},
      {"schemas changed",
       R"({"entities": {
           "order": {"starts": "open", "identity": {"number": {"match": "exact"}}, "states": {"open": null}},
           "customer": {"starts": "new", "identity": {}, "states": {}}},
         "sources": {"shop": {"event_type": "t", "timestamp": "ts", "events": {"e": {}}}},
         "schemas": {"k": {"fields": {"f": {"type": "string"}}}, "l": {"fields": {}}}})",
       false, false, false},
  };
  // The base is compiled once; every case is compared against this same result.
  CompiledDefinitions a = compile_text(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompiledDefinitions b = compile_text(c.doc);
    // In "identity changed" only "match" differs, and that value sits inside the entity object as
    // well, so definition and identity both move while source stays. "schemas changed" moves
    // nothing, since schemas are in no digest.
    EXPECT_EQ(a.definition_hash != b.definition_hash, c.definition);
    EXPECT_EQ(a.source_hash != b.source_hash, c.source);
    EXPECT_EQ(a.identity_hash != b.identity_hash, c.identity);
  }
}

// Escaping in keys and values must follow the canonical rules of the first test.
TEST(DefinitionHash, StringEscapesAndUtf8) {
  CompiledDefinitions defs = compile_text(
      "{\"entities\": {\"caf\u00e9\": {\"starts\": \"a\\u0001\\\"\\\\\", \"identity\": {}, \"states\": {}}}}");
  EXPECT_EQ(defs.definition_hash,
            sha256_hex("{\"caf\xC3\xA9\":{\"identity\":{},\"starts\":\"a\\u0001\\\"\\\\\",\"states\":{}}}"));
  // The non-ASCII entity name appears in the identity map as raw UTF-8 too.
  EXPECT_EQ(defs.identity_hash, sha256_hex("{\"caf\xC3\xA9\":{}}"));
}

}  // namespace
}  // namespace tavelin
