/*
 * Holds one process-wide atomic flag; a reader that sees true also sees what the marking thread
 * wrote before it.
 */
#include "src/core/state/exit_flag.h"

#include <atomic>

namespace vellumo::core::state {

namespace {
std::atomic<bool> g_application_exiting{false};
}  // namespace

bool application_exiting() noexcept { return g_application_exiting.load(std::memory_order_acquire); }

void mark_application_exiting() noexcept { g_application_exiting.store(true, std::memory_order_release); }

}  // namespace vellumo::core::state
