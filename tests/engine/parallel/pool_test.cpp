#include "engine/parallel/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace tavelin {
namespace {

TEST(PoolTest, SizesFollowTheWorkerCount) {
  for (std::size_t workers : {1u, 2u, 3u}) {
    auto pool = Pool::create(workers);
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_EQ((*pool)->size(), workers);
  }
  auto automatic = Pool::create(0);
  ASSERT_TRUE(automatic) << automatic.error();
  EXPECT_EQ((*automatic)->size(), static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency())));
}

TEST(PoolTest, MapKeepsInputOrderAndCallsEachIndexOnce) {
  for (std::size_t workers : {1u, 0u, 4u}) {
    auto pool = Pool::create(workers);
    ASSERT_TRUE(pool);
    constexpr std::size_t kN = 10'000;
    std::vector<std::atomic<int>> calls(kN);
    std::vector<std::size_t> out = (*pool)->map<std::size_t>(kN, [&](std::size_t i) {
      calls[i].fetch_add(1);
      return i * i;
    });
    ASSERT_EQ(out.size(), kN);
    for (std::size_t i = 0; i < kN; ++i) {
      ASSERT_EQ(out[i], i * i) << workers;
      ASSERT_EQ(calls[i].load(), 1) << workers;
    }
    EXPECT_TRUE((*pool)->map<int>(0, [](std::size_t) { return 1; }).empty());
  }
}

