// The outcomes of the toolkit's waits that are not a value. Cancellation of the waiting
// coroutine itself is not one of them: it unwinds as Asio's operation_aborted system_error, so a
// cancelled operation stops wherever it waits.
#pragma once

#include <string_view>

namespace vellumo::common::async {

enum class AsyncError {
  timed_out,  // the wait's time limit passed
  closed,     // the other side is gone or the primitive was closed
  cancelled,  // the cancel scope the operation ran in was cancelled
};

/// "timed out", "closed", "cancelled".
constexpr std::string_view to_text(AsyncError error) noexcept {
  switch (error) {
    case AsyncError::timed_out: return "timed out";
    case AsyncError::closed: return "closed";
    case AsyncError::cancelled: return "cancelled";
  }
  return "closed";
}

}  // namespace vellumo::common::async
