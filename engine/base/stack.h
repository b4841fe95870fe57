// Keeps deep recursive walks (expression parsing and evaluation, tree copies
// and destruction, JSON and value walks) from exhausting the thread's stack.
//
// Every recursive walk on input of untrusted depth calls its recursive step
// through with_stack_guard(). When less than kStackLowWater bytes remain on the
// current stack, the step continues on a freshly allocated segment of
// kStackSegment bytes; the segment is freed when the step returns. Nothing is
// limited: depth is bounded by memory only.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavelin {

inline constexpr std::size_t kStackLowWater = 64 * 1024;
inline constexpr std::size_t kStackSegment = 1024 * 1024;

// Bytes left between the caller's frame and the end of the stack (or of the
// segment the caller runs on). Thread-safe; cheap after the first call on a
// thread.
std::size_t stack_remaining() noexcept;

// Runs fn(arg) on a new stack segment of kStackSegment bytes and returns when
// it has finished. An exception escaping fn is carried over and rethrown here.
void run_on_new_stack(void (*fn)(void*), void* arg);

// Calls f() directly, or on a new segment when the stack runs low; returns
// what f returns.
template <class F>
decltype(auto) with_stack_guard(F&& f) {
  if (stack_remaining() >= kStackLowWater) return std::forward<F>(f)();
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_on_new_stack([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &f);
  } else {
    struct Frame {
      std::remove_reference_t<F>* fn;
      std::optional<R> result;
    } frame{&f, std::nullopt};
    run_on_new_stack([](void* p) {
      auto* fr = static_cast<Frame*>(p);
      fr->result.emplace((*fr->fn)());
    }, &frame);
    return R(std::move(*frame.result));
  }
}

}  // namespace tavelin
