#include "engine/parallel/pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/parallel/cpu_relax.h"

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

// How long a thread that finds nothing to do watches for a change before it
// sleeps. Waking a sleeping thread takes the system tens of microseconds
// (more on a virtual machine whose idle processors halt), as long as a piece
// of a batch takes to run; watching for a while hands work over between the
// pieces of a call, and between the calls of a busy caller, without the
// scheduler. The cost is a processor kept busy for that long after the last
// piece.
// A process that may run on one processor only does not watch: there the
// watching thread would hold back the very thread it waits for.
std::chrono::microseconds watch_time() noexcept {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) < 2)
    return std::chrono::microseconds{0};
  return std::chrono::microseconds{1000};
}
const std::chrono::microseconds kWatch = watch_time();

// The pool's lock is held for a few list operations at a time. A thread
// that finds it taken tries again for a little while before it sleeps:
// sleeping on a lock and being woken costs both threads a system call, and
// the sleeper tens of microseconds more, on the path of every piece handed
// over between a caller and the pool's threads.
constexpr int kLockTries = 100;

void relock(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < kLockTries; ++i) {
    if (lock.try_lock()) return;
    cpu_relax();
  }
  lock.lock();
}

std::unique_lock<std::mutex> take(std::mutex& mu) {
  std::unique_lock<std::mutex> lock(mu, std::defer_lock);
  relock(lock);
  return lock;
}

}  // namespace

// One loop in progress. Indexes are handed out in chunks through `next`;
// `active` counts the threads inside run() (guarded by the pool's mutex);
// `completed` counts the indexes whose call has returned.
struct Job {
  std::function<void(std::size_t)> owned;  // a submitted loop's body
  const std::function<void(std::size_t)>* body;
  std::size_t n;
  std::size_t grain;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> completed{0};
  std::size_t active = 0;
  std::list<Job*>::iterator listed;  // its place in Impl::jobs, or end()
  // Freeing memory nobody waits for: the pool's threads take any other job
  // first, and leave this one between chunks when another is listed.
  bool background = false;

  // Runs chunks until none is left, or (when `yield` is given) until it
  // says another job is waiting.
  void run(const std::atomic<std::size_t>* yield = nullptr) {
    BodyScope scope;
    for (;;) {
      if (yield != nullptr && yield->load(std::memory_order_relaxed) != 0) return;
      std::size_t b = next.fetch_add(grain, std::memory_order_relaxed);
      if (b >= n) return;
      std::size_t e = std::min(n, b + grain);
      for (std::size_t i = b; i < e; ++i) (*body)(i);
      completed.fetch_add(e - b, std::memory_order_release);
    }
  }
  bool claimed() const noexcept { return next.load(std::memory_order_relaxed) >= n; }
};

// The pool's own threads plus the calling threads work on the listed jobs,
// each while holding one of the `concurrency` working slots. The threads are
// joined when the pool is destroyed.
struct Pool::Impl {
  std::size_t concurrency = 1;
  // The process that made the threads, set before `started`. Both are read
  // without the lock (the fork check at the start of every loop), so they are
  // atomic; they change when the first loop that needs threads starts them.
  std::atomic<pid_t> owner{0};
  std::atomic<bool> started{false};

  std::mutex mu;
  std::condition_variable work;  // the threads wait here for jobs and slots
  std::condition_variable done;  // callers wait here for their job or a slot
  std::list<Job*> jobs;          // jobs with indexes left to hand out
  // How many listed jobs are not background jobs, plus the callers waiting
  // for the slot of a pool of one; changed with the lock held, read without
  // it by threads freeing memory.
  std::atomic<std::size_t> foreground{0};
  std::vector<std::thread> threads;
  bool stopping = false;
  std::mutex garbage_mu;
  std::list<Pending> garbage;  // see free_later
  std::size_t working = 0;  // threads inside a job's run(), at most concurrency
  // Counts the changes a waiting thread may be waiting for (a job listed, a
  // slot given back, the pool stopping); changed with the lock held, read
  // without it by threads watching before they sleep.
  std::atomic<std::uint64_t> changes{0};
  // Counts the calls of Pool::wake (guarded by the lock): a sleeping thread
  // that sees it move wakes and watches for work.
  std::uint64_t wakes = 0;

