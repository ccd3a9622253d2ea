// The revision code's reads and writes of immutable payloads: a stored record
// of a fixed size, a whole payload read back into memory (with a bound on its
// size), a payload written to a file, and the writes of fixed-size records and
// of content. Each is a thin layer over the store handle: payloads are
// addressed by their BLAKE3 hash under a 16-byte context, inside the
// repository's partition.
//
// Payloads of one fragment (at most 0x40000 bytes) are put and read whole
// here. A payload that the store keeps as a fragment list, or content larger
// than one fragment, goes through the content writer and the defragmenting
// reader of the storage layer; until those are joined here such a payload is
// refused with an `Internal` error that says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/storage/immutable_store.h"

namespace kestrine::revision::immutable {

using storage::StoreError;
template <class T>
using ImmutableResult = std::expected<T, StoreError>;

// The store a repository's payloads live in, and the partition they live under.
struct StoreHandle {
  std::shared_ptr<storage::ImmutableStore> store;
  base::AddressContext partition;
};

// How a write is stored: `fixed_size_chunk` (0: content-defined) and the two
// fragment marks (bits 16 and 17 of every stored fragment's flags), whether the
// write goes on to the remote, and a dry run that stores nothing.
struct WriteOptions {
  std::uint32_t fixed_size_chunk = 0;
  std::uint8_t flag_bit17 = 0;
  std::uint8_t flag_bit16 = 0;
  std::uint8_t remote_write = 1;
  std::uint8_t dry_run = 0;
  friend bool operator==(const WriteOptions&, const WriteOptions&) = default;
};

// Flag bytes of a read (the fifth marks a metadata read).
struct ReadOptions {
  std::uint8_t flags[8] = {};
};

// The options every state payload is written with: fixed 0x40000-byte chunks
// and the low mark; the header also carries the high mark.
WriteOptions state_write_options(WriteOptions repository, bool header = false);

inline constexpr std::uint64_t ONE_FRAGMENT_LIMIT = base::FRAGMENT_SIZE_THRESHOLD;

// A fresh buffer of exactly `size` bytes holding the payload at `address`.
// AddressNotFound / PayloadNotFound / NotSupported as the store reports them;
// Internal "unexpected size: slice {} vs buffer {}" for a payload of another size.
boost::asio::awaitable<ImmutableResult<std::vector<std::uint8_t>>> read_immutable_block(const StoreHandle& handle,
                                                                                       base::Address address,
                                                                                       const ReadOptions& options,
                                                                                       std::size_t size);

// The whole payload at `address` in one buffer; the zero hash gives an empty
// buffer without a store access. Content above `max_size` fails with
// "fragment size_content {} exceeds caller-supplied max {}". Failures carry the
// context "reading immutable data".
boost::asio::awaitable<ImmutableResult<std::vector<std::uint8_t>>> read_immutable_defragmented(
    const StoreHandle& handle, base::Address address, const ReadOptions& options,
    std::optional<std::uint64_t> max_size);

// The stored content of `address` written into the file at `path`: written
// to a temporary name beside it, then renamed over it, so a link at `path` is
// replaced, never written through, and a failure leaves the old file.
boost::asio::awaitable<ImmutableResult<void>> read_immutable_to_file(const StoreHandle& handle,
                                                                    const ReadOptions& options,
                                                                    base::Address address,
                                                                    std::filesystem::path path);

// Stores a fixed-size record (at most one fragment) and returns its hash. A
// dry run computes the hash and stores nothing.
boost::asio::awaitable<ImmutableResult<base::Hash>> write_immutable_block(const StoreHandle& handle,
                                                                         std::span<const std::uint8_t> record,
                                                                         const WriteOptions& options);

// Stores content under the 16-byte `context` and returns its address; failures
// carry the context "writing immutable content".
boost::asio::awaitable<ImmutableResult<base::Address>> write_immutable_content(const StoreHandle& handle,
                                                                              const WriteOptions& options,
                                                                              std::span<const std::uint8_t> content,
                                                                              base::AddressContext context);

// The address a payload gets under `context` (its hash and the context).
base::Address payload_address(std::span<const std::uint8_t> content, base::AddressContext context = {});

}  // namespace kestrine::revision::immutable
