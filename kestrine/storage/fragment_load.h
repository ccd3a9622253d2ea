// Loading one stored fragment: the local immutable store first, then the
// repository's remote through its session, each copy decoded (decompressed
// and/or checked against its address) before it is handed out. A local copy
// that fails its check is replaced by a verified remote copy; a remote copy
// that fails it makes the server heal the fragment once. A fetched copy that
// is written back to the local store is always checked first.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/file_info.h"
#include "kestrine/io/driver/io_error.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/storage/compression_load.h"
#include "kestrine/storage/immutable_store.h"
#include "kestrine/storage/remote_connection.h"

namespace kestrine::storage {

inline constexpr std::string_view READ_LOG_TARGET = "kestrine_storage::read";
// Connection resets one remote fetch may make before it gives up. Only a
// lost connection (the transport's NotConnected) is reset and asked again: a
// request the server took and never answered ends at the transport's reply
// deadline (STORAGE_REPLY_DEADLINE, 120 s, or the unary call deadline) and
// ends the fetch with it, so that one remote read of a silent server lasts
// one deadline, never one per reconnect.
inline constexpr std::uint32_t MAX_FETCH_RECONNECTS = 5;

struct ReadOptions {
  std::optional<std::uint64_t> max_content_size;  // applied by the callers
  bool decompress = true;
  bool verify = true;
  bool local = true;
  bool remote = true;
  bool cache_fetched = false;  // write every fetched fragment to the local store
  bool flush_file = false;     // a read into a file flushes the file to disk; not read by the load
  bool direct_write = false;   // a read into a file writes the destination itself; not read by the load
  // Told of the file a read into a file is about to rename over its
  // destination, with that file's metadata (its identity included), from a
  // job of the I/O pool; its failure stops the rename. Not read by the load.
  std::shared_ptr<const std::function<std::expected<void, io::IoError>(const io::FileInfo&)>> before_place;
  // Told, with the same metadata, when the file told to `before_place` then
  // does not reach its destination (its rename failed), before its temporary
  // is removed; its failure keeps the temporary where it stands. Not read by
  // the load.
  std::shared_ptr<const std::function<std::expected<void, io::IoError>(const io::FileInfo&)>> placing_withdrawn;
  // Told, with the same metadata, once the file told to `before_place` is at
  // its destination: right after its rename, or where the read flushes the
  // file (`flush_file`) once the rename is flushed with its folder. Its
  // failure changes nothing of the write. Not read by the load.
  std::shared_ptr<const std::function<void(const io::FileInfo&)>> placing_confirmed;
  // Told of, and asked about, the temporary a read into a file makes
  // (io::psync::make_temporary_file): noted as it is made, before any byte
  // goes in. None: nothing is noted. Not read by the load.
  std::shared_ptr<const io::psync::TemporaryNotes> temporary_notes;
  // Where a read into a file makes its temporary when something stands at
  // the temporary name (io::psync::TemporaryPlace): refused there, or a free
  // name beside it, for a writer that keeps no record of its temporaries.
  // Not read by the load.
  io::psync::TemporaryPlace temporary_place = io::psync::TemporaryPlace::Given;
  // A read into a file gives the file these execute bits once its content is
  // written, before it is flushed and renamed over its destination (none: the
  // bits a new file is made with). Not read by the load.
  std::optional<bool> executable;
  bool read_flag_7 = false;    // not read by the load
  bool alternate_fetch = false;
  // One of a few reads spread over the whole store (a state's blocks): the local store is asked
  // through `get_sparse`.
  bool sparse = false;
};

// Bit 18: the remote holds the fragment durably.
inline constexpr std::uint32_t FRAGMENT_FLAG_REMOTE_DURABLE = 0x40000;
// Bit 16: a fetched fragment with this bit is kept in the local store.
inline constexpr std::uint32_t FRAGMENT_FLAG_KEEP_FETCHED = 0x10000;
// Bit 20: reported for a fragment whose payload the local store holds.
inline constexpr std::uint32_t FRAGMENT_FLAG_LOCAL_PAYLOAD = 0x100000;

// A `get` match as a record and its payload; Internal "store reported a match
// but served no payload" when it carries no bytes for a non-empty record.
std::expected<LoadedFragment, StoreError> expect_matched_payload(StoredFragment match);

// The store's `resolve` for one address.
boost::asio::awaitable<StoreResult<ResolveResult>> resolve_fragment(std::shared_ptr<ImmutableStore> store,
                                                                    base::AddressContext partition,
                                                                    base::Address address);

// One fragment (see the file comment). The all-zero hash is the empty content.
// A write of the same (partition, address) in flight in this process is waited
// for first. `clock` times the back-off waits.
boost::asio::awaitable<std::expected<LoadedFragment, error_set::StorageError>> read_fragment(
    ReadOptions options, std::shared_ptr<ImmutableStore> store, base::AddressContext partition,
    base::Address address, std::shared_ptr<RemoteConnection> remote,
    const vellumo::common::Clock& clock = vellumo::common::system_clock());

// `read_fragment`'s answer when the local store gives a sound copy on the
// calling thread (ImmutableStore::get_now) and no write of it is in flight;
// none otherwise, and for every failure: the caller then goes through
// `read_fragment`, which answers, retries and reports as always.
std::optional<LoadedFragment> read_fragment_now(const ReadOptions& options, ImmutableStore* store,
                                                base::AddressContext partition, const base::Address& address);

// The local store's copy of one fragment as it is stored (compressed or not,
// not yet checked), once a write of it in flight in this process has ended;
// none when the store holds no copy it can serve at once. For a caller that
// decodes the copy itself (decode_loaded_fragment), on the thread that uses
// the content; when that decoding fails, read_fragment is the way on (it
// reports or mends a copy that fails its check).
boost::asio::awaitable<std::optional<LoadedFragment>> read_local_encoded(std::shared_ptr<ImmutableStore> store,
                                                                         base::AddressContext partition,
                                                                         base::Address address);

}  // namespace kestrine::storage
