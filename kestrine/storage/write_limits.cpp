/*
 * Hands out shared semaphores and turns requests into permits. Each getter builds its semaphore
 * once in a function-local static and returns it by value; the two acquire coroutines fetch one,
 * suspend until permits are free and pass the permit to the caller, who holds its share until the
 * permit goes.
 */
#include "kestrine/storage/write_limits.h"

#include <algorithm>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"

namespace kestrine::storage {

// 10000 bytes are 9 full KiB and a remainder, so 10 permits; 1025 bytes need 2 and are raised to
// 4. Dividing before rounding up cannot overflow for a huge size. The upper clamp matters because
// a request above the whole budget could never be met.
std::uint64_t size_permit_count(std::uint64_t size) {
  std::uint64_t permits = size / 1024 + (size % 1024 != 0 ? 1 : 0);
  return std::clamp<std::uint64_t>(permits, MINIMUM_SIZE_PERMITS, MEMORY_BUDGET_PERMITS);
}

// The limits are never destroyed: the library's runtime, whose workers take their permits,
// runs on through the exit.
Semaphore file_parallel_limit() {
  // The static's initializer runs once even under concurrent first calls, so the setting is read
  // and logged a single time.
  static const Semaphore& limit = *new Semaphore([] {
    std::uint64_t count = api::process_file_count_limit();
    if (count == 0) count = DEFAULT_FILE_PARALLEL_LIMIT;
    base::kestrine_log(base::LogLevel::Info, CONCURRENCY_LOG_TARGET, "File parallel count limit set to {}", count);
    return Semaphore(count);
  }());
  return limit;
}

std::optional<Semaphore> compress_task_limit() {
  static const std::optional<Semaphore>& limit = *new std::optional<Semaphore>([]() -> std::optional<Semaphore> {
    std::uint64_t count = api::process_compress_task_limit();
    if (count == 0) count = DEFAULT_COMPRESS_TASK_LIMIT;
    base::kestrine_log(base::LogLevel::Info, CONCURRENCY_LOG_TARGET, "Compress task limit set to {}", count);
    return Semaphore(count);
  }());
  return limit;
}

Semaphore memory_limit_semaphore() {
  static const Semaphore& budget = *new Semaphore(MEMORY_BUDGET_PERMITS);
  return budget;
}

boost::asio::awaitable<std::expected<SemaphorePermit, error_set::LoneInternal>> acquire_file_limit_permit() {
  Semaphore limit = file_parallel_limit();
  auto permit = co_await limit.acquire(1);
  if (!permit) {
    co_return std::unexpected(error_set::traced_error_with_context(
        error_set::make_string_error(std::string(vellumo::common::async::to_text(permit.error()))),
        FILE_LIMIT_PERMIT_TEXT));
  }
  // The permit is moved into a result with a different error type.
  co_return std::move(*permit);
}

boost::asio::awaitable<std::expected<SemaphorePermit, vellumo::common::async::AsyncError>> acquire_size_permits(
    std::uint64_t size) {
  Semaphore budget = memory_limit_semaphore();
  co_return co_await budget.acquire(size_permit_count(size));
}

}  // namespace kestrine::storage
