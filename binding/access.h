// The access rules of one engine object: every method call takes shared or
// exclusive access for its whole duration, without waiting. The flag is one
// atomic counter: 0 free, n > 0 held shared by n calls, -1 held exclusively.
#pragma once

#include <atomic>

namespace tavelin::binding {

class BorrowFlag {
 public:
  // Takes shared access; false when an exclusive call holds the object.
  bool try_shared() noexcept {
    long cur = n_.load(std::memory_order_relaxed);
    while (cur >= 0) {
      if (n_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void release_shared() noexcept { n_.fetch_sub(1, std::memory_order_release); }

  // Takes exclusive access; false when any other call holds the object.
  bool try_exclusive() noexcept {
    long expected = 0;
    return n_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { n_.store(0, std::memory_order_release); }

 private:
  std::atomic<long> n_{0};
};

// Scoped access, shared or exclusive: check ok() after construction; released
// on every exit path.
template <bool Exclusive>
class ScopedAccess {
 public:
  explicit ScopedAccess(BorrowFlag& f) noexcept : f_(f), ok_(Exclusive ? f.try_exclusive() : f.try_shared()) {}
  ~ScopedAccess() {
    if (!ok_) return;
    if constexpr (Exclusive) {
      f_.release_exclusive();
    } else {
      f_.release_shared();
    }
  }
  bool ok() const noexcept { return ok_; }
  ScopedAccess(const ScopedAccess&) = delete;
  ScopedAccess& operator=(const ScopedAccess&) = delete;

 private:
  BorrowFlag& f_;
  bool ok_;
};

}  // namespace tavelin::binding