  void changed() noexcept { changes.fetch_add(1, std::memory_order_release); }

  // cv.wait(lock, ready), but first, for up to kWatch, watching `changes`
  // without the lock and checking `ready` again each time it moves.
  template <class Ready>
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready) {
    if (ready()) return;
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (;;) {
      const std::uint64_t seen = changes.load(std::memory_order_acquire);
      lock.unlock();
      bool moved = false;
      for (unsigned spins = 1;; ++spins) {
        cpu_relax();
        if (changes.load(std::memory_order_acquire) != seen) {
          moved = true;
          break;
        }
        if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      relock(lock);
      if (ready()) return;
      if (!moved) break;
    }
    cv.wait(lock, ready);
  }

  // A job's node in the list of jobs is made before the lock is taken (it
  // allocates): the lock is then held for a few pointer updates, and a
  // thread that finds it taken seldom has to sleep on it (and be woken late).
  static void add_listing(std::list<Job*>& listing, Job& j) { j.listed = listing.insert(listing.end(), &j); }
  // Lists the jobs of `listing` (lock held), as one change.
  void list(std::list<Job*>& listing) {
    for (const Job* j : listing) {
      if (!j->background) foreground.fetch_add(1, std::memory_order_relaxed);
    }
    jobs.splice(jobs.end(), listing);
    changed();
  }

  void unlist(Job& j) {
    if (j.listed != jobs.end()) {
      jobs.erase(j.listed);
      j.listed = jobs.end();
      if (!j.background) foreground.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // The job a pool thread takes next (lock held): the first that is not a
  // background job; a background job only while no other work waits (no
  // other job listed, no caller waiting for the slot); else none.
  Job* next_job() {
    for (Job* j : jobs) {
      if (!j->background) return j;
    }
    if (jobs.empty() || foreground.load(std::memory_order_relaxed) != 0) return nullptr;
    return jobs.front();
  }

  // A slot was given back (lock held): a waiting thread or caller may take it.
  void slot_freed() {
    changed();
    done.notify_all();
    if (!jobs.empty()) work.notify_one();
  }

  void worker() {
    std::unique_lock lock = take(mu);
    std::uint64_t woken = wakes;
    for (;;) {
      wait(work, lock,
           [&] { return stopping || wakes != woken || (working < concurrency && next_job() != nullptr); });
      if (stopping) return;
      woken = wakes;
      Job* next = working < concurrency ? next_job() : nullptr;
      if (next == nullptr) continue;  // woken ahead of a loop: watch for it
      Job& j = *next;
      ++j.active;
      ++working;
      lock.unlock();
      j.run(j.background ? &foreground : nullptr);
      relock(lock);
      --working;
      if (j.claimed()) unlist(j);
      --j.active;
      slot_freed();
    }
  }

  // Starts threads until `want` run (lock held). A thread that cannot be
  // started leaves the work to those that could and to the callers.
  void start(std::size_t want) {
    if (!started.load(std::memory_order_relaxed)) {
      owner.store(getpid(), std::memory_order_relaxed);
      started.store(true, std::memory_order_release);
    }
    try {
      threads.reserve(want);
      while (threads.size() < want) threads.emplace_back([this] { worker(); });
    } catch (...) {
    }
  }

  // The caller's part of a listed job (lock held): works on it while it has
  // indexes left and a slot is free, then waits until every call returned,
  // and takes it off the list.
  void join(Job& job, std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (!job.claimed() && working < concurrency) {
        ++working;
        ++job.active;
        lock.unlock();
        job.run();
        relock(lock);
        --working;
        --job.active;
        slot_freed();
      }
      if (job.claimed() && job.active == 0) break;
      wait(done, lock, [&] { return (job.claimed() && job.active == 0) || (!job.claimed() && working < concurrency); });
    }
    unlist(job);
  }

  void stop() noexcept {
    {
      const std::unique_lock lock = take(mu);
      stopping = true;
      changed();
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
  {
    std::lock_guard lock(impl_->garbage_mu);
    impl_->garbage.clear();  // waits for the freeing still running
  }
  impl_->stop();
}

void Pool::keep_garbage(std::unique_ptr<Garbage> g, Ticket t) {
  Impl& p = *impl_;
  std::list<Pending> freed;  // dropped after the lock is released
  std::lock_guard lock(p.garbage_mu);
  for (auto it = p.garbage.begin(); it != p.garbage.end();) {
    auto next = std::next(it);
    if (it->ticket.ready()) freed.splice(freed.end(), p.garbage, it);
    it = next;
  }
  p.garbage.push_back(Pending{std::move(g), std::move(t)});
}

std::size_t Pool::size() const noexcept { return impl_->concurrency; }

namespace {

// Small chunks, so that a thread the system pauses holds little work back.
std::size_t grain_of(std::size_t n, std::size_t concurrency) {
  return std::max<std::size_t>(1, n / (concurrency * 32));
}

}  // namespace

void Pool::after_fork_check() {
  if (impl_->started.load(std::memory_order_acquire) && impl_->owner.load(std::memory_order_relaxed) != getpid()) {
    // A forked child: start afresh with threads of its own.
    std::size_t concurrency = impl_->concurrency;
    (void)impl_.release();
    impl_ = std::make_unique<Impl>();
    impl_->concurrency = concurrency;
  }
}

void Pool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  if (t_in_body) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  after_fork_check();
  Impl& p = *impl_;
  if (p.concurrency == 1) {
    // One thread works at a time: this one, once the slot is free.
    {
      std::unique_lock lock = take(p.mu);
      p.foreground.fetch_add(1, std::memory_order_relaxed);
      p.wait(p.done, lock, [&] { return p.working == 0; });
      p.foreground.fetch_sub(1, std::memory_order_relaxed);
      p.working = 1;
    }
    {
      BodyScope scope;
      for (std::size_t i = 0; i < n; ++i) body(i);
    }
    const std::unique_lock lock = take(p.mu);
    p.working = 0;
    p.slot_freed();
    return;
  }
  Job job;
  job.body = &body;
  job.n = n;
  job.grain = grain_of(n, p.concurrency);
  std::list<Job*> listing;
  Impl::add_listing(listing, job);
  std::unique_lock lock = take(p.mu);
  p.start(p.concurrency - 1);
  p.list(listing);
  lock.unlock();
  p.work.notify_all();
  relock(lock);
  p.join(job, lock);
}

Pool::Ticket Pool::submit(std::size_t n, std::function<void(std::size_t)> body) {
  return submit_job(n, std::move(body), false);
}

namespace {

std::unique_ptr<Job> new_job(std::size_t n, std::function<void(std::size_t)> body, std::size_t concurrency,
                             bool background) {
  auto job = std::make_unique<Job>();
  job->owned = std::move(body);
  job->body = &job->owned;
  job->n = n;
  job->grain = grain_of(n, concurrency);
  job->background = background;
  return job;
}

// Beside a caller that does other work, a pool of one worker needs a thread
// of its own.
std::size_t threads_for_submitted(std::size_t concurrency) { return std::max<std::size_t>(concurrency - 1, 1); }

}  // namespace

Pool::Ticket Pool::submit_job(std::size_t n, std::function<void(std::size_t)> body, bool background) {
  Ticket ticket;
  if (n == 0) return ticket;
  if (t_in_body) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return ticket;
  }
  after_fork_check();
  Impl& p = *impl_;
  std::unique_ptr<Job> job = new_job(n, std::move(body), p.concurrency, background);
  std::list<Job*> listing;
  Impl::add_listing(listing, *job);
  {
    const std::unique_lock lock = take(p.mu);
    p.start(threads_for_submitted(p.concurrency));
    p.list(listing);
  }
  p.work.notify_all();
  ticket.pool_ = this;
  ticket.job_ = job.release();
  return ticket;
}

std::vector<Pool::Ticket> Pool::submit_all(const std::vector<std::size_t>& bounds,
                                           std::function<void(std::size_t)> body) {
  const std::size_t loops = bounds.size() < 2 ? 0 : bounds.size() - 1;
  std::vector<Ticket> tickets(loops);
  if (t_in_body) {
    if (loops != 0) {
      for (std::size_t i = bounds.front(); i < bounds.back(); ++i) body(i);
    }
    return tickets;
  }
  after_fork_check();
  Impl& p = *impl_;
  auto shared = std::make_shared<const std::function<void(std::size_t)>>(std::move(body));
  std::vector<std::unique_ptr<Job>> jobs(loops);
  std::list<Job*> listing;  // all listed at once: a watching thread sees one change
  for (std::size_t k = 0; k < loops; ++k) {
    const std::size_t first = bounds[k];
    if (bounds[k + 1] <= first) continue;
    jobs[k] = new_job(bounds[k + 1] - first, [shared, first](std::size_t i) { (*shared)(first + i); },
                      p.concurrency, false);
    Impl::add_listing(listing, *jobs[k]);
  }
  {
    const std::unique_lock lock = take(p.mu);
    p.start(threads_for_submitted(p.concurrency));
    p.list(listing);
  }
  p.work.notify_all();
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (!jobs[k]) continue;
    tickets[k].pool_ = this;
    tickets[k].job_ = jobs[k].release();
  }
  return tickets;
}

