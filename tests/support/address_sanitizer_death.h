// Death tests of what AddressSanitizer and LeakSanitizer report about a heap or pool of ours:
// a write past a block's end, a use after it was given back, a block never given back.
// Outside a build with AddressSanitizer they skip (the sanitizer reports nothing there).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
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
// A read past the end of what a kept buffer holds: in its poisoned room, or past its block.
inline constexpr const char* kReadPastEndReport = "use-after-poison|heap-buffer-overflow";

// The results the running test has recorded so far: the same count after a death test as before
// it tells that the child died as expected, for the matrix a test prints.
inline int recorded_results() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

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

// For the death tests started in its scope, LeakSanitizer looks for what the heap alone still
// reaches: the stacks and registers of other threads are not read. A thread of a pool that
// filled or hashed a block may keep a stale copy of its address in a slot of its stack long after
// it let go of the block, which would make a block nothing holds look held, now and then.
// A death test starts its child with the parent's environment, where the options are read.
class LeakCheckOfTheHeapAlone {
 public:
  LeakCheckOfTheHeapAlone() {
    if (const char* options = std::getenv("LSAN_OPTIONS")) saved_ = options;
    const std::string changed = saved_ ? *saved_ + ":use_stacks=0:use_registers=0" : "use_stacks=0:use_registers=0";
    ::setenv("LSAN_OPTIONS", changed.c_str(), 1);
  }
  ~LeakCheckOfTheHeapAlone() {
    if (saved_) {
      ::setenv("LSAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("LSAN_OPTIONS");
    }
  }
  LeakCheckOfTheHeapAlone(const LeakCheckOfTheHeapAlone&) = delete;
  LeakCheckOfTheHeapAlone& operator=(const LeakCheckOfTheHeapAlone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace vellumo::tests
