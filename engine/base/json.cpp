/*
 * Implements the engine's Json value: a tagged union whose strings, arrays and objects are built
 * in place, with objects kept as member vectors sorted by key so lookup is a binary search.
 * Copying, comparing, writing and converting run nested work under with_stack_guard, while
 * destruction recurses a bounded depth and then switches to an explicit worklist. Text is read by
 * the nlohmann SAX parser into a Builder that keeps open containers on its own stack. It is
 * written by a writer with JSON string escaping and floats built from shortest_digits. Conversions
 * map Json to and from the engine's Value and write Value's tagged text form.
 */
#include "engine/base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <new>

#include <nlohmann/json.hpp>

#include "engine/base/stack.h"
#include "engine/base/value_text.h"

namespace tavelin {

// ---------------------------------------------------------------------------
// The value

Json Json::unsigned_integer(std::uint64_t u) noexcept {
  // Values that fit int64 are stored as Int, so UInt holds only values above the int64 maximum,
  // and the same number always has one tag: an unsigned 5 equals integer(5).
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return integer(static_cast<std::int64_t>(u));
  }
  Json j;
  j.type_ = Type::UInt;
  j.u_ = u;
  return j;
}

Json Json::array(Array items) {
  Json j;
  // The Array member is constructed in place in the union, and type_ names it only once it exists.
  new (&j.a_) Array(std::move(items));
  j.type_ = Type::Array;
  return j;
}

// Takes members as given: find and set search them with lower_bound, so they must already be
// sorted by key.
Json Json::object_sorted(Object members) {
  Json j;
  new (&j.o_) Object(std::move(members));
  j.type_ = Type::Object;
  return j;
}

Json Json::object(Object members) {
  const auto by_key = [](const Member& a, const Member& b) { return a.first < b.first; };
  // Up to 24 members are sorted by insertion, and larger objects by stable_sort.
  if (members.size() <= 24) {
    // Small objects (nearly all of them): a stable insertion sort needs no
    // buffer, and input that is already sorted costs one pass.
    for (std::size_t i = 1; i < members.size(); ++i) {
      // An element not less than its predecessor is already in place.
      if (!by_key(members[i], members[i - 1])) continue;
      Member m = std::move(members[i]);
      std::size_t j = i;
      // Larger members shift right one slot; by_key is a strict less-than, so the loop stops at an
      // equal key and equal keys keep their input order.
      do {
        members[j] = std::move(members[j - 1]);
        --j;
      } while (j > 0 && by_key(m, members[j - 1]));
      members[j] = std::move(m);
    }
  } else {
    // stable_sort also keeps equal keys in input order, which the pass below relies on to keep the
    // last one.
    std::stable_sort(members.begin(), members.end(), by_key);
  }
  // Of each run of equal keys keep the last member.
  std::size_t w = 0;
  // Example: members a:1, b:2, a:3 sort to a:1, a:3, b:2, then a:3 overwrites a:1, leaving a:3,
  // b:2.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (w > 0 && members[w - 1].first == members[i].first) {
      members[w - 1].second = std::move(members[i].second);
    } else {
      if (w != i) members[w] = std::move(members[i]);
      ++w;
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(w), members.end());
  return object_sorted(std::move(members));
}

// Starts as Null so a throw before a member is built leaves nothing for destroy to free.
Json::Json(const Json& o) : type_(Type::Null), i_(0) {
  switch (o.type_) {
    case Type::Null: break;
    case Type::Bool: b_ = o.b_; break;
    case Type::Int: i_ = o.i_; break;
    case Type::UInt: u_ = o.u_; break;
    case Type::Double: d_ = o.d_; break;
    case Type::String: new (&s_) String(o.s_); break;
    case Type::Array:
      new (&a_) Array();
      type_ = Type::Array;  // from here on destroy() releases what was copied
      try {
        a_.reserve(o.a_.size());
        // Each element's copy can recurse into its own nesting, so it runs under the stack guard.
        for (const Json& e : o.a_) with_stack_guard([&] { a_.push_back(e); });
      } catch (...) {
        // Frees the elements copied so far before rethrowing.
        destroy();
        throw;
      }
      break;
    case Type::Object:
      new (&o_) Object();
      type_ = Type::Object;
      try {
        o_.reserve(o.o_.size());
        for (const Member& m : o.o_) with_stack_guard([&] { o_.push_back(m); });
      } catch (...) {
        destroy();
        throw;
      }
      break;
  }
  // For scalars and strings the tag is set last, once the member holds its value.
  type_ = o.type_;
}

