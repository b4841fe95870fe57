#include "engine/pool.h"

#include <climits>
#include <exception>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace tavelin {

struct Pool::Impl {
  explicit Impl(int concurrency) : arena(concurrency) {}
  tbb::task_arena arena;
};

std::expected<std::unique_ptr<Pool>, std::string> Pool::create(std::size_t workers) {
  try {
    const int concurrency =
        workers == 0 ? tbb::task_arena::automatic : static_cast<int>(workers > INT_MAX ? INT_MAX : workers);
    std::unique_ptr<Pool> pool(new Pool());
    pool->impl_ = std::make_unique<Impl>(concurrency);
    pool->impl_->arena.initialize();
    return pool;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure while creating the worker pool"));
  }
}

Pool::~Pool() = default;

std::size_t Pool::size() const noexcept { return static_cast<std::size_t>(impl_->arena.max_concurrency()); }

void Pool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  impl_->arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
    });
  });
}

}  // namespace tavelin
