// Interned names: entity types, state names, property keys, field names and
// path segments. A Name is one pointer; equal texts share one copy, so names
// compare and hash by address.
//
// Where the copy lives: a NameTable owns the names interned while it is the
// thread's current table (NameTable::Scope), and frees them all when it is
// cleared or destroyed; each engine object has one, so the names that reach
// it as data (open-ended property keys, say) go when the object goes. Names
// interned with no current table, and the built-in names made by
// Name::global, live as long as the process. A table hands out the
// process-wide copy of any text that has one, so a built-in name and the
// same text read as data are the same Name.
//
// Interning takes a lock (of the current table, or of one shard of the
// process-wide table); reading a Name never does. A Name must not be used
// after the table that made it was cleared or destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavelin {

// The text of one name, with one slot in which the Python binding keeps the
// str it made for the name (released with the name through the hook given
// to NameTable::set_release_hook).
struct NameText {
  std::string text;
  mutable void* cached = nullptr;
};

class Name {
 public:
  // The empty name.
  Name() noexcept;

  // The name for text in the current table (see above), creating it on
  // first use. Thread-safe.
  static Name intern(std::string_view text);
  // The process-wide name for text, whatever the current table. For the
  // engine's built-in names; make them at start-up (namespace scope), before
  // any table could hold the same text.
  static Name global(std::string_view text);
  // The name for text if the current table or the process-wide table holds
  // it; nullopt otherwise (nothing is created). Thread-safe.
  static std::optional<Name> find(std::string_view text);

  std::string_view view() const noexcept { return p_->text; }
  const std::string& str() const noexcept { return p_->text; }
  bool empty() const noexcept { return p_->text.empty(); }
  std::size_t hash() const noexcept { return std::hash<const void*>()(p_); }
  // The binding's slot (see NameText).
  void* cached() const noexcept { return p_->cached; }
  void set_cached(void* object) const noexcept { p_->cached = object; }

  friend bool operator==(Name a, Name b) noexcept { return a.p_ == b.p_; }

 private:
  friend class NameTable;
  explicit Name(const NameText* p) noexcept : p_(p) {}
  const NameText* p_;
};

struct NameHash {
  std::size_t operator()(Name n) const noexcept { return n.hash(); }
};

template <class T>
using NameMap = std::unordered_map<Name, T, NameHash>;

// The names of one owner (an engine object). Thread-safe.
class NameTable {
 public:
  NameTable();
  // Frees every name of the table (see clear).
  ~NameTable();
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // The name for text: the process-wide one when there is one, else this
  // table's, created on first use.
  Name intern(std::string_view text);
  // The same without creating anything.
  std::optional<Name> find(std::string_view text) const;
  // The number of names the table holds.
  std::size_t size() const;
  // Frees every name of the table, first handing each non-null cached slot
  // to the release hook. No Name of the table may be used afterwards.
  void clear();

  // The hook that releases a cached slot (set once, by the binding).
  static void set_release_hook(void (*release)(void*)) noexcept;

  // Makes `table` the current table of the calling thread until the scope
  // ends (then the previous one is current again). Scopes nest.
  class Scope {
   public:
    explicit Scope(NameTable& table) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    NameTable* previous_;
  };

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelin
