#include "engine/parallel/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace tavelin {
namespace {

// Writers keep the two halves equal; a reader that ever sees them differ
// got in beside a writer. `hold` keeps each hold long enough that waiting
// threads go past their spinning and sleep, so the wake-ups are exercised.
struct Guarded {
  RwLock lock;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
};

void run_mix(std::chrono::microseconds hold, int rounds) {
  Guarded g;
  std::atomic<int> torn{0};
  std::atomic<int> readers_inside{0};
  std::atomic<int> readers_together{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        std::unique_lock lock(g.lock);
        ++g.a;
        if (hold.count() != 0) std::this_thread::sleep_for(hold);
        ++g.b;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        std::shared_lock lock(g.lock);
        if (readers_inside.fetch_add(1) > 0) readers_together.fetch_add(1);
        if (hold.count() != 0) std::this_thread::sleep_for(hold);
        if (g.a != g.b) torn.fetch_add(1);
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  std::unique_lock lock(g.lock);
  EXPECT_EQ(g.a, 2u * static_cast<std::uint64_t>(rounds));
  EXPECT_EQ(g.b, g.a);
  if (hold.count() != 0) {
    // Readers holding for a while overlap at some point: shared holds do
    // not exclude each other.
    EXPECT_GT(readers_together.load(), 0);
  }
}

TEST(RwLockTest, WritersExcludeEveryoneAndReadersShare) {
  run_mix(std::chrono::microseconds{0}, 200'000);  // short holds: the spinning paths
  run_mix(std::chrono::microseconds{300}, 300);    // long holds: sleeping and waking
}

TEST(RwLockTest, AWaitingWriterIsNotStarvedByReaders) {
  // Readers take turns so that some reader holds the lock at nearly every
  // moment; the writer still gets in, because new readers hold back once it
  // waits.
  RwLock lock;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock hold(lock);
        std::this_thread::sleep_for(std::chrono::microseconds{200});
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds{5});
  for (int i = 0; i < 20; ++i) {
    std::unique_lock hold(lock);
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
}

// A waiter taking `Wait` while this thread holds `Hold` is kept out long
// enough to sleep; it must be woken by the release (a lost wake-up hangs
// here). Afterwards the lock is free.
template <class Hold, class Wait>
void expect_woken_on_release() {
  RwLock lock;
  std::atomic<bool> in{false};
  std::thread waiter;
  {
    Hold hold(lock);
    waiter = std::thread([&] {
      Wait w(lock);
      in.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_FALSE(in.load());
  }
  waiter.join();
  EXPECT_TRUE(in.load());
  std::unique_lock after(lock);  // nothing left held or flagged
}

TEST(RwLockTest, ASleepingThreadWakesWhenTheHolderLeaves) {
  expect_woken_on_release<std::unique_lock<RwLock>, std::shared_lock<RwLock>>();  // a reader behind a writer
  expect_woken_on_release<std::shared_lock<RwLock>, std::unique_lock<RwLock>>();  // a writer behind a reader
}

}  // namespace
}  // namespace tavelin
