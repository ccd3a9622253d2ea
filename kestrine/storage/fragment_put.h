// Putting one fragment (a leaf or a fragment list of at most 262144 payload
// bytes) into the local store and, when the repository has one, onto its
// remote: a durable copy the local store already knows is reused, a copy known
// under another partition is copied on the server instead of uploaded, a
// verified local copy spares the compression, and only the local write can
// fail the put (remote failures are counted and reported in the outcome).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "kestrine/base/fragment_write_counts.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/buffers.h"
#include "kestrine/storage/immutable_store.h"
#include "kestrine/storage/remote_connection.h"
#include "kestrine/storage/writes_in_flight.h"

namespace kestrine::storage {

using WriteCounts = std::shared_ptr<base::LiveFragmentWriteCounts>;

// What the local store knows of an address (its `resolve` answer): kind
// (match level: 0 nothing, 1 hash, 2 partition, 3 the fragment itself), the
// known copy's partition and context, whether it holds a payload and whether
// it is durable on the remote.
inline bool resolved_remote_durable(const ResolveResult& entry) { return entry.tag != 0; }
inline constexpr std::uint32_t MATCH_FULL = 3;

struct PutOutcome {
  bool local_payload = false;
  bool remote_durable = false;
  bool resolved_upload = false;
  friend bool operator==(const PutOutcome&, const PutOutcome&) = default;
};

// Flags a stored record keeps when the remote does not hold it: bits 0-9, 16,
// 17, 19, 20 and 21 (bit 18 cleared with the rest).
inline constexpr std::uint32_t LOCAL_ONLY_FLAG_MASK = 0x3B03FF;

struct PutArguments {
  // First, so that it goes last: its waiters wake after the payload and permit are released.
  std::optional<PendingWriteGuard> claim;
  ResolveResult resolved{};  // the caller's local lookup; all zero when none was made
  std::shared_ptr<ImmutableStore> store;
  io::SharedBytes payload;  // exactly size_payload bytes
  base::AddressContext partition;
  base::Address address;
  base::Fragment fragment;
  std::shared_ptr<RemoteConnection> remote;
  WriteCounts counts;
  vellumo::common::async::SemaphorePermit permit;
  bool keep_local_payload = false;
  std::optional<base::Hash> marker;  // upload with put_resolved under this value
};

// The put; releases the payload and permit, then the claim, when it ends.
boost::asio::awaitable<std::expected<PutOutcome, error_set::StorageError>> put_fragment(
    PutArguments arguments, const vellumo::common::Clock& clock = vellumo::common::system_clock());

// The local lookup callers run before a put; a failed `resolve` knows nothing.
boost::asio::awaitable<ResolveResult> lookup_local_fragment(std::shared_ptr<ImmutableStore> store,
                                                            base::AddressContext partition, base::Address address);

// Asks the server to copy `source` (known durable under `source_partition`) to
// `target_context`; true when it did. Never retried, never fails.
boost::asio::awaitable<bool> remote_copy_fragment(RemoteConnection& remote, base::AddressContext source_partition,
                                                  base::Address source, base::AddressContext target_context,
                                                  const WriteCounts& counts);

// Uploads the fragment (put, or put_resolved under `marker`), waiting out
// SlowDown with the default back-off; (uploaded, through put_resolved).
boost::asio::awaitable<std::pair<bool, bool>> remote_upload_fragment(
    RemoteConnection& remote, base::Address address, base::Fragment fragment, io::SharedBytes payload,
    std::optional<base::Hash> marker, const WriteCounts& counts,
    const vellumo::common::Clock& clock = vellumo::common::system_clock());

}  // namespace kestrine::storage
