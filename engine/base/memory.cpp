/*
 * Allocates heap blocks through oneTBB's scalable_malloc, or through plain malloc when a sanitizer
 * is detected at compile time. Either way, zero-byte requests become one byte and a null result
 * becomes std::bad_alloc.
 */
#include "engine/base/memory.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVELIN_PLAIN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TAVELIN_PLAIN_MALLOC 1
#endif
#endif

#ifndef TAVELIN_PLAIN_MALLOC
#include <tbb/scalable_allocator.h>
#endif

namespace tavelin {

void* block_alloc(std::size_t n) {
  if (n == 0) n = 1;  // a null result then always means no memory
#ifdef TAVELIN_PLAIN_MALLOC
  void* p = std::malloc(n);
#else
  void* p = scalable_malloc(n);
#endif
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void block_free(void* p) noexcept {
#ifdef TAVELIN_PLAIN_MALLOC
  std::free(p);
#else
  scalable_free(p);
#endif
}

}  // namespace tavelin