Json& Json::operator=(const Json& o) {
  if (this != &o) {
    // The copy is built first, so if it throws, *this is left unchanged.
    Json copy(o);
    *this = std::move(copy);
  }
  return *this;
}

namespace {

bool nonempty_container(const Json& c) noexcept {
  return (c.is_array() && !c.as_array().empty()) || (c.is_object() && !c.as_object().empty());
}

// Moves every non-empty container nested directly in j into pending, leaving
// empty containers in their place.
void take_nested(Json& j, std::vector<Json>& pending) {
  auto take = [&](Json& c) {
    if (nonempty_container(c)) pending.push_back(std::move(c));
  };
  if (j.is_array()) {
    for (Json& c : j.as_array()) take(c);
  } else if (j.is_object()) {
    // Members are reachable only through the const accessor; the values are
    // ours to empty since j is being destroyed.
    for (const Json::Member& m : j.as_object()) take(const_cast<Json&>(m.second));
  }
}

// Nesting destroyed by plain recursion before the walk switches to a
// worklist; shallow values (nearly all of them) then free nothing but their
// own nodes.
constexpr int kRecursiveDestroyDepth = 32;

}  // namespace

// depth counts the recursive frames: the first 32 levels of nested containers are destroyed by
// recursion, and deeper ones by the worklist.
void Json::destroy_at(int depth) noexcept {
  switch (type_) {
    case Type::String: s_.~basic_string(); break;
    case Type::Array:
    case Type::Object: {
      if (depth < kRecursiveDestroyDepth) {
        auto empty = [&](Json& c) {
          // Scalars, strings and empty containers are left for the vector's own destructor, which
          // frees them without deep recursion.
          if (nonempty_container(c)) c.destroy_at(depth + 1);
        };
        if (type_ == Type::Array) {
          for (Json& c : a_) empty(c);
        } else {
          for (Member& m : o_) empty(m.second);
        }
      } else {
        // Nested containers are detached and destroyed one by one, each
        // after its own nested containers were detached, so no depth recurses.
        std::vector<Json> pending;
        // When j goes out of scope at the end of each iteration, its nested containers have
        // already been moved to pending, so its own teardown is shallow.
        take_nested(*this, pending);
        while (!pending.empty()) {
          Json j = std::move(pending.back());
          pending.pop_back();
          take_nested(j, pending);
        }
      }
      if (type_ == Type::Array) {
        a_.~Array();
      } else {
        o_.~Object();
      }
      break;
    }
    default: break;
  }
  // Resetting to Null makes a second destroy free nothing.
  type_ = Type::Null;
  i_ = 0;
}

void Json::destroy() noexcept { destroy_at(0); }

// Non-numbers give 0.0; UInt values above 2^53 round to the nearest double.
double Json::to_double() const noexcept {
  switch (type_) {
    case Type::Int: return static_cast<double>(i_);
    case Type::UInt: return static_cast<double>(u_);
    case Type::Double: return d_;
    default: return 0.0;
  }
}

