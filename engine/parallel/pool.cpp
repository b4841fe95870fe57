#include "engine/parallel/pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace tavelin {
namespace {

// Beyond this many threads a pool is refused rather than letting thread
// creation fail somewhere in the middle of a batch.
constexpr std::size_t kMaxWorkers = 4096;

// Set while the thread runs a loop body; a loop started from inside a body
// runs inline on that thread (waiting for the pool there could deadlock).
thread_local bool t_in_body = false;

struct BodyScope {
  bool before = t_in_body;
  BodyScope() noexcept { t_in_body = true; }
  ~BodyScope() { t_in_body = before; }
};

}  // namespace

// One loop in progress. Indexes are handed out in chunks through `next`;
// `active` counts the threads inside run() (guarded by the pool's mutex).
struct Job {
  const std::function<void(std::size_t)>* body;
  std::size_t n;
  std::size_t grain;
  std::atomic<std::size_t> next{0};
  std::size_t active = 0;
  std::list<Job*>::iterator listed;  // its place in Impl::jobs, or end()

  void run() {
    BodyScope scope;
    for (;;) {
      std::size_t b = next.fetch_add(grain, std::memory_order_relaxed);
      if (b >= n) return;
      std::size_t e = std::min(n, b + grain);
      for (std::size_t i = b; i < e; ++i) (*body)(i);
    }
  }
  bool claimed() const noexcept { return next.load(std::memory_order_relaxed) >= n; }
};

// The pool's own threads (concurrency - 1 of them, started on the first loop)
// plus one calling thread at a time work on the listed jobs. The threads are
// joined when the pool is destroyed.
struct Pool::Impl {
  std::size_t concurrency = 1;
  // The process that made the threads, set before `started`. Both are read
  // without the lock (the fork check at the start of every loop), so they are
  // atomic; they change once, when the first loop starts the threads.
  std::atomic<pid_t> owner{0};
  std::atomic<bool> started{false};

  std::mutex mu;
  std::condition_variable work;  // the threads wait here for jobs
  std::condition_variable done;  // callers wait here for their job
  std::list<Job*> jobs;          // jobs with indexes left to hand out
  std::vector<std::thread> threads;
  bool stopping = false;
  bool caller_slot_free = true;  // one calling thread works beside the threads

  void unlist(Job& j) {
    if (j.listed != jobs.end()) {
      jobs.erase(j.listed);
      j.listed = jobs.end();
    }
  }

  void worker() {
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (stopping) return;
      Job& j = *jobs.front();
      ++j.active;
      lock.unlock();
      j.run();
      lock.lock();
      unlist(j);
      if (--j.active == 0) done.notify_all();
    }
  }

  // Starts the threads once (lock held). A thread that cannot be started
  // leaves the work to those that could and to the callers.
  void start() {
    owner.store(getpid(), std::memory_order_relaxed);
    started.store(true, std::memory_order_release);
    try {
      threads.reserve(concurrency - 1);
      for (std::size_t i = 1; i < concurrency; ++i) threads.emplace_back([this] { worker(); });
    } catch (...) {
    }
  }

  void stop() noexcept {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    work.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
};

Result<std::unique_ptr<Pool>> Pool::create(std::size_t workers) {
  try {
    if (workers > kMaxWorkers) {
      return build_error("cannot build a pool of {} threads: at most {} are supported", workers, kMaxWorkers);
    }
    std::unique_ptr<Pool> pool(new Pool());
    pool->impl_ = std::make_unique<Impl>();
    pool->impl_->concurrency = workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency());
    return pool;
  } catch (const std::exception& e) {
    return std::unexpected(TavelinError::build(e.what()));
  }
}

Pool::~Pool() {
  if (!impl_) return;
  if (impl_->started.load(std::memory_order_acquire) && impl_->owner.load(std::memory_order_relaxed) != getpid()) {
    // A forked child: the threads exist only in the parent, and the mutex
    // may have been copied locked. Nothing can be joined; leave it all.
    (void)impl_.release();
    return;
  }
  impl_->stop();
}

std::size_t Pool::size() const noexcept { return impl_->concurrency; }

void Pool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  if (t_in_body || impl_->concurrency == 1) {
    BodyScope scope;
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  if (impl_->started.load(std::memory_order_acquire) && impl_->owner.load(std::memory_order_relaxed) != getpid()) {
    // A forked child: start afresh with threads of its own.
    std::size_t concurrency = impl_->concurrency;
    (void)impl_.release();
    impl_ = std::make_unique<Impl>();
    impl_->concurrency = concurrency;
  }
  Impl& p = *impl_;
  Job job;
  job.body = &body;
  job.n = n;
  // Small chunks, so that a thread the system pauses holds little work back.
  job.grain = std::max<std::size_t>(1, n / (p.concurrency * 32));
  std::unique_lock lock(p.mu);
  if (!p.started.load(std::memory_order_relaxed)) p.start();
  job.listed = p.jobs.insert(p.jobs.end(), &job);
  lock.unlock();
  p.work.notify_all();
  lock.lock();
  for (;;) {
    if (p.caller_slot_free && !job.claimed()) {
      p.caller_slot_free = false;
      ++job.active;
      lock.unlock();
      job.run();
      lock.lock();
      p.caller_slot_free = true;
      --job.active;
      p.done.notify_all();  // the slot is free for another caller
    }
    if (job.claimed() && job.active == 0) break;
    p.done.wait(lock);
  }
  p.unlist(job);
}

}  // namespace tavelin
