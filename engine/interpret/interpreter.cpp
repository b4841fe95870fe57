#include "engine/interpret/interpreter.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/base/memory.h"
#include "engine/expression/evaluator.h"
#include "engine/interpret/effects.h"
#include "engine/interpret/tick.h"
#include "engine/parallel/cpu_relax.h"

namespace tavelin {

namespace {

// The events of one (entity id, entity type) pair, in mapping order. The
// views point into the mapping, the events into the event list.
struct Group {
  std::string_view entity_id;
  std::string_view entity_type;
  const CompiledEntity* def;  // the type's definition, or nullptr when none
  std::uint64_t hash;  // Store::entity_hash of the id
  std::span<const NormalizedEvent* const> events;
  std::size_t next_in_task;  // the task's next group, or kNoGroup
};

constexpr std::size_t kNoGroup = static_cast<std::size_t>(-1);

// The events of every group, in flat arrays: each group's events are a span
// of `events`, and the groups sharing an entity id (a task) are chained.
struct Grouping {
  std::vector<Group> groups;                 // in order of first appearance
  std::vector<std::size_t> task_first;       // per task, its first group
  std::vector<const NormalizedEvent*> events;

  Grouping() = default;
  Grouping(const std::vector<NormalizedEvent>& all, const std::vector<MappingEntry>& mapping,
           const CompiledDefinitions& defs);
};

// Forms a Grouping from mapping entries handed over one at a time, in
// mapping order. The entries must stay where they are until finish.
class GroupingBuilder {
 public:
  GroupingBuilder(Grouping& out, const std::vector<NormalizedEvent>& all, const CompiledDefinitions& defs,
                  std::size_t entries)
      : out_(out), all_(all), defs_(defs) {
    while (capacity_ < 2 * entries) capacity_ *= 2;
    slots_.assign(capacity_, kNoGroup);
    entries_.reserve(entries);
    out.groups.reserve(entries);
    count_.reserve(entries);
    out.task_first.reserve(entries);
    task_last_.reserve(entries);
  }

  // Pass 1, one entry: its group. One lookup by entity id in an
  // open-addressing table of task numbers; a task's groups (nearly always
  // one) are then told apart by entity type.
  void add(const MappingEntry& m) {
    if (m.event_index >= all_.size()) return;
    std::vector<Group>& groups = out_.groups;
    std::vector<std::size_t>& task_first = out_.task_first;
    const std::string_view id = m.entity_id;
    const std::uint64_t hash = Store::entity_hash(id);
    std::size_t slot = hash & (capacity_ - 1);
    while (slots_[slot] != kNoGroup && groups[task_first[slots_[slot]]].entity_id != id)
      slot = (slot + 1) & (capacity_ - 1);
    std::size_t g = kNoGroup;
    if (slots_[slot] == kNoGroup) {
      slots_[slot] = task_first.size();
      task_first.push_back(groups.size());
      task_last_.push_back(groups.size());
    } else {
      const std::size_t task = slots_[slot];
      for (std::size_t c = task_first[task]; c != kNoGroup; c = groups[c].next_in_task) {
        if (groups[c].entity_type == m.entity_type) {
          g = c;
          break;
        }
      }
      if (g == kNoGroup) {
        groups[task_last_[task]].next_in_task = groups.size();
        task_last_[task] = groups.size();
      }
    }
    if (g == kNoGroup) {
      g = groups.size();
      const auto def = defs_.entities.find(m.entity_type);
      groups.push_back(
          Group{id, m.entity_type, def == defs_.entities.end() ? nullptr : &def->second, hash, {}, kNoGroup});
      count_.push_back(0);
    }
    entries_.push_back({g, &all_[m.event_index]});
    ++count_[g];
  }

  // Pass 2: each group's events, in mapping order, into one array.
  void finish() {
    std::vector<Group>& groups = out_.groups;
    std::vector<std::size_t> offset(groups.size() + 1, 0);
    for (std::size_t g = 0; g < groups.size(); ++g) offset[g + 1] = offset[g] + count_[g];
    out_.events.resize(offset.back());
    std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
    for (const auto& [g, event] : entries_) out_.events[fill[g]++] = event;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      groups[g].events = std::span<const NormalizedEvent* const>(out_.events.data() + offset[g], count_[g]);
    }
  }

