/*
 * Reads the content stored at an address, or a window of it, always starting from the root
 * fragment. The root's record gives the content size to which the window is clamped; a plain leaf
 * then answers from its own payload, while a list goes to the defragmenter with a destination
 * exactly as long as the window. The two coroutines share load_root and differ in who owns the
 * destination. The non-waiting variant handles plain leaves only and answers nothing in every case
 * that needs the coroutines, errors included.
 */
#include "kestrine/storage/fragment_content.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "kestrine/storage/compression.h"
#include "kestrine/storage/defragment.h"
#include "kestrine/storage/fragment_checks.h"
#include "kestrine/storage/fragment_list_rules.h"

namespace kestrine::storage {

namespace {

using error_set::StorageError;

// The default argument is evaluated where the function is called, so the error's trace names the
// line that found the problem.
StorageError content_error(std::string message, std::source_location site = std::source_location::current()) {
  return StorageError(error_set::traced_error_owned(std::move(message), site));
}

// A leaf's payload must hold every byte the window wants of it.
std::expected<void, StorageError> check_leaf_covers(std::uint64_t payload_size, std::uint64_t needed_end) {
  // The window was clamped to the record's size_content, which may differ from the payload's real
  // length. With size_content 1000 and a payload of 800 bytes, the window [700, 900) survives
  // clamping but needs byte 899, so it is refused here instead of being read past the end.
  if (payload_size < needed_end) {
    return std::unexpected(content_error(
        fmt::format("fragment payload of {} bytes is shorter than the window's end {}", payload_size, needed_end)));
  }
  return {};
}

DefragmentRequest root_request(const ReadOptions& options, const std::shared_ptr<ImmutableStore>& store,
                               base::AddressContext partition, const base::Address& address, ContentRange window,
                               std::span<std::uint8_t> out, const std::shared_ptr<RemoteConnection>& remote,
                               const vellumo::common::Clock& clock) {
  DefragmentRequest request;
  request.options = options;
  // Window offsets count decoded bytes, so decoding is forced whatever the caller's options say.
  request.options.decompress = true;
  request.store = store;
  request.partition = partition;
  request.address = address;
  request.start = window.start;
  request.end = window.end;
  // The request borrows the destination and, further down, the clock: both must outlive the
  // coroutine that works on it.
  request.destination = out;
  request.depth = 0;
  request.remote = remote;
  request.clock = &clock;
  return request;
}

// The root loaded and checked; the window clamped to its size.
struct LoadedRoot {
  LoadedFragment loaded;
  ContentRange window;
};

boost::asio::awaitable<std::expected<LoadedRoot, StorageError>> load_root(
    const ContentWindow& range, ReadOptions options, const std::shared_ptr<ImmutableStore>& store,
    base::AddressContext partition, const base::Address& address, const std::shared_ptr<RemoteConnection>& remote,
    const vellumo::common::Clock& clock) {
  options.decompress = true;
  auto read_fragment_awaitable = read_fragment(options, store, partition, address, remote, clock);
  auto loaded = co_await std::move(read_fragment_awaitable);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // The limit applies to the whole content, not to the window: with a maximum of 4000, a 10 byte
  // window of a 5000 byte content is still refused.
  if (options.max_content_size && loaded->fragment.size_content > *options.max_content_size) {
    co_return std::unexpected(error_set::storage_error_oversized(
        fmt::format("fragment size_content {} exceeds caller-supplied max {}", loaded->fragment.size_content,
                    *options.max_content_size)));
  }
  auto [start, end] = clamp_window(range, loaded->fragment.size_content);
  co_return LoadedRoot{std::move(*loaded), ContentRange{start, end}};
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> clamp_window(const ContentWindow& range, std::uint64_t size) {
  if (!range) return {0, size};
  // For a size of 10, [5, 20) becomes [5, 10), [15, 20) becomes [10, 10) and the reversed [8, 3)
  // becomes [8, 8). The end never falls below the start, so callers can subtract the two without
  // wrapping around.
  const std::uint64_t start = std::min(range->first, size);
  const std::uint64_t end = std::max(start, std::min(range->second, size));
  return {start, end};
}

std::optional<LoadedFragment> read_fragment_content_now(const ContentWindow& range, const ReadOptions& options,
                                                        ImmutableStore* store, base::AddressContext partition,
                                                        const base::Address& address) {
  ReadOptions decoding = options;
  decoding.decompress = true;
  auto loaded = read_fragment_now(decoding, store, partition, address);
  if (!loaded) return std::nullopt;
  // No error is given here: the caller's fallback to read_fragment_content meets the same limit
  // and reports it as Oversized.
  if (options.max_content_size && loaded->fragment.size_content > *options.max_content_size) return std::nullopt;
  const auto [start, end] = clamp_window(range, loaded->fragment.size_content);
  LoadedFragment out{io::SharedBytes{}, loaded->fragment};
  // An empty window needs no payload, so it is answered before the list test, even for a list.
  if (start == end) return out;
  if ((loaded->fragment.flags & FRAGMENT_FLAG_FRAGMENTED) != 0 || loaded->payload.size() < end) return std::nullopt;
  // When the window is the whole payload its handle is moved and nothing is copied; a part is
  // copied into a buffer of its own length.
  if (start == 0 && end == loaded->payload.size()) {
    out.payload = std::move(loaded->payload);
  } else {
    out.payload = io::SharedBytes::copy_of(loaded->payload.span().subspan(start, end - start));
  }
  return out;
}

boost::asio::awaitable<std::expected<LoadedFragment, StorageError>> read_fragment_content(
    ContentWindow range, ReadOptions options, std::shared_ptr<ImmutableStore> store, base::AddressContext partition,
    base::Address address, std::shared_ptr<RemoteConnection> remote, const vellumo::common::Clock& clock) {
  auto load_root_awaitable = load_root(range, options, store, partition, address, remote, clock);
  auto root = co_await std::move(load_root_awaitable);
  if (!root) co_return std::unexpected(std::move(root.error()));
  const ContentRange window = root->window;
  // The record is the root's, unchanged: its size_content stays that of the whole content even
  // when the payload returned is a small window.
  LoadedFragment out{io::SharedBytes{}, root->loaded.fragment};
  if (window.start == window.end) co_return out;
  if ((root->loaded.fragment.flags & 1) == 0) {
    auto covered = check_leaf_covers(root->loaded.payload.size(), window.end);
    if (!covered) co_return std::unexpected(std::move(covered.error()));
    if (window.start == 0 && window.end == root->loaded.payload.size()) {
      out.payload = std::move(root->loaded.payload);
    } else {
      out.payload = io::SharedBytes::copy_of(root->loaded.payload.span().subspan(window.start, window.end - window.start));
    }
    co_return out;
  }
  // The window's size comes from stored records: one that cannot be held in
  // memory is refused before the allocation, which would end the process.
  if (auto fits = check_in_memory_size(window.end - window.start); !fits) co_return std::unexpected(std::move(fits.error()));
  io::GrowableBuffer buffer(window.end - window.start);
  auto root2 = root_request(options, store, partition, address, window, std::span<std::uint8_t>(buffer.data(), buffer.size()),
                   remote, clock);
  // The root's list is already loaded and is handed over along with its record, so the
  // defragmenter starts from it. The request points into the buffer, which therefore may be moved
  // into the result only after this call has finished.
  auto defragment_list_into_awaitable = defragment_list_into(
                     std::move(root2),
                     root->loaded.fragment, std::move(root->loaded.payload));
  auto filled = co_await std::move(defragment_list_into_awaitable);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  out.payload = io::SharedBytes(std::move(buffer));
  co_return out;
}

boost::asio::awaitable<std::expected<void, StorageError>> read_fragment_content_into(
    ContentWindow range, ReadOptions options, std::shared_ptr<ImmutableStore> store, base::AddressContext partition,
    base::Address address, std::span<std::uint8_t> destination, std::shared_ptr<RemoteConnection> remote,
    const vellumo::common::Clock& clock) {
  auto load_root_awaitable = load_root(range, options, store, partition, address, remote, clock);
  auto root = co_await std::move(load_root_awaitable);
  if (!root) co_return std::unexpected(std::move(root.error()));
  const ContentRange window = root->window;
  // The destination must match the clamped window, not the one asked for: [0, 100) of a 60 byte
  // content takes 60 bytes. An empty window likewise demands an empty destination. The test comes
  // before any byte is written.
  if (destination.size() != window.end - window.start) {
    co_return std::unexpected(content_error(fmt::format("destination of {} bytes for a window of {} bytes",
                                                        destination.size(), window.end - window.start)));
  }
  if (window.start == window.end) co_return std::expected<void, StorageError>{};
  if ((root->loaded.fragment.flags & 1) == 0) {
    auto covered = check_leaf_covers(root->loaded.payload.size(), window.end);
    if (!covered) co_return std::unexpected(std::move(covered.error()));
    std::memcpy(destination.data(), root->loaded.payload.data() + window.start, destination.size());
    co_return std::expected<void, StorageError>{};
  }
  // No memory check is needed on this path, since the caller has already provided the room for the
  // window.
  auto root2 = root_request(options, store, partition, address, window, destination, remote, clock);
  auto defragment_list_into_awaitable = defragment_list_into(
                         std::move(root2), root->loaded.fragment,
                         std::move(root->loaded.payload));
  co_return co_await std::move(defragment_list_into_awaitable);
}

}  // namespace kestrine::storage
