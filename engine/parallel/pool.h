// The worker pool of one engine object, sized by the object's `workers`.
// Batch work is a parallel loop over indexes, each index writing its own
// pre-sized slot, so results keep input order. The calling thread works on
// its loop beside the pool's threads and returns when the loop has finished.
// Any number of threads may run loops on one pool at once; they share its
// threads, and at most `workers` threads work at any time. The pool's own
// threads start with its first loop and end when the pool is destroyed.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error.h"

namespace tavelin {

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

 private:
  Pool() = default;
  struct Impl;
  friend struct Job;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelin
