// Filling a caller's buffer with a range of a stored fragment tree: the
// children of a list that the range touches are read in parallel tasks, each
// into its own slice of the destination (cut off the destination's tail, so
// nothing is shared and nothing is copied twice); a child list is served the
// same way, at most 16 list levels below the root. A child whose range starts
// at its first byte is first offered to `read_into_caller_buffer`, which lets
// the local store write a plain payload straight into the slice.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "kestrine/storage/fragment_load.h"

namespace kestrine::storage {

inline constexpr std::uint64_t MAX_DEFRAGMENT_DEPTH = 16;

struct DefragmentRequest {
  ReadOptions options;
  std::shared_ptr<ImmutableStore> store;
  base::AddressContext partition;
  base::Address address;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::span<std::uint8_t> destination;
  std::uint64_t depth = 0;
  std::shared_ptr<RemoteConnection> remote;
  const vellumo::common::Clock* clock = &vellumo::common::system_clock();
};

// Bytes [start, end) of a loaded list's content (clamped to the destination).
boost::asio::awaitable<std::expected<void, error_set::StorageError>> defragment_list_into(
    DefragmentRequest request, base::Fragment fragment, io::SharedBytes payload);

// Bytes [start, end) of one fragment's content.
boost::asio::awaitable<std::expected<void, error_set::StorageError>> defragment_fragment_into(
    DefragmentRequest request);

struct CallerBufferRead {
  bool complete = false;
  base::Fragment fragment;
  std::uint64_t bytes_written = 0;
};

// The whole content of one fragment straight into the start of `destination`
// when that can be done; "not complete" (no error) when the ordinary read
// should be taken instead. A destination too small is Oversized.
boost::asio::awaitable<std::expected<CallerBufferRead, error_set::StorageError>> read_into_caller_buffer(
    ReadOptions options, std::shared_ptr<ImmutableStore> store, std::span<std::uint8_t> destination,
    base::AddressContext partition, base::Address address, std::uint64_t depth,
    std::shared_ptr<RemoteConnection> remote, bool no_fetch,
    const vellumo::common::Clock& clock = vellumo::common::system_clock());

}  // namespace kestrine::storage
