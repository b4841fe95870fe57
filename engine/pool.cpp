#include "engine/pool.h"

#include <exception>
#include <optional>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

// oneTBB hands tasks to its workers and reports their completion through
// code ThreadSanitizer does not instrument, so in a ThreadSanitizer build the
// two edges every loop relies on are declared explicitly: what the caller did
// before the loop happens before every call of the body, and every call of
// the body happens before the caller continues.
#if defined(__SANITIZE_THREAD__)
#define TAVELIN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVELIN_TSAN 1
#endif
#endif

#ifdef TAVELIN_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define TAVELIN_HAPPENS_BEFORE(addr) __tsan_release(addr)
#define TAVELIN_HAPPENS_AFTER(addr) __tsan_acquire(addr)
#else
#define TAVELIN_HAPPENS_BEFORE(addr) ((void)(addr))
#define TAVELIN_HAPPENS_AFTER(addr) ((void)(addr))
#endif

namespace tavelin {
namespace {

// Beyond this many threads a pool is refused rather than letting thread
// creation fail somewhere in the middle of a batch.
constexpr std::size_t kMaxWorkers = 4096;

}  // namespace

struct Pool::Impl {
  // oneTBB caps its worker threads at the processor count unless told
  // otherwise; a pool asked for more threads raises the process-wide cap for
  // as long as it lives (the cap in force is the smallest one alive, never
  // below the processor count). Declared first so it outlives the arena.
  std::optional<tbb::global_control> limit;
  std::optional<tbb::task_arena> arena;
};

std::expected<std::unique_ptr<Pool>, std::string> Pool::create(std::size_t workers) {
  try {
    if (workers > kMaxWorkers) {
      return std::unexpected(
          fmt::format("cannot build a pool of {} threads: at most {} are supported", workers, kMaxWorkers));
    }
    std::unique_ptr<Pool> pool(new Pool());
    pool->impl_ = std::make_unique<Impl>();
    const auto processors = static_cast<std::size_t>(tbb::info::default_concurrency());
    if (workers > processors) {
      pool->impl_->limit.emplace(tbb::global_control::max_allowed_parallelism, workers);
    }
    pool->impl_->arena.emplace(workers == 0 ? tbb::task_arena::automatic : static_cast<int>(workers));
    pool->impl_->arena->initialize();
    return pool;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure while building the worker pool"));
  }
}

Pool::~Pool() = default;

std::size_t Pool::size() const noexcept { return static_cast<std::size_t>(impl_->arena->max_concurrency()); }

void Pool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  [[maybe_unused]] char started = 0;
  [[maybe_unused]] char finished = 0;
  TAVELIN_HAPPENS_BEFORE(&started);
  impl_->arena->execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      TAVELIN_HAPPENS_AFTER(&started);
      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
      TAVELIN_HAPPENS_BEFORE(&finished);
    });
  });
  TAVELIN_HAPPENS_AFTER(&finished);
}

}  // namespace tavelin
