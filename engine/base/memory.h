// Heap blocks for the engine's own short-lived, numerous objects: JSON
// containers, value buffers, property maps and stored entity records. A
// batch creates and destroys these by the hundred thousand on several
// threads at once, and frees many of them on another thread than the one that
// made them. They come from oneTBB's scalable allocator, which keeps a pool
// per thread (no lock on the common path, cheap frees of other threads'
// blocks). In sanitizer builds they come from malloc instead, so that the
// sanitizers see every block.
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace tavelin {

// A block of at least n bytes (at least one), aligned for any scalar type. Throws
// std::bad_alloc when no memory is left. Thread-safe.
void* block_alloc(std::size_t n);
// Frees a block from block_alloc (nullptr is ignored), on any thread.
void block_free(void* p) noexcept;

// A standard allocator over block_alloc/block_free; all instances are equal.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() noexcept = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(block_alloc(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { block_free(p); }
  template <class U>
  friend bool operator==(const BlockAllocator&, const BlockAllocator<U>&) noexcept {
    return true;
  }
};

// A string whose bytes live in heap blocks.
using BlockString = std::basic_string<char, std::char_traits<char>, BlockAllocator<char>>;

}  // namespace tavelin
