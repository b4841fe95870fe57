#include "engine/parallel/rw_lock.h"

namespace tavelin {
namespace {

// Rounds of checking the word before a waiting thread sleeps: a shard is
// held for one lookup or store, far less than a sleep and a wake cost.
constexpr unsigned kSpins = 128;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void RwLock::lock_shared_slow() noexcept {
  for (unsigned spins = 0;; ++spins) {
    std::uint32_t v = word_.load(std::memory_order_relaxed);
    if ((v & (kWriter | kWriterWaits)) == 0) {
      if (word_.compare_exchange_weak(v, v + kReader, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    if (spins < kSpins) {
      cpu_relax();
      continue;
    }
    // Sleep until the word changes; whoever releases the lock next sees the
    // flag and wakes the sleepers.
    if ((v & kSleepers) == 0) {
      if (!word_.compare_exchange_weak(v, v | kSleepers, std::memory_order_relaxed)) continue;
      v |= kSleepers;
    }
    word_.wait(v, std::memory_order_relaxed);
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
    if (spins < kSpins) {
      cpu_relax();
      continue;
    }
    if ((v & kSleepers) == 0) {
      if (!word_.compare_exchange_weak(v, v | kSleepers, std::memory_order_relaxed)) continue;
      v |= kSleepers;
    }
    word_.wait(v, std::memory_order_relaxed);
  }
}

void RwLock::wake() noexcept {
  word_.fetch_and(~kSleepers, std::memory_order_relaxed);
  word_.notify_all();
}

}  // namespace tavelin
