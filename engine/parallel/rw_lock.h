// A small reader-writer lock for the shards of a ShardedMap: one 32-bit word,
// taken and released inline with a single atomic operation when nobody else
// holds it (the common case: a shard is locked for one short lookup or
// store). A thread that must wait spins briefly, then sleeps on the word
// (futex-backed std::atomic wait).
//
// Writers are preferred: once a writer waits, new readers wait too, so a
// steady stream of readers cannot starve it. Not recursive; a thread must not
// take the lock again while holding it. Meets the standard Lockable and
// SharedLockable requirements, so std::unique_lock and std::shared_lock work
// with it.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavelin {

class RwLock {
 public:
  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Takes the lock shared; waits while a writer holds it or waits for it.
  void lock_shared() noexcept {
    std::uint32_t v = word_.load(std::memory_order_relaxed);
    if ((v & (kWriter | kWriterWaits)) == 0 &&
        word_.compare_exchange_weak(v, v + kReader, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    lock_shared_slow();
  }
  // Releases a shared hold; wakes the waiting threads when it was the last.
  void unlock_shared() noexcept {
    const std::uint32_t before = word_.fetch_sub(kReader, std::memory_order_release);
    if ((before & kReaders) == kReader && (before & kSleepers) != 0) wake();
  }

  // Takes the lock exclusively; waits until no thread holds it.
  void lock() noexcept {
    std::uint32_t v = 0;
    if (word_.compare_exchange_strong(v, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_slow();
  }
  // Releases the exclusive hold and wakes the waiting threads, if any.
  void unlock() noexcept {
    const std::uint32_t before = word_.fetch_and(~kWriter, std::memory_order_release);
    if ((before & kSleepers) != 0) wake();
  }

 private:
  // The word: the count of readers in the low bits, then flags.
  static constexpr std::uint32_t kReader = 1;
  static constexpr std::uint32_t kReaders = (1u << 28) - 1;
  static constexpr std::uint32_t kSleepers = 1u << 29;     // some thread sleeps on the word
  static constexpr std::uint32_t kWriterWaits = 1u << 30;  // a writer waits; readers hold back
  static constexpr std::uint32_t kWriter = 1u << 31;       // a writer holds the lock

  void lock_shared_slow() noexcept;
  void lock_slow() noexcept;
  // One round of waiting, after the word was seen as `seen`: a spin for the
  // first rounds, then a sleep until the word changes (returning at once
  // when it already has).
  void pause(unsigned spins, std::uint32_t seen) noexcept;
  void wake() noexcept;

  std::atomic<std::uint32_t> word_{0};
};

}  // namespace tavelin
