// Death tests of what AddressSanitizer and LeakSanitizer report about a heap or pool of ours:
// a write past a block's end, a use after it was given back, a block never given back.
// Outside a build with AddressSanitizer they skip (the sanitizer reports nothing there).
#pragma once

#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace vellumo::tests {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

// What each misuse is reported as.
inline constexpr const char* kOverflowReport = "heap-buffer-overflow";
inline constexpr const char* kUseAfterFreeReport = "heap-use-after-free";
inline constexpr const char* kLeakReport = "detected memory leaks";

// The dying child writes its report where the death test reads it (the suite's run sends
// reports to files of their own, which would fail the test on top).
inline void sanitizer_reports_to_stderr() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_report_path("stderr");
#endif
}

// Runs `leak` on a thread of its own, which then ends (so that nothing left on a stack or in a
// register still points at what it kept), and then LeakSanitizer's check, which ends the
// process with its report when it finds a block nothing points at.
template <class Leak>
void check_leaks_after(Leak&& leak) {
  std::thread(std::forward<Leak>(leak)).join();
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
}

}  // namespace vellumo::tests
