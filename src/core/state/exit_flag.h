// The application-exiting flag: false at start, set once and for good when the framework
// delivers the Exit run event. Read without a lock from any thread.
#pragma once

namespace vellumo::core::state {

bool application_exiting() noexcept;
void mark_application_exiting() noexcept;

}  // namespace vellumo::core::state
