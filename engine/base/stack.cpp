/*
 * Runs a function on a freshly allocated stack segment by switching contexts, and keeps a
 * per-thread low-water address so stack_remaining can measure headroom on whichever stack is
 * active. run_on_new_stack swaps to the segment, entry calls the function through a thread-local
 * trampoline, and returning from entry resumes the caller through uc_link. Under AddressSanitizer
 * each switch is announced to the sanitizer.
 */
#include "engine/base/stack.h"

#include <pthread.h>
#include <ucontext.h>

#include <cstdint>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TAVELIN_ASAN 1
#endif

namespace tavelin {
namespace {

// Lowest usable address of the stack (or segment) the thread runs on now.
thread_local char* t_stack_low = nullptr;

// Asks pthreads for the thread's stack bounds; the lowest address plus 16 KiB becomes the mark
// that frames must stay above.
char* thread_stack_low() noexcept {
  pthread_attr_t attr;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  // Keep a guard margin: the lowest pages may be a guard area.
  return static_cast<char*>(addr) + 16 * 1024;
}

struct Trampoline {
  void (*fn)(void*);
  void* arg;
  std::exception_ptr error;
  ucontext_t caller;
#ifdef TAVELIN_ASAN
  void* fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
#endif
};

thread_local Trampoline* t_trampoline = nullptr;

// Takes no arguments, so the work and the slot for an escaping exception arrive through
// t_trampoline; exceptions are caught here because they cannot unwind across the context switch.
void entry() {
  Trampoline* t = t_trampoline;
#ifdef TAVELIN_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &t->caller_bottom, &t->caller_size);
#endif
  try {
    t->fn(t->arg);
  } catch (...) {
    t->error = std::current_exception();
  }
#ifdef TAVELIN_ASAN
  __sanitizer_start_switch_fiber(nullptr, t->caller_bottom, t->caller_size);
#endif
  // Returning resumes uc_link, the caller.
}

}  // namespace

std::size_t stack_remaining() noexcept {
  if (t_stack_low == nullptr) t_stack_low = thread_stack_low();
  char probe;
  char* here = &probe;
  // The distance from this frame down to the low mark, or 0 once the frame is at or below it.
  return here > t_stack_low ? static_cast<std::size_t>(here - t_stack_low) : 0;
}

void run_on_new_stack(void (*fn)(void*), void* arg) {
  std::unique_ptr<char[]> segment(new char[kStackSegment]);
  Trampoline t{fn, arg, nullptr, {}};
  ucontext_t callee;
  getcontext(&callee);
  callee.uc_stack.ss_sp = segment.get();
  callee.uc_stack.ss_size = kStackSegment;
  callee.uc_link = &t.caller;
  makecontext(&callee, entry, 0);

  // Saving both thread-locals lets a guarded step inside the segment open a further segment and
  // get this one back as current when it returns.
  Trampoline* saved_trampoline = t_trampoline;
  if (t_stack_low == nullptr) t_stack_low = thread_stack_low();
  char* saved_low = t_stack_low;
  t_trampoline = &t;
  t_stack_low = segment.get() + 16 * 1024;
#ifdef TAVELIN_ASAN
  __sanitizer_start_switch_fiber(&t.fake_stack, segment.get(), kStackSegment);
#endif
  swapcontext(&t.caller, &callee);
#ifdef TAVELIN_ASAN
  __sanitizer_finish_switch_fiber(t.fake_stack, nullptr, nullptr);
#endif
  t_stack_low = saved_low;
  t_trampoline = saved_trampoline;
  if (t.error) std::rethrow_exception(t.error);
}

}  // namespace tavelin