std::vector<std::size_t> Pool::piece_bounds(std::size_t n, std::size_t pieces) {
  std::vector<std::size_t> bounds;
  if (n == 0) {
    bounds.push_back(0);
    return bounds;
  }
  const std::size_t count = std::clamp<std::size_t>(pieces, 1, n);
  const std::size_t per = (n + count - 1) / count;
  std::size_t b = 0;
  for (; n - b > per; b += per) bounds.push_back(b);
  // The last run, [b, n), in halves.
  for (std::size_t left = n - b; left > 1;) {
    bounds.push_back(b);
    const std::size_t half = (left + 1) / 2;
    b += half;
    left -= half;
  }
  bounds.push_back(b);
  bounds.push_back(n);
  return bounds;
}

void Pool::wake() noexcept {
  if (t_in_body) return;
  try {
    after_fork_check();
    Impl& p = *impl_;
    {
      const std::unique_lock lock = take(p.mu);
      p.start(threads_for_submitted(p.concurrency));
      ++p.wakes;
      p.changed();
    }
    p.work.notify_all();
  } catch (...) {
    // Only a hint: the loop itself wakes the threads when it comes.
  }
}

Pool::Ticket::Ticket(Ticket&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)), job_(std::exchange(o.job_, nullptr)) {}

Pool::Ticket& Pool::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    wait();
    pool_ = std::exchange(o.pool_, nullptr);
    job_ = std::exchange(o.job_, nullptr);
  }
  return *this;
}

Pool::Ticket::~Ticket() { wait(); }

bool Pool::Ticket::ready() const noexcept {
  return job_ == nullptr || job_->completed.load(std::memory_order_acquire) == job_->n;
}

void Pool::Ticket::wait() noexcept {
  if (job_ == nullptr) return;
  Impl& p = *pool_->impl_;
  {
    std::unique_lock lock = take(p.mu);
    p.join(*job_, lock);
  }
  delete std::exchange(job_, nullptr);
  pool_ = nullptr;
}

}  // namespace tavelin
