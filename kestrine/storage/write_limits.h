// The process-wide limits on work in flight: files handled at once, compress
// tasks at once, and a byte budget for buffers (1 GiB in 1 KiB permits). Each
// limit is made on first use from the settings present then, and never
// changes or closes afterwards; a request waits, it is never refused.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "common/async/semaphore.h"
#include "kestrine/error-set/error_set.h"

namespace kestrine::storage {

inline constexpr std::string_view CONCURRENCY_LOG_TARGET = "kestrine_storage::concurrency";
inline constexpr std::uint64_t DEFAULT_FILE_PARALLEL_LIMIT = 10000;
inline constexpr std::uint64_t MEMORY_BUDGET_PERMITS = 0x100000;  // each permit stands for 1 KiB
inline constexpr std::uint64_t MINIMUM_SIZE_PERMITS = 4;
// Compressions running at once when the process sets no compress task limit of its own. Each
// holds a zstd context of up to 1.3 MiB (ZSTD_TABLE_LOG_LIMIT), so the memory a large file's write
// takes grows with their number: eight keep it near 10 MiB. A process that wants more at once
// sets its own limit.
inline constexpr std::uint64_t DEFAULT_COMPRESS_TASK_LIMIT = 8;
inline constexpr std::string_view FILE_LIMIT_PERMIT_TEXT = "Failed to acquire file limit permit";

using vellumo::common::async::Semaphore;
using vellumo::common::async::SemaphorePermit;

// Permits of the byte budget that a buffer of `size` bytes takes:
// ceil(size / 1024), at least 4, at most the whole budget.
std::uint64_t size_permit_count(std::uint64_t size);

Semaphore file_parallel_limit();
// The compress task setting at first use, DEFAULT_COMPRESS_TASK_LIMIT when it was 0; always set.
std::optional<Semaphore> compress_task_limit();
Semaphore memory_limit_semaphore();

// A permit moves freely between tasks and gives its permits back when dropped.
boost::asio::awaitable<std::expected<SemaphorePermit, error_set::LoneInternal>> acquire_file_limit_permit();
boost::asio::awaitable<std::expected<SemaphorePermit, vellumo::common::async::AsyncError>> acquire_size_permits(
    std::uint64_t size);

}  // namespace kestrine::storage
