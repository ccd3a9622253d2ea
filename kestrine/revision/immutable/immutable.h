// The revision code's reads and writes of immutable payloads: a stored record
// of a fixed size, a whole payload read back into memory (with a bound on its
// size), a window of a payload read into a caller's buffer, a payload written
// to a file, and the writes of fixed-size records and of content. Each is a
// thin layer over the storage engine: content of any size is stored by
// `storage::write_buffer` (one leaf when it fits one fragment, else a
// fragment tree) and read back through the defragmenting readers. Payloads
// are addressed by their BLAKE3 hash under a 16-byte context, inside the
// repository's partition; the repository's remote (when one is in use) is
// written to when the options allow it and read from when the local store
// lacks a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/buffers.h"
#include "kestrine/storage/file_hashes.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/fragment_content.h"
#include "kestrine/storage/fragment_engine.h"
#include "kestrine/storage/immutable_store.h"

namespace kestrine::storage {
class RemoteConnection;
}  // namespace kestrine::storage

namespace kestrine::revision::immutable {

using StoreError = error_set::StorageError;
template <class T>
using ImmutableResult = std::expected<T, StoreError>;

// The same error with `context` as its newest trace message (the kind stays).
StoreError with_context(StoreError error, std::string_view context,
                        std::source_location site = std::source_location::current());

inline constexpr std::string_view WRITING_IMMUTABLE_CONTEXT = "writing immutable content";
inline constexpr std::string_view READING_IMMUTABLE_CONTEXT = "reading immutable data";
inline constexpr std::string_view COMPARING_CONTENT_CONTEXT = "comparing file against stored content";

// The options of every write and read are the storage engine's own: a write's
// `fixed_size_chunk` (0: content-defined), its two fragment marks (bits 16 and
// 17 of every stored fragment's flags), `remote_write` and `dry_run`; a read's
// size bound and flags.
using WriteOptions = storage::WriteOptions;
using ReadOptions = storage::ReadOptions;

// Where a repository's payloads live: the store, the partition they live
// under, the remote connection (none when no remote is in use), and for
// writes an optional tracker and counters. With a tracker the puts of a write
// run in the background: await `tracker->await_all()` before relying on them.
struct StoreHandle {
  std::shared_ptr<storage::ImmutableStore> store;
  base::AddressContext partition;
  std::shared_ptr<storage::RemoteConnection> remote;
  std::shared_ptr<storage::WriteTracker> tracker;
  storage::WriteCounts counts;
  // Whether a write through this handle met damage on the store's record, shared by every copy of
  // the handle: once one content of an operation (a commit's files, its state) found some, every
  // later content of it checks its stored pieces too, though the mending of the noted piece emptied
  // the record meanwhile.
  storage::DamageSeen damage_seen = storage::new_damage_seen();
  // Set by an operation that answers for every content it writes through the handle (a commit):
  // the pieces each of them took as stored on their entry's word, shared the same way, since
  // damage met while a later content is in flight may lie on an earlier one's; read back by
  // `confirm_taken_as_stored` before the operation answers. None: each content's write keeps its
  // own, dropped when it answers (a handle kept for many writes holds nothing for them).
  std::shared_ptr<storage::PiecesTakenAsStored> taken_as_stored = nullptr;
};

// The end of an operation of several contents through `handle` (a commit's files): once its note is
// set (damage met or mended while the operation was in flight), every piece any of its contents
// took as stored is read back, and one that does not read back fails it with
// storage::TAKEN_COPY_DAMAGED_TEXT; with the note unset nothing is read.
boost::asio::awaitable<ImmutableResult<void>> confirm_taken_as_stored(const StoreHandle& handle);

// `handle` writing for `operation`: its note of damage met and its list of pieces taken as stored
// are the operation's, so that the operation's end check covers what is written through it (a
// commit's state and metadata, written through the state's own handle). The rest stays `handle`'s.
StoreHandle writing_for(StoreHandle handle, const StoreHandle& operation);

// The options every state payload is written with: fixed 0x40000-byte chunks
// and the low mark; the header also carries the high mark.
WriteOptions state_write_options(WriteOptions repository, bool header = false);

// A write tracker that reports every stored fragment as a `fragmentWrite`
// event (its record and whether it was already stored) on the event relay of
// the execution context it was made in; without one nothing is reported.
std::shared_ptr<storage::WriteTracker> new_write_tracker();

// A fresh buffer of exactly `size` bytes holding the content at `address`.
// AddressNotFound / PayloadNotFound / NotSupported as the store reports them;
// Internal "unexpected size: slice {} vs buffer {}" for content of another size.
boost::asio::awaitable<ImmutableResult<std::vector<std::uint8_t>>> read_immutable_block(const StoreHandle& handle,
                                                                                       base::Address address,
                                                                                       const ReadOptions& options,
                                                                                       std::size_t size);

// `read_immutable_block` and `read_immutable_defragmented` for a content the
// local store gives on the calling thread without waiting (a leaf held in a
// ready group, its bytes cached); none otherwise, and for every failure, when
// the caller goes through the awaitable read, which answers and reports as
// always.
std::optional<std::vector<std::uint8_t>> read_immutable_block_now(const StoreHandle& handle, base::Address address,
                                                                 const ReadOptions& options, std::size_t size);
std::optional<std::vector<std::uint8_t>> read_immutable_defragmented_now(const StoreHandle& handle,
                                                                         base::Address address,
                                                                         const ReadOptions& options,
                                                                         std::optional<std::uint64_t> max_size);

// The whole content at `address` in one buffer; the zero hash gives an empty
// buffer without a store access. Content above `max_size` fails with
// "fragment size_content {} exceeds caller-supplied max {}". Failures carry the
// context "reading immutable data".
boost::asio::awaitable<ImmutableResult<std::vector<std::uint8_t>>> read_immutable_defragmented(
    const StoreHandle& handle, base::Address address, const ReadOptions& options,
    std::optional<std::uint64_t> max_size);
// The same content as the storage engine handed it over, without copying it
// into a buffer of its own: for a reader that decodes the bytes into a
// structure of its own right away (the state's node and file metadata blocks).
boost::asio::awaitable<ImmutableResult<io::SharedBytes>> read_immutable_defragmented_shared(
    const StoreHandle& handle, base::Address address, const ReadOptions& options,
    std::optional<std::uint64_t> max_size);

// The window [start, end) of the content at `address`, clamped to the
// content (start = min(start, size), end = max(start, min(end, size))); no
// window is the whole content. The zero hash gives an empty buffer without a
// store access. Failures carry the context "reading immutable data".
boost::asio::awaitable<ImmutableResult<std::vector<std::uint8_t>>> read_immutable(const StoreHandle& handle,
                                                                                 storage::ContentWindow range,
                                                                                 const ReadOptions& options,
                                                                                 base::Address address);

// A fixed-size record of `size` bytes: the zero hash gives `size` zero bytes
// without a store access; content of another size fails as
// `read_immutable_block` does.
boost::asio::awaitable<ImmutableResult<std::vector<std::uint8_t>>> read_immutable_record(const StoreHandle& handle,
                                                                                        const ReadOptions& options,
                                                                                        base::Address address,
                                                                                        std::size_t size);

// Whether the local store holds the content at `address`; a store that
// cannot answer counts as not holding it.
boost::asio::awaitable<bool> immutable_exists_locally(const StoreHandle& handle, base::Address address);

// Fills `destination` (exactly the window's length) with the window of the
// content at `address`; failures carry the context "reading immutable data".
boost::asio::awaitable<ImmutableResult<void>> read_immutable_into(const StoreHandle& handle,
                                                                 storage::ContentWindow range,
                                                                 const ReadOptions& options,
                                                                 std::span<std::uint8_t> destination,
                                                                 base::Address address);

// The working file at `path` against the content stored at `address` in the
// handle's store (storage's comparison, the handle's remote as its fallback);
// a failure gets "comparing file against stored content".
boost::asio::awaitable<ImmutableResult<storage::StoredContentComparison>> compare_immutable_content(
    StoreHandle handle, bool check_size, std::uint64_t stored_size, std::filesystem::path path,
    storage::FileHashes& hashes, base::Address address);

// The stored content of `address` when it is one leaf fragment, whole, for a
// caller that writes it to a file itself; empty for content stored as a list
// (read_immutable_to_file streams that).
boost::asio::awaitable<ImmutableResult<std::optional<io::SharedBytes>>> read_immutable_leaf(const StoreHandle& handle,
                                                                                          const ReadOptions& options,
                                                                                          base::Address address);

// The contents of `addresses` that the handle's local store holds as single
// leaves, read together (storage::read_local_leaves): one answer per address,
// none where the caller is to read it with read_immutable_leaf.
boost::asio::awaitable<std::vector<std::optional<io::SharedBytes>>> read_local_immutable_leaves(
    const StoreHandle& handle, std::vector<base::Address> addresses);

// The stored content of `address` written into the file at `path`: written
// to a temporary name beside it, then renamed over it, so a link at `path` is
// replaced, never written through, and a failure leaves the old file. The
// handle and options are the task's own copies: a caller may build the task
// from temporaries and await it later.
boost::asio::awaitable<ImmutableResult<void>> read_immutable_to_file(StoreHandle handle, ReadOptions options,
                                                                    base::Address address,
                                                                    std::filesystem::path path);

// Stores a fixed-size record and returns its hash. A dry run computes the
// hash and stores nothing.
boost::asio::awaitable<ImmutableResult<base::Hash>> write_immutable_block(const StoreHandle& handle,
                                                                         std::span<const std::uint8_t> record,
                                                                         const WriteOptions& options);

// Stores content of any length under the 16-byte `context` and returns the
// address of its leaf or tree root. The handle's remote is used only when
// `options.remote_write` is set. Empty content cannot be stored. Failures
// carry the context "writing immutable content".
boost::asio::awaitable<ImmutableResult<base::Address>> write_immutable_content(const StoreHandle& handle,
                                                                              const WriteOptions& options,
                                                                              io::SharedBytes content,
                                                                              base::AddressContext context);

// The address a payload of at most one fragment gets under `context` (its
// hash and the context).
base::Address payload_address(std::span<const std::uint8_t> content, base::AddressContext context = {});

}  // namespace kestrine::revision::immutable
