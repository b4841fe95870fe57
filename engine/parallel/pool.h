// The worker pool of one engine object, sized by the object's `workers`.
// Batch work is a parallel loop over indexes, each index writing its own
// pre-sized slot, so results keep input order. The calling thread works on
// its loop beside the pool's threads and returns when the loop has finished.
// A loop can also be started without waiting (`submit`): the pool's threads
// work on it while the caller does something else, and the caller joins the
// work when it waits for the loop's ticket. Any number of threads may run
// loops on one pool at once; they share its threads, and at most `workers`
// threads work at any time. The pool's own threads (workers - 1 of them, or
// one for a pool of one worker once a loop is submitted) start with the
// first loop that needs them (or a wake ahead of one) and end when the pool
// is destroyed. A thread with nothing to do watches for new work for up to a
// millisecond before it sleeps (waking a sleeping thread costs more than a
// piece of work takes).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error.h"

namespace tavelin {

struct Job;

class Pool {
 public:
  // A pool of `workers` threads; 0 takes one per available processor.
  // Fails with a Build error whose message describes why when the pool
  // cannot be built. Destroying the pool joins its threads (it must not be
  // running a loop then).
  static Result<std::unique_ptr<Pool>> create(std::size_t workers);
  ~Pool();

  // The number of threads that work for this pool.
  std::size_t size() const noexcept;

  // Calls body(i) for every i in [0, n), in parallel; returns when all calls
  // have returned. body must not throw. A loop started from inside a body
  // runs on the calling thread alone.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

  // A submitted loop. Waiting (or destroying the ticket) returns once every
  // call of its body has returned; an empty ticket stands for a loop that
  // has nothing left to do.
  class Ticket {
   public:
    Ticket() noexcept = default;
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket();
    // Whether every call of the body has returned (then its writes are
    // visible to the caller). Never blocks.
    bool ready() const noexcept;
    // Works on the loop beside the pool's threads (while fewer than
    // `workers` threads work) and returns when it has finished. Leaves the
    // ticket empty.
    void wait() noexcept;

   private:
    friend class Pool;
    Pool* pool_ = nullptr;
    Job* job_ = nullptr;
  };

  // Starts body(i) for every i in [0, n) on the pool's threads and returns
  // at once. body is kept by the ticket; whatever it uses must outlive the
  // ticket's wait, and the ticket must be waited for (or destroyed) before
  // the pool is destroyed. body must not throw. Started from inside a body, the loop
  // runs at once on the calling thread (the ticket comes back ready). Throws
  // std::bad_alloc when out of memory.
  Ticket submit(std::size_t n, std::function<void(std::size_t)> body);
  // Starts bounds.size() - 1 loops at once (none for fewer than two
  // bounds), as submit would one after the other: loop k calls body(i) for
  // every i in [bounds[k], bounds[k + 1]) (bounds must not decrease), and
  // the pool's threads take the loops in order. Returns the loops' tickets,
  // in order. One listing for all of them: the pool's threads are told once,
  // rather than once per loop while they are already taking the first ones.
  // Throws std::bad_alloc when out of memory (then no loop has started).
  std::vector<Ticket> submit_all(const std::vector<std::size_t>& bounds, std::function<void(std::size_t)> body);
  // Bounds for submit_all that cut [0, n) into about `pieces` (at least one)
  // runs of equal length, the last of them cut again into runs each half
  // as long as the one before it (down to a single index). A caller that
  // uses each piece's results while the pool runs the next ones has only a
  // short piece left to use after the pool's last one. {0} for n == 0.
  static std::vector<std::size_t> piece_bounds(std::size_t n, std::size_t pieces);
  // A loop is about to be submitted: wakes the pool's sleeping threads (and
  // starts them, if no loop has yet) so that they watch for work when it
  // comes. Waking a thread takes tens of microseconds, which the caller then
  // spends preparing the loop instead of waiting for it. Never blocks for
  // long; throws nothing (a thread that cannot be started is left out, as
  // in submit).
  void wake() noexcept;

  // Order-preserving parallel map: out[i] = f(i).
  template <class T, class F>
  std::vector<T> map(std::size_t n, F&& f) {
    std::vector<T> out(n);
    parallel_for(n, [&](std::size_t i) { out[i] = f(i); });
    return out;
  }

  // Destroys the elements of `items` in parallel (large batches take a while
  // to free), then leaves it empty with no room held.
  template <class T>
  void destroy_all(std::vector<T>& items) {
    parallel_for(items.size(), [&](std::size_t i) { items[i] = T(); });
    std::vector<T>().swap(items);
  }

  // As destroy_all, but on the pool's threads: returns at once with the
  // loop's ticket. `items` must outlive the ticket's wait; it keeps its
  // (emptied) elements and its room until the caller frees it.
  template <class T>
  Ticket destroy_all_later(std::vector<T>& items) {
    return submit(items.size(), [&items](std::size_t i) { items[i] = T(); });
  }

  // Frees `items` on the pool's threads after the caller has moved on: its
  // elements are destroyed as destroy_all_later destroys them, with no
  // ticket to wait for, as background work (the pool's threads do it when
  // nothing else waits). The pool keeps what it frees until then: a later
  // free_later drops what has been freed, and destroying the pool waits for
  // the rest. Fewer than `at_once` elements are freed at once, on the
  // calling thread: waking a thread for them would cost more. Leaves items
  // empty; never blocks (out of memory, it frees items at once instead).
  static constexpr std::size_t kFreeAtOnce = 64;
  template <class T>
  void free_later(std::vector<T>&& items, std::size_t at_once = kFreeAtOnce) noexcept {
    if (items.size() < at_once || items.empty()) {
      std::vector<T>().swap(items);
      return;
    }
    struct Held final : Garbage {
      std::vector<T> items;
      explicit Held(std::vector<T>&& v) noexcept : items(std::move(v)) {}
    };
    try {
      auto held = std::make_unique<Held>(std::move(items));
      Held* h = held.get();
      Ticket ticket = submit_job(h->items.size(), [h](std::size_t i) { h->items[i] = T(); }, true);
      keep_garbage(std::move(held), std::move(ticket));
    } catch (...) {
      std::vector<T>().swap(items);
    }
  }

 private:
  // Memory being freed on the pool, and the loop that frees it.
  struct Garbage {
    virtual ~Garbage() = default;
  };
  struct Pending {
    std::unique_ptr<Garbage> garbage;
    Ticket ticket;  // destroyed (waited for) before the garbage
  };
  // Keeps g until its ticket is ready; drops the kept garbage whose freeing
  // has finished. Throws std::bad_alloc (then waits for t and frees g).
  void keep_garbage(std::unique_ptr<Garbage> g, Ticket t);
  // submit, for a background job when `background` is true: the pool's
  // threads run any other listed job first, and leave a background job
  // between chunks while another job is listed.
  Ticket submit_job(std::size_t n, std::function<void(std::size_t)> body, bool background);

  Pool() = default;
  // In a forked child, replaces the parent's threads by a fresh start.
  void after_fork_check();
  struct Impl;
  friend struct Job;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelin
