// Hand-offs between threads through a channel ThreadSanitizer cannot see: a library that is not
// instrumented synchronises with locks of its own (GLib's futex-based GMutex under the main
// context's queue), so work queued on one thread and run on another would look like a race.
// `handoff_sent` on the sending side, before the object is queued, and `handoff_received` on
// the receiving side, before it is used, tell the sanitizer what the library guarantees. Both
// compile to nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace vellumo::common::async {

inline void handoff_sent([[maybe_unused]] const void* token) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(token));
#endif
}

inline void handoff_received([[maybe_unused]] const void* token) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(token));
#endif
}

}  // namespace vellumo::common::async
