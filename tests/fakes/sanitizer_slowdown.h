// How many times slower an instrumented build runs: the factor a test's own waits grow by, the
// same as its time limit (cmake/Sanitizers.cmake). A wait that never ends still fails.
#pragma once

namespace vellumo::tests {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace vellumo::tests