 private:
  Grouping& out_;
  const std::vector<NormalizedEvent>& all_;
  const CompiledDefinitions& defs_;
  std::size_t capacity_ = 16;
  std::vector<std::size_t> slots_;  // task numbers
  std::vector<std::pair<std::size_t, const NormalizedEvent*>> entries_;  // per entry in range: group, event
  std::vector<std::size_t> count_;      // per group, its events
  std::vector<std::size_t> task_last_;  // per task, its last group
};

Grouping::Grouping(const std::vector<NormalizedEvent>& all, const std::vector<MappingEntry>& mapping,
                   const CompiledDefinitions& defs) {
  GroupingBuilder builder(*this, all, defs, mapping.size());
  for (const MappingEntry& m : mapping) builder.add(m);
  builder.finish();
}

// The two steps of fetching what a task will look up in the store (see
// Store::prefetch_entity_slots): its entity, and the identities its events'
// relate effects may look up.
enum class Fetch { Slots, Records };

void prefetch_task(const Grouping& grouping, std::size_t t, const Store& store, Fetch step) {
  const std::vector<Group>& groups = grouping.groups;
  const Group& first = groups[grouping.task_first[t]];
  if (step == Fetch::Slots) {
    store.prefetch_entity_slots(first.hash);
  } else {
    store.prefetch_entity_records(first.hash);
  }
  for (std::size_t g = grouping.task_first[t]; g != kNoGroup; g = groups[g].next_in_task) {
    const CompiledEntity* def = groups[g].def;
    if (def == nullptr || def->relate_lookups.empty()) continue;
    for (const NormalizedEvent* event : groups[g].events) {
      const auto lookups = def->relate_lookups.find(event->event_type);
      if (lookups == def->relate_lookups.end()) continue;
      for (const RelateLookup& l : lookups->second) {
        const Value* v = event->data.find(l.field);
        if (v == nullptr || !v->is_string()) continue;
        const std::uint64_t hash = Store::identity_hash(l.target, v->as_string());
        if (step == Fetch::Slots) {
          store.prefetch_identity_slots(hash);
        } else {
          store.prefetch_identity_entries(hash);
        }
      }
    }
  }
}

// Task t is about to run: what the tasks a few places further on will look
// up is fetched now, in two steps, so that their lookups find it at hand (in
// a large store a lookup otherwise waits on memory twice).
void prefetch_ahead(const Grouping& grouping, std::size_t t, const Store& store) {
  constexpr std::size_t kNear = 3;
  constexpr std::size_t kFar = 6;
  const std::size_t tasks = grouping.task_first.size();
  if (t + kFar < tasks) prefetch_task(grouping, t + kFar, store, Fetch::Slots);
  if (t + kNear < tasks) prefetch_task(grouping, t + kNear, store, Fetch::Records);
}

// A group's snapshots are made on the thread that runs the group and freed
// on another (the caller's, or a pool thread after the caller has read
// them): they come from the engine's blocks, which are made for that,
// rather than from the system heap.
using GroupSnapshots = std::vector<EntitySnapshot, BlockAllocator<EntitySnapshot>>;
using GroupOutcome = Result<GroupSnapshots>;

// The handler of the entity's current state for the event type; for an entity
// not yet there, the starting state's handler, and only if it creates.
const CompiledHandler* state_handler(const WorkingState& ws, const CompiledEntity& def, Name event_type) {
  const Name state = ws.entity ? ws.entity->state : def.starts;
  const auto s = def.states.find(state);
  if (s == def.states.end()) return nullptr;
  const auto h = s->second.when.find(event_type);
  if (h == s->second.when.end()) return nullptr;
  if (!ws.entity && !h->second.has_create) return nullptr;
  return &h->second;
}

const ValueMap& properties_of(const WorkingState& ws) {
  return ws.entity ? ws.entity->properties : empty_value_map();
}

// Runs one selected handler's guard and effects for the event.
Result<void> run_handler(const CompiledHandler& handler, WorkingState& ws, const CompiledEntity& def,
                         const NormalizedEvent& event, const Store& store) {
  if (handler.guard) {
    auto r = evaluate(*handler.guard, EvalContext::full(event.data, properties_of(ws)));
    if (!r) {
      return build_error("Entity '{}' state '{}' handler '{}': guard evaluation failed: {}", def.name.view(),
                         ws.entity ? ws.entity->state.view() : std::string_view("(new)"), event.event_type.view(),
                         r.error().display());
    }
    if (!r->is_bool()) {
      return build_error("Entity '{}' handler '{}': guard must evaluate to boolean, got {}", def.name.view(),
                         event.event_type.view(), variant_name(r->kind()));
    }
    if (!r->as_bool()) return {};
  }
  for (const CompiledEffect& effect : handler.effects) {
    if (effect.condition) {
      auto r = evaluate(*effect.condition, EvalContext::full(event.data, properties_of(ws)));
      if (!r) return build_error("Entity '{}' effect condition failed: {}", def.name.view(), r.error().display());
      if (!r->is_bool() || !r->as_bool()) continue;
    }
    if (auto done = run_effect(effect.spec, ws, def, event, store); !done) return done;
  }
  return {};
}

GroupOutcome process_group(const Group& group, Store& store) {
  if (group.def == nullptr) {
    return build_error("Entity type '{}' not found in compiled definitions", group.entity_type);
  }
  const CompiledEntity& def = *group.def;

  WorkingState ws;
  ws.entity_id = std::string(group.entity_id);
  ws.entity = store.get_entity(group.entity_id, group.hash);
  GroupSnapshots snapshots;
  snapshots.reserve(group.events.size());  // one per event that changes the entity, nearly always
  bool dirty = false;
  // The last snapshot is of the entity as it is until something changes it:
  // it is copied only then (before the next event or time rule), and at the
  // end it takes the entity over once the entity is written back.
  bool pending = false;
  std::vector<RelationshipSnapshot> pending_relationships;
  auto settle = [&] {
    if (!pending) return;
    snapshots.push_back(build_snapshot(*ws.entity, std::move(pending_relationships)));
    pending_relationships = {};
    pending = false;
  };

  for (const NormalizedEvent* event : group.events) {
    settle();
    if (ws.entity) {
      TAVELIN_ASSIGN_OR_RETURN(const bool fired, evaluate_time_rules(*ws.entity, event->timestamp, def));
      if (fired) {
        snapshots.push_back(build_snapshot(*ws.entity, {}));
        dirty = true;
      }
    }

    const CompiledHandler* handlers[2] = {state_handler(ws, def, event->event_type), nullptr};
    if (const auto a = def.always.find(event->event_type); a != def.always.end()) handlers[1] = &a->second;

    ws.changed = false;
    ws.relationships.clear();
    for (const CompiledHandler* handler : handlers) {
      if (!handler) continue;
      TAVELIN_TRY(run_handler(*handler, ws, def, *event, store));
    }

    if (!ws.changed) continue;
    dirty = true;
    if (!ws.entity) continue;
    ws.entity->last_event_time = event->timestamp;
    TAVELIN_TRY(recompute_computed_properties(*ws.entity, def));
    pending = true;
    pending_relationships = std::move(ws.relationships);
    ws.relationships = {};
  }

  if (dirty && ws.entity) store.update_entity(*ws.entity);
  if (pending) snapshots.push_back(build_snapshot(std::move(*ws.entity), std::move(pending_relationships)));
  return snapshots;
}

}  // namespace