// Non-objects give null. The comparator takes a string_view, so no std::string is built for the
// key, and the returned pointer lasts until the object's members change.
const Json* Json::find(std::string_view key) const noexcept {
  if (type_ != Type::Object) return nullptr;
  auto it = std::lower_bound(o_.begin(), o_.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
  if (it == o_.end() || it->first != key) return nullptr;
  return &it->second;
}

// Reads o_ directly, so it is called only on an object. Inserting at the lower_bound position
// keeps the members sorted, and an existing key has its value replaced.
void Json::set(std::string key, Json value) {
  auto it = std::lower_bound(o_.begin(), o_.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != o_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    o_.emplace(it, std::move(key), std::move(value));
  }
}

// All three numeric tags report "number", so messages do not tell Int, UInt and Double apart.
const char* Json::kind_name() const noexcept {
  switch (type_) {
    case Type::Null: return "null";
    case Type::Bool: return "boolean";
    case Type::Int:
    case Type::UInt:
    case Type::Double: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "null";
}

namespace {

bool json_equal(const Json& a, const Json& b) noexcept {
  // Tags must match, so Int 1 and Double 1.0 compare unequal; doubles follow IEEE, so NaN never
  // equals itself and -0.0 equals 0.0.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::Type::Null: return true;
    case Json::Type::Bool: return a.as_bool() == b.as_bool();
    case Json::Type::Int: return a.as_int() == b.as_int();
    case Json::Type::UInt: return a.as_uint() == b.as_uint();
    case Json::Type::Double: return a.as_double() == b.as_double();
    case Json::Type::String: return a.as_string() == b.as_string();
    case Json::Type::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!with_stack_guard([&] { return json_equal(x[i], y[i]); })) return false;
      }
      return true;
    }
    case Json::Type::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Members are sorted by key, so comparing them position by position pairs equal keys.
        if (x[i].first != y[i].first) return false;
        if (!with_stack_guard([&] { return json_equal(x[i].second, y[i].second); })) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool operator==(const Json& a, const Json& b) noexcept { return json_equal(a, b); }

// ---------------------------------------------------------------------------
// The writer

namespace {

template <class Int>
void append_int(Int v, std::string& out) {
  // 24 bytes hold any 64-bit integer with its sign, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_node(const Json& v, std::string& out);

// These overloads let write_separated tell containers from scalars for Json values, object members
// and Values alike.
bool is_container(const Json& v) noexcept { return v.is_array() || v.is_object(); }
bool is_container(const Json::Member& m) noexcept { return is_container(m.second); }
bool is_container(const Value& v) noexcept { return v.is_array(); }

// Appends write_one(item, out) for every item, separated by commas; each
// nested container is written under the stack guard (scalars do not
// recurse).
template <class Items, class F>
void write_separated(const Items& items, std::string& out, F&& write_one) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    // Only containers recurse, so scalars skip the guard's cost.
    if (is_container(item)) {
      with_stack_guard([&] { write_one(item, out); });
    } else {
      write_one(item, out);
    }
  }
}

void write_member(const Json::Member& m, std::string& out) {
  write_json_string(m.first, out);
  out.push_back(':');
  write_node(m.second, out);
}

void write_node(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::Type::Null: out.append("null"); break;
    case Json::Type::Bool: out.append(v.as_bool() ? "true" : "false"); break;
    case Json::Type::Int: append_int(v.as_int(), out); break;
    case Json::Type::UInt: append_int(v.as_uint(), out); break;
    case Json::Type::Double: write_float(v.as_double(), out); break;
    case Json::Type::String: write_json_string(v.as_string(), out); break;
    case Json::Type::Array:
      out.push_back('[');
      // Arrays recurse through write_node and objects through write_member, both called via
      // write_separated.
      write_separated(v.as_array(), out, write_node);
      out.push_back(']');
      break;
    case Json::Type::Object:
      out.push_back('{');
      write_separated(v.as_object(), out, write_member);
      out.push_back('}');
      break;
  }
}

}  // namespace

void write_json(const Json& v, std::string& out) { write_node(v, out); }

namespace {

// The text of v in a per-thread scratch buffer that keeps its room between
// calls, so the result is copied once at its exact size instead of growing
// step by step. Valid until the thread's next call.
std::string_view scratch_json_text(const Json& v) {
  // One buffer per thread, so concurrent writers never share it.
  thread_local std::string scratch;
  // A buffer grown past 1 MiB by an earlier call is given back.
  if (scratch.capacity() > (std::size_t{1} << 20)) std::string().swap(scratch);
  // clear() keeps the capacity that reused calls rely on.
  scratch.clear();
  write_json(v, scratch);
  return scratch;
}

}  // namespace

// Copies the text once, at its exact size.
std::string to_json_text(const Json& v) { return std::string(scratch_json_text(v)); }

BlockString to_json_block_text(const Json& v) { return BlockString(scratch_json_text(v)); }

