/*
 * Coroutine bodies that await an injected loader; the leaf task then checks the first record step
 * by step and answers with a StorageError at the first check that fails, otherwise with a slice of
 * the payload.
 */
#include "kestrine/storage/load_tasks.h"

#include <fmt/format.h>


namespace kestrine::storage {

namespace {

constexpr std::uint32_t FRAGMENT_LIST_FLAG = 0x1;

// The default argument is evaluated at the call, so the error carries the place of the failed
// check, not of this helper.
error_set::StorageError leaf_error(std::string message, std::source_location site = std::source_location::current()) {
  return error_set::StorageError(error_set::traced_error_owned(std::move(message), site));
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<LoadedFragment>, error_set::StorageError>> fragment_list_load_task(
    LoadFragmentsCall load) {
  // `load` is held by value in this frame, so its captures outlive the suspended call.
  co_return co_await load();
}

boost::asio::awaitable<std::expected<ContentSlice, error_set::StorageError>> leaf_load_task(
    LoadFragmentsCall load, std::uint64_t promised_size, std::uint64_t start, std::uint64_t end,
    vellumo::common::async::SemaphorePermit permit) {
  auto loaded = co_await load();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // Must precede `front()`, which is undefined on an empty vector.
  if (loaded->empty()) co_return std::unexpected(leaf_error("leaf fragment load returned no fragment"));
  LoadedFragment& leaf = loaded->front();
  if (leaf.fragment.flags & FRAGMENT_LIST_FLAG) {
    co_return std::unexpected(leaf_error("expected leaf fragment but peer returned an intermediate fragment list"));
  }
  // Compares the record's stated size only; the bytes really present are measured by the range
  // check below.
  if (leaf.fragment.size_content != promised_size) {
    co_return std::unexpected(leaf_error(
        fmt::format("leaf fragment content size {} does not match expected {}", leaf.fragment.size_content, promised_size)));
  }
  // The defragmenter's range lies inside the promised size; bytes that are
  // not there are refused rather than read past.
  if (start > end || end > leaf.payload.size()) {
    co_return std::unexpected(leaf_error(fmt::format("leaf fragment range {}..{} is outside its {} content bytes", start,
                                                     end, leaf.payload.size())));
  }
  (void)permit;  // given back with the task's frame
  // For 40..100 of 100 bytes: offset 40, length 60. With start ≤ end checked, the unsigned
  // subtraction cannot wrap.
  co_return ContentSlice{std::move(leaf.payload), static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
}

}  // namespace kestrine::storage