InterpretResult interpret(const std::vector<NormalizedEvent>& events, const std::vector<MappingEntry>& mapping,
                          Store& store, const CompiledDefinitions& defs, Pool& pool) {
  // Groups in order of first appearance; groups sharing an entity id form
  // one task, so they run one after the other and none loses the other's write.
  const Grouping grouping(events, mapping, defs);
  const std::vector<Group>& groups = grouping.groups;

  std::vector<GroupOutcome> outcomes(groups.size());
  pool.parallel_for(grouping.task_first.size(), [&](std::size_t t) {
    prefetch_ahead(grouping, t, store);
    for (std::size_t g = grouping.task_first[t]; g != kNoGroup; g = groups[g].next_in_task)
      outcomes[g] = process_group(groups[g], store);
  });

  InterpretResult result;
  std::size_t total = 0;
  for (const GroupOutcome& o : outcomes) total += o ? o->size() : 0;
  result.snapshots.reserve(total);
  for (std::size_t first : grouping.task_first) {
    for (std::size_t g = first; g != kNoGroup; g = groups[g].next_in_task) {
      GroupOutcome& o = outcomes[g];
      if (o) {
        for (auto& s : *o) result.snapshots.push_back(std::move(s));
      } else {
        result.failures.push_back(InterpretFailure{std::string(groups[g].entity_id),
                                                   std::string(groups[g].entity_type), o.error().display()});
      }
    }
  }
  return result;
}

struct InterpretStream::State {
  Grouping grouping;
  std::vector<GroupOutcome> outcomes;
  std::vector<std::size_t> bounds;  // piece k runs tasks [bounds[k], bounds[k + 1])
  std::vector<Pool::Ticket> tickets;
  Pool& pool;
  Store& store;

  // A mapping still being read: its entries, reserved up front so that they
  // never move, those before `published` complete; the grouping follows
  // them on the pool until the feed is closed or abandoned.
  enum Feed : int { Reading, Closed, Abandoned };
  std::vector<MappingEntry> fed;
  std::size_t room = 0;  // entries fed may hold (the grouping's tables are sized for them)
  const MappingEntry* fed_at = nullptr;
  std::atomic<std::size_t> published{0};
  std::atomic<int> feed{Reading};
  Pool::Ticket grouped;

