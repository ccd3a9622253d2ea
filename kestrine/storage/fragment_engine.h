// Storing content larger than one fragment as a tree: the content is cut into
// chunks (content-defined, or fixed steps), every chunk is stored as a leaf in
// a task of its own, the leaves are named in content order by a fragment list,
// and a list longer than one fragment is cut into pieces of 6553 entries,
// stored the same way, level above level, until one list names the rest. The
// root's address names the content. `write_buffer` stores a buffer of any
// length: one leaf when it fits in one fragment, otherwise a tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/storage/fragment_store.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::storage {

struct WriteOptions {
  std::uint64_t fixed_size_chunk = 0;  // 0: content-defined; else this step, at most 262144
  std::uint8_t flag_bit17 = 0;         // copied into bit 17 of every record built
  std::uint8_t flag_bit16 = 0;         // copied into bit 16; also "keep the local payload"
  std::uint8_t remote_write = 0;       // the write may go to the repository's remote
  std::uint8_t dry_run = 0;            // compute the address only; store nothing
};

// What every fragment of one write is stored with.
struct StoreContext {
  std::shared_ptr<ImmutableStore> store;
  base::AddressContext partition;
  std::shared_ptr<RemoteConnection> remote;
  std::shared_ptr<WriteTracker> tracker;
  WriteCounts counts;
  const vellumo::common::Clock* clock = &vellumo::common::system_clock();
  // Shared by every copy of the context, so by every piece of the write it stores.
  DamageSeen damage_seen = new_damage_seen();
  // The pieces of the write taken as stored on their entry's word, read back at the write's end
  // once its note is set (`confirm_pieces_taken_as_stored`); shared the same way.
  std::shared_ptr<PiecesTakenAsStored> taken_as_stored = std::make_shared<PiecesTakenAsStored>();
};

// A value handed with the root fragment only (an upload through put_resolved),
// and whether that upload happened.
struct RootNotice {
  base::Hash value;
  std::atomic<bool> raised{false};
};

// The root's store result; `stored_local` and `stored_remote` hold for every
// fragment of the tree. A dry run gives the address with both false.
using FragmentTreeResult = StoredFragmentResult;

// The record flags of a leaf or a list under these options.
std::uint32_t fragment_option_flags(const WriteOptions& options);

// `write_buffer`, `fragment_buffer` and `fragment_file` answer for a content whose every piece
// reads back when they answer: a piece taken as stored that damage met while the write was in
// flight fails the write (TAKEN_COPY_DAMAGED_TEXT).
boost::asio::awaitable<std::expected<FragmentTreeResult, error_set::StorageError>> fragment_buffer(
    StoreContext store, WriteOptions options, io::SharedBytes content, base::AddressContext context,
    std::optional<SemaphorePermit> caller_permit = std::nullopt, std::shared_ptr<RootNotice> notice = nullptr);

boost::asio::awaitable<std::expected<FragmentTreeResult, error_set::StorageError>> write_buffer(
    StoreContext store, WriteOptions options, io::SharedBytes content, base::AddressContext context,
    std::optional<SemaphorePermit> caller_permit = std::nullopt, std::shared_ptr<RootNotice> notice = nullptr);

// The content of the first `length` bytes of an open file, cut by the span cutter
// while earlier chunks are stored; the same address as `fragment_buffer` gives
// for the same bytes. A dry run stores nothing.
boost::asio::awaitable<std::expected<FragmentTreeResult, error_set::StorageError>> fragment_file(
    StoreContext store, WriteOptions options, io::IoFile file, std::uint64_t length, base::AddressContext context);

}  // namespace kestrine::storage