void write_float(double d, std::string& out) {
  // JSON has no NaN or infinity, so those are written as null.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0.0) {
    // Zero keeps its sign, and ".0" marks it as a float.
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  const ShortestDigits sd = shortest_digits(d);
  const char* digits = sd.digits;
  const int n = sd.count;
  const int k = sd.exponent;
  // k is the decimal exponent of the first digit. With digits "15": k = -2 gives "0.015", k = 0
  // gives "1.5" and k = 2 gives "150.0". Exponents outside -5..15 use e-notation: k = 20 gives
  // "1.5e+20".
  if (k >= -5 && k <= 15) {
    if (k < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-k - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else if (k < n - 1) {
      out.append(digits, static_cast<std::size_t>(k + 1));
      out.push_back('.');
      out.append(digits + k + 1, static_cast<std::size_t>(n - k - 1));
    } else {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(k - n + 1), '0');
      out.append(".0");
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    // k is never 0 here, because 0 takes the plain branch.
    out.push_back(k > 0 ? '+' : '-');
    append_int(k > 0 ? k : -k, out);
  }
}

namespace {

// The bytes a JSON string literal escapes: controls, '"' and '\\'.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  // Bytes 0x00..0x1F plus '"' and '\\' are escaped; DEL and bytes above 0x7F pass through
  // unchanged.
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

}  // namespace

void write_json_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Unescaped bytes are copied in bulk runs, and only escapes are written one by one.
  std::size_t run = 0;  // start of the pending run of unescaped bytes
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kEscaped[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  // Copies the run after the last escape, or the whole string when nothing was escaped.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// ---------------------------------------------------------------------------
// The reader

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 would encode code points below 0x80 in two bytes, so they start no valid sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After E0 the second byte must be at least A0, which rules out overlong three-byte forms.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // After F0 the second byte must be at least 90, which rules out overlong forms; F4 with at
    // most 8F caps the code point at U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not well formed.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// The text with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, so that a description quoting bad input is itself valid text.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // A bad byte is replaced alone and the scan resumes at the next byte, so one bad byte does not
    // hide the valid bytes after it.
    if (std::size_t n = utf8_sequence(s, i); n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Builds a Json from reader events. Open containers live on an explicit
// stack, so nesting depth costs memory only.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Json()); }
  bool boolean(bool b) override { return put(Json::boolean(b)); }
  bool number_integer(number_integer_t i) override { return put(Json::integer(i)); }
  bool number_unsigned(number_unsigned_t u) override { return put(Json::unsigned_integer(u)); }
  bool number_float(number_float_t d, const string_t&) override { return put(Json::number(d)); }
  bool string(string_t& s) override { return put(Json::string(s)); }
  // Binary events are refused with a description, which ends the parse.
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON text";
    return false;
  }

  bool start_object(std::size_t) override {
    // Each open container gets a frame, so nesting depth uses heap memory, not call stack.
    frames_.emplace_back();
    frames_.back().is_object = true;
    return true;
  }
  bool key(string_t& k) override {
    // The key waits in the frame until put receives its value.
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    Json::Object members = std::move(frames_.back().members);
    frames_.pop_back();
    // Json::object sorts the members and, for duplicate keys, keeps the one that came last.
    return put(Json::object(std::move(members)));
  }

  bool start_array(std::size_t) override {
    frames_.emplace_back();
    return true;
  }
  bool end_array() override {
    Json::Array items = std::move(frames_.back().items);
    frames_.pop_back();
    return put(Json::array(std::move(items)));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.N] " prefix.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      // Only text starting with '[' and containing "] " is trimmed; anything else is kept whole.
      if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    }
    // The library's message can quote input bytes, so it is made valid UTF-8 before it is stored.
    error_ = valid_utf8(what);
    return false;
  }

  Json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // One frame type serves arrays and objects; is_object decides which list put fills.
  struct Frame {
    bool is_object = false;
    std::string key;
    Json::Array items;
    Json::Object members;
  };

  bool put(Json v) {
    if (frames_.empty()) {
      // With no open container, the value is the document's root.
      root_ = std::move(v);
    } else if (Frame& f = frames_.back(); f.is_object) {
      // The key is moved out, which empties the frame's slot for the next key.
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> frames_;
  Json root_;
  std::string error_;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
  try {
    Builder builder;
    // strict requires the whole text to be one value, so trailing text fails; comments are not
    // allowed.
    const bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                              nlohmann::json::input_format_t::json, /*strict=*/true,
                                              /*ignore_comments=*/false);
    if (!ok) {
      std::string err = builder.error();
      // A generic description is used when the parse failed without a callback leaving one.
      if (err.empty()) err = "invalid JSON text";
      return std::unexpected(TavelinError::ingest(std::move(err)));
    }
    return builder.take_root();
  } catch (const std::bad_alloc&) {
    return std::unexpected(TavelinError::ingest("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(TavelinError::ingest(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Conversions

namespace {

// convert(item) for every item, in order, each under the stack guard, into a new Out.
template <class Out, class Items, class F>
Out map_guarded(const Items& items, F&& convert) {
  Out out;
  // The output is reserved once at the input's size.
  out.reserve(std::size(items));
  for (const auto& item : items) out.push_back(with_stack_guard([&] { return convert(item); }));
  return out;
}

}  // namespace

Value json_to_value(const Json& j) {
  switch (j.type()) {
    case Json::Type::Null: return Value::null();
    case Json::Type::Bool: return Value::of_bool(j.as_bool());
    case Json::Type::Int: return Value::of_int(j.as_int());
    // Unsigned values above the int64 maximum become floats and may lose precision beyond 2^53.
    case Json::Type::UInt: return Value::of_float(static_cast<double>(j.as_uint()));
    case Json::Type::Double: return Value::of_float(j.as_double());
    case Json::Type::String: return Value::of_string(j.as_string());
    case Json::Type::Array: return Value::of_array(map_guarded<std::vector<Value>>(j.as_array(), json_to_value));
    // Value has no object kind, so objects map to null.
    case Json::Type::Object: return Value::null();
  }
  return Value::null();
}

Json value_to_json(const Value& v) {
  switch (v.kind()) {
    case ValueKind::String: return Json::string(v.as_string());
    case ValueKind::Float: {
      const double f = v.as_float();
      // Non-finite floats have no JSON number, so they become null.
      return std::isfinite(f) ? Json::number(f) : Json();
    }
    case ValueKind::Int: return Json::integer(v.as_int());
    case ValueKind::Bool: return Json::boolean(v.as_bool());
    // Date-times are written as strings in the offset form, ending "+00:00".
    case ValueKind::DateTime: return Json::string(offset_form(v.as_datetime()));
    case ValueKind::Duration: {
      const Duration d = v.as_duration();
      // Durations become seconds as a double: {1, 500000000} gives 1.5; large seconds lose
      // precision.
      return Json::number(static_cast<double>(d.nanos) / 1e9 + static_cast<double>(d.secs));
    }
    case ValueKind::Array: return Json::array(map_guarded<Json::Array>(v.as_array(), value_to_json));
    case ValueKind::Null: return Json();
  }
  return Json();
}

// Each Value is tagged with its kind so no precision is lost: date-times use the Z form, and
// durations keep exact integer secs and nanos.
void write_tagged(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::String:
      out.append("{\"String\":");
      write_json_string(v.as_string(), out);
      out.push_back('}');
      break;
    case ValueKind::Float:
      out.append("{\"Float\":");
      write_float(v.as_float(), out);
      out.push_back('}');
      break;
    case ValueKind::Int:
      out.append("{\"Int\":");
      append_int(v.as_int(), out);
      out.push_back('}');
      break;
    case ValueKind::Bool: out.append(v.as_bool() ? "{\"Bool\":true}" : "{\"Bool\":false}"); break;
    case ValueKind::DateTime:
      out.append("{\"DateTime\":\"");
      append_z_form(v.as_datetime(), out);
      out.append("\"}");
      break;
    case ValueKind::Duration: {
      const Duration d = v.as_duration();
      out.append("{\"Duration\":{\"secs\":");
      append_int(d.secs, out);
      out.append(",\"nanos\":");
      append_int(d.nanos, out);
      out.append("}}");
      break;
    }
    case ValueKind::Array:
      out.append("{\"Array\":[");
      write_separated(v.as_array(), out, write_tagged);
      out.append("]}");
      break;
    // Null is written as the bare string "Null", not wrapped in an object.
    case ValueKind::Null: out.append("\"Null\""); break;
  }
}

}  // namespace tavelin
