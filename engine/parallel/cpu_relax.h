// The processor's hint for a spin-wait loop: tells it that the thread is
// waiting on memory another thread will change (fewer wasted cycles, and the
// core's sibling runs faster meanwhile). Does nothing where no hint exists.
#pragma once

namespace tavelin {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace tavelin
