#include "engine/parallel/rw_lock.h"

#include "engine/parallel/cpu_relax.h"

namespace tavelin {
namespace {

// Rounds of checking the word before a waiting thread sleeps: a shard is
// held for one lookup or store, far less than a sleep and a wake cost.
constexpr unsigned kSpins = 128;

}  // namespace

void RwLock::lock_shared_slow() noexcept {
  for (unsigned spins = 0;; ++spins) {
    std::uint32_t v = word_.load(std::memory_order_relaxed);
    if ((v & (kWriter | kWriterWaits)) == 0) {
      if (word_.compare_exchange_weak(v, v + kReader, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    pause(spins, v);
  }
}

void RwLock::lock_slow() noexcept {
  for (unsigned spins = 0;; ++spins) {
    std::uint32_t v = word_.load(std::memory_order_relaxed);
    if ((v & (kWriter | kReaders)) == 0) {
      // Free: take it, and drop the waiting flag (another waiting writer
      // sets it again on its next round).
      if (word_.compare_exchange_weak(v, (v & ~kWriterWaits) | kWriter, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return;
      continue;
    }
    if ((v & kWriterWaits) == 0) {
      // Hold new readers back while the present holders finish.
      word_.compare_exchange_weak(v, v | kWriterWaits, std::memory_order_relaxed);
      continue;
    }
    pause(spins, v);
  }
}

void RwLock::pause(unsigned spins, std::uint32_t seen) noexcept {
  if (spins < kSpins) {
    cpu_relax();
    return;
  }
  // Sleep until the word changes; whoever releases the lock next sees the
  // flag and wakes the sleepers.
  if ((seen & kSleepers) == 0) {
    if (!word_.compare_exchange_weak(seen, seen | kSleepers, std::memory_order_relaxed)) return;
    seen |= kSleepers;
  }
  word_.wait(seen, std::memory_order_relaxed);
}

void RwLock::wake() noexcept {
  word_.fetch_and(~kSleepers, std::memory_order_relaxed);
  word_.notify_all();
}

}  // namespace tavelin
