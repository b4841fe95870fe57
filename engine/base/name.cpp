/*
 * Interns texts so that equal texts share one NameText pointer. Process-wide texts live in 16
 * hash-selected shards, each a map under a reader-writer lock, and are never freed. While a
 * NameTable::Scope is active on a thread, interning goes to that table, which reuses global
 * entries but owns its own and frees them on clear. The empty text always maps to one shared empty
 * NameText.
 */
#include "engine/base/name.h"

#include <array>
#include <mutex>
#include <shared_mutex>

namespace tavelin {
namespace {

// Keys view the texts they map to.
using TextMap = std::unordered_map<std::string_view, const NameText*>;

struct Shard {
  std::shared_mutex mu;
  TextMap texts;
};

constexpr std::size_t kShards = 16;

std::array<Shard, kShards>& shards() {
  static auto* s = new std::array<Shard, kShards>();  // lives as long as the process
  return *s;
}

const NameText* empty_text() {
  static const NameText* e = new NameText();
  return e;
}

Shard& shard_for(std::string_view text) {
  return shards()[std::hash<std::string_view>()(text) % kShards];
}

const NameText* find_global(std::string_view text) {
  Shard& s = shard_for(text);
  std::shared_lock lock(s.mu);
  auto it = s.texts.find(text);
  return it == s.texts.end() ? nullptr : it->second;
}

thread_local NameTable* t_current = nullptr;
void (*g_release)(void*) = nullptr;

}  // namespace

Name::Name() noexcept : p_(empty_text()) {}

Name Name::global(std::string_view text) {
  if (text.empty()) return Name();
  Shard& s = shard_for(text);
  {
    std::shared_lock lock(s.mu);
    auto it = s.texts.find(text);
    if (it != s.texts.end()) return Name(it->second);
  }
  // The second lookup is needed because another thread may have inserted the text between
  // releasing the shared lock and taking the unique one.
  std::unique_lock lock(s.mu);
  auto it = s.texts.find(text);
  if (it != s.texts.end()) return Name(it->second);
  const NameText* owned = new NameText{std::string(text)};  // lives as long as the process
  // The key views the owned string, which is never freed, so the key stays valid.
  s.texts.emplace(std::string_view(owned->text), owned);
  return Name(owned);
}

Name Name::intern(std::string_view text) {
  if (t_current != nullptr) return t_current->intern(text);
  return global(text);
}

std::optional<Name> Name::find(std::string_view text) {
  if (text.empty()) return Name();
  if (t_current != nullptr) return t_current->find(text);
  if (const NameText* p = find_global(text)) return Name(p);
  return std::nullopt;
}

struct NameTable::Impl {
  mutable std::shared_mutex mu;
  TextMap texts;  // owns the NameTexts it maps to
};

NameTable::NameTable() : impl_(std::make_unique<Impl>()) {}

NameTable::~NameTable() { clear(); }

Name NameTable::intern(std::string_view text) {
  if (text.empty()) return Name();
  {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->texts.find(text);
    if (it != impl_->texts.end()) return Name(it->second);
  }
  // A text that is already global is returned from its shard rather than copied, so a table only
  // holds texts the global shards lacked when they were first interned.
  if (const NameText* p = find_global(text)) return Name(p);
  std::unique_lock lock(impl_->mu);
  auto it = impl_->texts.find(text);
  if (it != impl_->texts.end()) return Name(it->second);
  auto owned = std::make_unique<NameText>(NameText{std::string(text)});
  impl_->texts.emplace(std::string_view(owned->text), owned.get());
  return Name(owned.release());
}

std::optional<Name> NameTable::find(std::string_view text) const {
  if (text.empty()) return Name();
  {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->texts.find(text);
    if (it != impl_->texts.end()) return Name(it->second);
  }
  if (const NameText* p = find_global(text)) return Name(p);
  return std::nullopt;
}

std::size_t NameTable::size() const {
  std::shared_lock lock(impl_->mu);
  return impl_->texts.size();
}

// Swaps the map out under the lock and frees the entries after releasing it, so the release hook
// runs without the table's lock held. Names obtained from this table must not be used afterwards.
void NameTable::clear() {
  TextMap texts;
  {
    std::unique_lock lock(impl_->mu);
    texts.swap(impl_->texts);
  }
  for (auto& [view, p] : texts) {
    if (p->cached != nullptr && g_release != nullptr) g_release(p->cached);
    delete p;
  }
}

void NameTable::set_release_hook(void (*release)(void*)) noexcept { g_release = release; }

// Scopes nest: each restores the table that was current when it was made, so they must end in
// reverse order on the same thread.
NameTable::Scope::Scope(NameTable& table) noexcept : previous_(t_current) { t_current = &table; }

NameTable::Scope::~Scope() { t_current = previous_; }

}  // namespace tavelin
