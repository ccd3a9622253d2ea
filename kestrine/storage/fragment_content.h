// The content stored at an address, or a window of it, read into memory or
// into a caller's slice: a leaf's decoded bytes, or a fragment tree filled in
// by the defragmenter. A plain leaf shorter than the window's end is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kestrine/storage/fragment_load.h"

namespace kestrine::storage {

using ContentWindow = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// The window [start, end) clamped to a content of `size` bytes (a window
// starting past the end, or ending before it starts, is empty).
std::pair<std::uint64_t, std::uint64_t> clamp_window(const ContentWindow& range, std::uint64_t size);

// `read_fragment_content`'s answer for a content that is not a list, when
// `read_fragment_now` gives its root; none otherwise (the caller then goes
// through `read_fragment_content`).
std::optional<LoadedFragment> read_fragment_content_now(const ContentWindow& range, const ReadOptions& options,
                                                        ImmutableStore* store, base::AddressContext partition,
                                                        const base::Address& address);

// The window of the content as bytes, with the root's record as loaded.
boost::asio::awaitable<std::expected<LoadedFragment, error_set::StorageError>> read_fragment_content(
    ContentWindow range, ReadOptions options, std::shared_ptr<ImmutableStore> store, base::AddressContext partition,
    base::Address address, std::shared_ptr<RemoteConnection> remote,
    const vellumo::common::Clock& clock = vellumo::common::system_clock());

// The same into `destination`, whose length must equal the window's.
boost::asio::awaitable<std::expected<void, error_set::StorageError>> read_fragment_content_into(
    ContentWindow range, ReadOptions options, std::shared_ptr<ImmutableStore> store, base::AddressContext partition,
    base::Address address, std::span<std::uint8_t> destination, std::shared_ptr<RemoteConnection> remote,
    const vellumo::common::Clock& clock = vellumo::common::system_clock());

}  // namespace kestrine::storage