TEST(PoolTest, DestroyAllReleasesEveryElementOnceAndEmpties) {
  // Each element owns a block and counts its release; a moved-from element
  // owns nothing.
  struct Owner {
    std::unique_ptr<int> block;
    std::atomic<int>* released = nullptr;
    Owner() = default;
    Owner(int v, std::atomic<int>* r) : block(std::make_unique<int>(v)), released(r) {}
    Owner(Owner&&) = default;
    Owner& operator=(Owner&& o) noexcept {
      if (block) released->fetch_add(1);
      block = std::move(o.block);
      released = o.released;
      return *this;
    }
    ~Owner() {
      if (block) released->fetch_add(1);
    }
  };
  for (std::size_t workers : {1u, 4u}) {
    auto pool = Pool::create(workers);
    ASSERT_TRUE(pool);
    std::atomic<int> released{0};
    std::vector<Owner> items;
    for (int i = 0; i < 5'000; ++i) items.emplace_back(i, &released);
    (*pool)->destroy_all(items);
    EXPECT_EQ(released.load(), 5'000) << workers;
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(items.capacity(), 0u);
    (*pool)->destroy_all(items);  // nothing left: nothing happens
    EXPECT_EQ(released.load(), 5'000);

    // Later: the elements are released by the time the ticket is waited for.
    released = 0;
    for (int i = 0; i < 5'000; ++i) items.emplace_back(i, &released);
    Pool::Ticket ticket = (*pool)->destroy_all_later(items);
    ticket.wait();
    EXPECT_EQ(released.load(), 5'000) << workers;
    EXPECT_EQ(items.size(), 5'000u);

    // Freed later with no ticket, also from inside a loop's body: the pool
    // keeps what it frees, and destroying it waits for what is still running.
    released = 0;
    for (int round = 0; round < 20; ++round) {
      std::vector<Owner> batch;
      for (int i = 0; i < 1'000; ++i) batch.emplace_back(i, &released);
      (*pool)->free_later(std::move(batch));
      EXPECT_TRUE(batch.empty());
    }
    (*pool)->parallel_for(4, [&](std::size_t) {
      std::vector<Owner> batch;
      for (int i = 0; i < 100; ++i) batch.emplace_back(i, &released);
      (*pool)->free_later(std::move(batch));
    });
    pool->reset();
    EXPECT_EQ(released.load(), 20'400) << workers;
  }
}

TEST(PoolTest, FreeingLaterGivesWayToOtherWork) {
  // Memory freed later is freed when the pool has nothing else to do: a
  // loop submitted or run meanwhile is not held back until the freeing ends,
  // and the freeing finishes afterwards.
  struct Slow {
    std::atomic<int>* freed = nullptr;
    Slow() = default;
    explicit Slow(std::atomic<int>* f) : freed(f) {}
    Slow(Slow&& o) noexcept : freed(std::exchange(o.freed, nullptr)) {}
    Slow& operator=(Slow&& o) noexcept {
      if (freed) drop();
      freed = std::exchange(o.freed, nullptr);
      return *this;
    }
    ~Slow() {
      if (freed) drop();
    }
    void drop() {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      freed->fetch_add(1);
      freed = nullptr;
    }
  };
  constexpr int kItems = 400;  // 0.8 s of freeing on one thread
  for (std::size_t workers : {1u, 2u}) {
    auto pool = Pool::create(workers);
    ASSERT_TRUE(pool);
    std::atomic<int> freed{0};
    std::vector<Slow> items;
    for (int i = 0; i < kItems; ++i) items.emplace_back(&freed);
    (*pool)->free_later(std::move(items));
    while (freed.load() == 0) std::this_thread::yield();  // the freeing has begun

    std::atomic<int> ran{0};
    Pool::Ticket ticket = (*pool)->submit(8, [&](std::size_t) { ran.fetch_add(1); });
    ticket.wait();
    EXPECT_EQ(ran.load(), 8);
    (*pool)->parallel_for(8, [&](std::size_t) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 16);
    EXPECT_LT(freed.load(), kItems) << workers;
    pool->reset();
    EXPECT_EQ(freed.load(), kItems) << workers;
  }
}

// The number of distinct threads that ran a loop on a pool of `workers`. Each
// item waits (up to a time limit) until `workers` threads have shown up, so
// the count does not depend on how quickly the threads are scheduled.
std::size_t threads_used(std::size_t workers) {
  auto pool = Pool::create(workers);
  EXPECT_TRUE(pool);
  std::mutex mu;
  std::set<std::thread::id> ids;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  (*pool)->parallel_for(200, [&](std::size_t) {
    {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
    }
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu);
        if (ids.size() >= workers) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  return ids.size();
}

TEST(PoolTest, AtMostWorkersThreadsWork) {
  EXPECT_EQ(threads_used(1), 1u);
  // Even beyond the processor count, every asked-for thread takes part.
  EXPECT_EQ(threads_used(3), 3u);
  EXPECT_EQ(threads_used(6), 6u);
}

TEST(PoolTest, AbsurdSizesAreRefused) {
  auto pool = Pool::create(std::size_t{1} << 40);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "cannot build a pool of 1099511627776 threads: at most 4096 are supported");
}

TEST(PoolTest, TwoThreadsShareOnePool) {
  for (std::size_t workers : {1u, 2u}) {
    auto created = Pool::create(workers);
    ASSERT_TRUE(created);
    Pool& pool = **created;
    std::vector<long> a, b;
    std::thread t1([&] {
      for (int r = 0; r < 20; ++r) a = pool.map<long>(5000, [](std::size_t i) { return static_cast<long>(i); });
    });
    std::thread t2([&] {
      for (int r = 0; r < 20; ++r) b = pool.map<long>(3000, [](std::size_t i) { return -static_cast<long>(i); });
    });
    t1.join();
    t2.join();
    ASSERT_EQ(a.size(), 5000u);
    ASSERT_EQ(b.size(), 3000u);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], static_cast<long>(i));
    for (std::size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], -static_cast<long>(i));
  }
}

// The number of threads of this process.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(PoolTest, DestroyingThePoolEndsItsThreads) {
  const std::size_t before = process_threads();
  {
    auto pool = Pool::create(16);
    ASSERT_TRUE(pool);
    EXPECT_EQ(process_threads(), before);  // threads start with the first loop
    EXPECT_EQ((*pool)->map<int>(1000, [](std::size_t i) { return static_cast<int>(i); }).size(), 1000u);
    EXPECT_EQ(process_threads(), before + 15);  // the caller is the sixteenth
  }
  EXPECT_EQ(process_threads(), before);
}

TEST(PoolTest, LoopsInsideALoopRunInline) {
  for (std::size_t workers : {1u, 2u, 4u}) {
    auto pool = Pool::create(workers);
    ASSERT_TRUE(pool);
    std::vector<std::vector<int>> inner(64);
    (*pool)->parallel_for(inner.size(), [&](std::size_t i) {
      const auto self = std::this_thread::get_id();
      bool same_thread = true;
      inner[i] = (*pool)->map<int>(10, [&](std::size_t k) {
        same_thread = same_thread && std::this_thread::get_id() == self;
        return static_cast<int>(i * 10 + k);
      });
      EXPECT_TRUE(same_thread);
    });
    for (std::size_t i = 0; i < inner.size(); ++i)
      for (std::size_t k = 0; k < 10; ++k) ASSERT_EQ(inner[i][k], static_cast<int>(i * 10 + k));
  }
}

// A submitted loop runs on the pool's threads while the caller does other
// work; waiting on its ticket returns after every call, with every write
// visible. A pool of one worker gets one thread for it, and never lets the
// caller work on the loop at the same time as that thread.
TEST(PoolTest, SubmittedLoopsRunBesideTheCaller) {
  for (std::size_t workers : {1u, 2u, 4u}) {
    auto pool = Pool::create(workers);
    ASSERT_TRUE(pool);
    std::atomic<int> inside{0}, most{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> off_caller{false};
    std::vector<std::vector<int>> outs(6, std::vector<int>(300, -1));
    std::vector<Pool::Ticket> tickets;
    for (std::size_t k = 0; k < outs.size(); ++k) {
      tickets.push_back((*pool)->submit(outs[k].size(), [&, k](std::size_t i) {
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (std::this_thread::get_id() != caller) off_caller = true;
        outs[k][i] = static_cast<int>(k * 1000 + i);
        inside.fetch_sub(1);
      }));
    }
    // The pool's threads take the submitted loops up while the caller waits
    // for nothing (a busy machine may take a while to schedule them).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!off_caller.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The caller's own loops share the slots with the submitted ones.
    std::vector<int> own = (*pool)->map<int>(500, [&](std::size_t i) {
      const int now = inside.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      inside.fetch_sub(1);
      return static_cast<int>(i);
    });
    for (std::size_t k = 0; k < tickets.size(); ++k) {
      tickets[k].wait();
      EXPECT_TRUE(tickets[k].ready());
      for (std::size_t i = 0; i < outs[k].size(); ++i) ASSERT_EQ(outs[k][i], static_cast<int>(k * 1000 + i));
    }
    ASSERT_EQ(own.size(), 500u);
    EXPECT_LE(most.load(), static_cast<int>(workers)) << workers;
    EXPECT_TRUE(off_caller.load()) << workers;
  }
}

TEST(PoolTest, ATicketIsReadyOnlyWhenItsLoopHasFinished) {
  for (std::size_t workers : {1u, 2u}) {
    auto pool = Pool::create(workers);
    ASSERT_TRUE(pool);
    std::atomic<bool> go{false};
    std::atomic<int> calls{0};
    Pool::Ticket ticket = (*pool)->submit(4, [&](std::size_t) {
      while (!go.load()) std::this_thread::yield();
      calls.fetch_add(1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(ticket.ready());
    go = true;
    ticket.wait();
    EXPECT_TRUE(ticket.ready());
    EXPECT_EQ(calls.load(), 4);
    // Empty loops and tickets moved from are ready at once; destroying an
    // unwaited ticket waits for its loop.
    EXPECT_TRUE((*pool)->submit(0, [](std::size_t) {}).ready());
    std::atomic<int> later{0};
    {
      Pool::Ticket t = (*pool)->submit(100, [&](std::size_t) { later.fetch_add(1); });
      Pool::Ticket moved = std::move(t);
      EXPECT_TRUE(t.ready());
    }
    EXPECT_EQ(later.load(), 100);
  }
}

TEST(PoolTest, ALoopSubmittedFromABodyRunsAtOnceOnItsThread) {
  auto pool = Pool::create(2);
  ASSERT_TRUE(pool);
  std::vector<int> inner(16, 0);
  (*pool)->parallel_for(inner.size(), [&](std::size_t i) {
    const auto self = std::this_thread::get_id();
    Pool::Ticket t = (*pool)->submit(3, [&, i](std::size_t) {
      if (std::this_thread::get_id() == self) ++inner[i];
    });
    EXPECT_TRUE(t.ready());
  });
  for (int v : inner) EXPECT_EQ(v, 3);
}

// Loops submitted together each get their own ticket, whichever order they
// are waited in, and cover exactly their range of indexes; an empty one is
// ready at once, and fewer than two bounds start nothing. From inside a body
// they run at once on the body's thread.
TEST(PoolTest, LoopsSubmittedTogetherKeepTheirOwnTickets) {
  for (std::size_t workers : {1u, 2u, 4u}) {
    auto pool = Pool::create(workers);
    ASSERT_TRUE(pool);
    const std::vector<std::size_t> bounds{3, 8, 8, 308, 309};
    std::vector<int> out(bounds.back() + 2, -1);
    std::vector<Pool::Ticket> tickets =
        (*pool)->submit_all(bounds, [&](std::size_t i) { out[i] = static_cast<int>(i * 7); });
    ASSERT_EQ(tickets.size(), bounds.size() - 1);
    EXPECT_TRUE(tickets[1].ready());
    for (std::size_t k = tickets.size(); k-- > 0;) {
      tickets[k].wait();
      for (std::size_t i = bounds[k]; i < bounds[k + 1]; ++i) ASSERT_EQ(out[i], static_cast<int>(i * 7)) << workers;
    }
    for (std::size_t i : {0u, 1u, 2u, 309u, 310u}) EXPECT_EQ(out[i], -1) << i;
    EXPECT_TRUE((*pool)->submit_all({4}, [&](std::size_t i) { out[i] = 0; }).empty());
    EXPECT_EQ(out[4], static_cast<int>(4 * 7));
  }
  auto pool = Pool::create(2);
  ASSERT_TRUE(pool);
  std::vector<int> inline_calls(8, 0);
  (*pool)->parallel_for(inline_calls.size(), [&](std::size_t j) {
    const auto self = std::this_thread::get_id();
    std::vector<Pool::Ticket> inner = (*pool)->submit_all({10, 12, 15}, [&, j](std::size_t) {
      if (std::this_thread::get_id() == self) ++inline_calls[j];
    });
    for (const Pool::Ticket& t : inner) EXPECT_TRUE(t.ready());
  });
  for (int c : inline_calls) EXPECT_EQ(c, 5);
}

// Piece bounds cover [0, n) in order with no empty piece: equal runs, the
// last one halved down to a single index; never more pieces than indexes.
TEST(PoolTest, PieceBoundsCutEqualRunsAndHalveTheLast) {
  struct Case {
    std::size_t n, pieces;
    std::vector<std::size_t> bounds;
  };
  const std::vector<Case> cases{
      {0, 4, {0}},
      {1, 4, {0, 1}},
      {10, 3, {0, 4, 8, 9, 10}},
      {12, 3, {0, 4, 8, 10, 11, 12}},
      {5, 0, {0, 3, 4, 5}},
      {3, 9, {0, 1, 2, 3}},
      {100, 4, {0, 25, 50, 75, 88, 94, 97, 99, 100}},
  };
  for (const Case& c : cases) EXPECT_EQ(Pool::piece_bounds(c.n, c.pieces), c.bounds) << c.n << " " << c.pieces;
}

// Waking starts the threads a submitted loop would, and leaves the pool as
// it was: a loop submitted right away or long after runs, and a pool woken
// for nothing is destroyed as any other.
TEST(PoolTest, WakingAheadOfALoopChangesNothingElse) {
  const std::size_t before = process_threads();
  for (std::size_t workers : {1u, 3u}) {
    auto pool = Pool::create(workers);
    ASSERT_TRUE(pool);
    (*pool)->wake();
    EXPECT_EQ(process_threads(), before + std::max<std::size_t>(workers - 1, 1));
    for (int pause_ms : {0, 5}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));  // 5 ms: the threads sleep again
      std::atomic<int> calls{0};
      Pool::Ticket t = (*pool)->submit(50, [&](std::size_t) { calls.fetch_add(1); });
      t.wait();
      EXPECT_EQ(calls.load(), 50);
      (*pool)->wake();
    }
    for (int i = 0; i < 100; ++i) (*pool)->wake();
    EXPECT_EQ((*pool)->map<int>(10, [](std::size_t i) { return static_cast<int>(i); }).size(), 10u);
  }
  EXPECT_EQ(process_threads(), before);
}

TEST(PoolTest, TwoThreadsSubmitToOnePool) {
  for (std::size_t workers : {1u, 2u}) {
    auto created = Pool::create(workers);
    ASSERT_TRUE(created);
    Pool& pool = **created;
    auto run = [&](long sign, std::vector<long>& out) {
      for (int r = 0; r < 20; ++r) {
        std::vector<long> v(2000);
        Pool::Ticket a = pool.submit(1000, [&](std::size_t i) { v[i] = sign * static_cast<long>(i); });
        Pool::Ticket b = pool.submit(1000, [&](std::size_t i) { v[1000 + i] = sign * static_cast<long>(1000 + i); });
        b.wait();
        a.wait();
        out = std::move(v);
      }
    };
    std::vector<long> a, b;
    std::thread t1([&] { run(1, a); });
    std::thread t2([&] { run(-1, b); });
    t1.join();
    t2.join();
    for (std::size_t i = 0; i < 2000; ++i) {
      ASSERT_EQ(a[i], static_cast<long>(i));
      ASSERT_EQ(b[i], -static_cast<long>(i));
    }
  }
}

}  // namespace
}  // namespace tavelin
