// The repository write token: within one process, the writers of one
// repository path run one at a time. The token is an asynchronous lock of one
// permit, registered per repository path for the life of the process; paths
// are compared component by component (a doubled or trailing separator and a
// "." component do not matter; letter case and relative against absolute do).
// It does not coordinate separate processes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "kestrine/error-set/sets.h"

namespace kestrine::revision::repository {

using WriteToken = std::shared_ptr<vellumo::common::async::Semaphore>;

// The path's token, created and registered on first use.
WriteToken acquire_write_token(const std::filesystem::path& repository_path);

// Holding the lock: the guard keeps the token alive; dropping the last handle
// to it lets the next writer in.
struct WriteTokenGuard {
  WriteToken token;
  vellumo::common::async::SemaphorePermit permit;
};
using WriteTokenHold = std::shared_ptr<WriteTokenGuard>;

// A wait for the token this long (on the given clock) is reported once.
inline constexpr std::chrono::seconds WRITE_TOKEN_WAIT_REPORT_AFTER{5};

// Waits for the token's lock without a time limit; after 5 seconds on `clock`
// one warning says that the wait goes on. A waiter whose task is cancelled
// (its call ended) or dropped takes nothing.
boost::asio::awaitable<std::expected<WriteTokenHold, error_set::LibraryErrorKind>> lock_write_token(
    WriteToken token, const vellumo::common::Clock& clock = vellumo::common::system_clock());

}  // namespace kestrine::revision::repository