  State(Pool& p, Store& s) : pool(p), store(s) {}

  // Groups the fed entries as they are published, then finishes the grouping.
  void follow(const std::vector<NormalizedEvent>& events, const CompiledDefinitions& defs, std::size_t capacity) {
    GroupingBuilder builder(grouping, events, defs, capacity);
    std::size_t done = 0;
    unsigned idle = 0;
    for (;;) {
      const int state = feed.load(std::memory_order_acquire);
      if (state == Abandoned) return;
      const std::size_t ready = published.load(std::memory_order_acquire);
      if (done < ready) {
        for (; done < ready; ++done) builder.add(fed_at[done]);
        idle = 0;
        continue;
      }
      if (state == Closed) break;  // `published` was final before the feed closed
      // The reader adds an entry every few hundred nanoseconds; a reader
      // that was descheduled gets the processor back.
      if (++idle < 4096) {
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
    builder.finish();
  }

  void start(std::size_t pieces) {
    outcomes.resize(grouping.groups.size());
    bounds = Pool::piece_bounds(grouping.task_first.size(), pieces);
    tickets = pool.submit_all(bounds, [this](std::size_t t) {
      const std::vector<Group>& groups = grouping.groups;
      prefetch_ahead(grouping, t, store);
      for (std::size_t g = grouping.task_first[t]; g != kNoGroup; g = groups[g].next_in_task)
        outcomes[g] = process_group(groups[g], store);
    });
  }
};

InterpretStream::InterpretStream(const std::vector<NormalizedEvent>& events, const std::vector<MappingEntry>& mapping,
                                 Store& store, const CompiledDefinitions& defs, Pool& pool, std::size_t pieces)
    : state_(std::make_unique<State>(pool, store)) {
  state_->grouping = Grouping(events, mapping, defs);
  state_->start(pieces);
}

InterpretStream::InterpretStream(const std::vector<NormalizedEvent>& events, std::size_t capacity, Store& store,
                                 const CompiledDefinitions& defs, Pool& pool)
    : state_(std::make_unique<State>(pool, store)) {
  State& st = *state_;
  st.fed.reserve(capacity);
  st.room = capacity;
  st.fed_at = st.fed.data();
  st.grouped = pool.submit(1, [&st, &events, &defs, capacity](std::size_t) { st.follow(events, defs, capacity); });
}

MappingEntry* InterpretStream::add() {
  State& st = *state_;
  if (st.fed.size() == st.room) return nullptr;
  return &st.fed.emplace_back();
}

void InterpretStream::publish() noexcept { state_->published.store(state_->fed.size(), std::memory_order_release); }

void InterpretStream::close(std::size_t pieces) {
  State& st = *state_;
  publish();
  st.feed.store(State::Closed, std::memory_order_release);
  st.grouped.wait();
  st.start(pieces);
}

void InterpretStream::abandon() noexcept {
  state_->feed.store(State::Abandoned, std::memory_order_release);
  state_->grouped.wait();
}

InterpretStream::~InterpretStream() {
  state_->feed.store(State::Abandoned, std::memory_order_release);
  state_->grouped.wait();
  for (Pool::Ticket& t : state_->tickets) t.wait();
  state_->pool.free_later(std::move(state_->outcomes));
}

std::size_t InterpretStream::size() const noexcept { return state_->tickets.size(); }

bool InterpretStream::ready(std::size_t k) const noexcept { return state_->tickets[k].ready(); }

void InterpretStream::wait(std::size_t k) noexcept { state_->tickets[k].wait(); }

bool InterpretStream::visit(std::size_t k, const std::function<bool(const EntitySnapshot&)>& snapshot,
                            const std::function<bool(const InterpretFailure&)>& failure) {
  State& st = *state_;
  st.tickets[k].wait();
  const std::vector<Group>& groups = st.grouping.groups;
  for (std::size_t t = st.bounds[k]; t < st.bounds[k + 1]; ++t) {
    for (std::size_t g = st.grouping.task_first[t]; g != kNoGroup; g = groups[g].next_in_task) {
      const GroupOutcome& o = st.outcomes[g];
      if (o) {
        for (const EntitySnapshot& s : *o)
          if (!snapshot(s)) return false;
      } else if (!failure(InterpretFailure{std::string(groups[g].entity_id), std::string(groups[g].entity_type),
                                            o.error().display()})) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace tavelin
