/*
 * Takes one fragment with what the local store knows of it, and does as little work as it can to
 * get it onto the remote and recorded locally. put_fragment settles durability first, by the
 * lookup or a server-side copy, because that decides whether the bytes are needed at all. It then
 * picks the bytes to use (a checked stored copy, a compressed form or the bytes as given) and
 * uploads them if still needed. The local record is written last, so its flags can tell how the
 * remote steps ended.
 */
#include "kestrine/storage/fragment_put.h"

#include "kestrine/base/retry.h"
#include "kestrine/storage/compression_encode.h"
#include "kestrine/storage/fragment_checks.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::storage {

namespace {

using error_set::StorageError;

// Content of a record with flag bit 0 set counts as zero: size_content 5000 adds 5000 with flags
// 0, and 0 with flags 1.
std::uint64_t counted_content(const base::Fragment& fragment) {
  return (fragment.flags & 1) != 0 ? 0 : fragment.size_content;
}

// A null `counts` turns counting off. The order is relaxed, so a counter's value says nothing
// about whether other data is ready.
void add(const WriteCounts& counts, std::atomic<std::uint64_t> base::LiveFragmentWriteCounts::*counter,
         std::uint64_t amount = 1) {
  if (counts) ((*counts).*counter).fetch_add(amount, std::memory_order_relaxed);
}

bool is_zero_partition(const base::AddressContext& partition) {
  for (auto b : partition.bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<ResolveResult> lookup_local_fragment(std::shared_ptr<ImmutableStore> store,
                                                            base::AddressContext partition, base::Address address) {
  auto resolve_fragment_awaitable = resolve_fragment(std::move(store), partition, address);
  auto resolved = co_await std::move(resolve_fragment_awaitable);
  // With match level 0, put_fragment takes neither the durable shortcut nor the server copy, so a
  // failed lookup costs an upload, not the write.
  if (!resolved) co_return ResolveResult{};
  co_return *resolved;
}

boost::asio::awaitable<bool> remote_copy_fragment(RemoteConnection& remote, base::AddressContext source_partition,
                                                  base::Address source, base::AddressContext target_context,
                                                  const WriteCounts& counts) {
  if (!co_await remote.ensure_repository_access(source_partition)) co_return false;
  auto session = co_await remote_session_get_or_start(remote);
  if (!session) co_return false;
  auto copied = co_await session->client->copy(session->session_id, source_partition, source, target_context);
  if (!copied) co_return false;
  add(counts, &base::LiveFragmentWriteCounts::remoteWrites);
  add(counts, &base::LiveFragmentWriteCounts::remoteCopyWrites);
  co_return true;
}

boost::asio::awaitable<std::pair<bool, bool>> remote_upload_fragment(RemoteConnection& remote, base::Address address,
                                                                     base::Fragment fragment, io::SharedBytes payload,
                                                                     std::optional<base::Hash> marker,
                                                                     const WriteCounts& counts,
                                                                     const vellumo::common::Clock& clock) {
  base::RetryPolicy policy = base::default_retry_policy();
  while (true) {
    TransportResult<void> sent;
    // The session is fetched anew each round, and its failure goes into `sent` too, so a SlowDown
    // from opening it is waited out like one from the upload. `payload` is passed on without a
    // move because a further round needs the same bytes.
    auto session = co_await remote_session_get_or_start(remote);
    if (!session) {
      sent = std::unexpected(std::move(session.error()));
    } else if (marker) {
      auto put_resolved_awaitable = session->client->put_resolved(session->session_id, *marker, address, fragment,
                                                                  payload);
      sent = co_await std::move(put_resolved_awaitable);
    } else {
      auto put_awaitable = session->client->put(session->session_id, address, fragment, payload);
      sent = co_await std::move(put_awaitable);
    }
    if (sent) {
      add(counts, &base::LiveFragmentWriteCounts::remoteWrites);
      add(counts, &base::LiveFragmentWriteCounts::remotePutWrites);
      add(counts, &base::LiveFragmentWriteCounts::remotePutBytes, fragment.size_payload);
      co_return std::pair{true, marker.has_value()};
    }
    if (sent.error().holds<error_set::SlowDown>() && co_await base::retry_wait(policy, clock)) continue;
    co_return std::pair{false, false};  // the put counts the failure
  }
}

boost::asio::awaitable<std::expected<PutOutcome, StorageError>> put_fragment(PutArguments arguments,
                                                                             const vellumo::common::Clock& clock) {
  PutArguments a = std::move(arguments);
  const WriteCounts& counts = a.counts;
  add(counts, &base::LiveFragmentWriteCounts::fragmentsProcessed);
  add(counts, &base::LiveFragmentWriteCounts::processedContentBytes, counted_content(a.fragment));

  bool found_local = a.resolved.has_local_payload;
  bool remote_counted = false;
  bool resolved_upload = false;
  // At a lower match level the durability belongs to another copy of the hash, so it counts here
  // only at level 3.
  bool remote_durable = a.resolved.match_level == MATCH_FULL && resolved_remote_durable(a.resolved);

  // Level 2 with tag 1 and a non-zero partition asks for a server copy; level 3 with tag 0 goes on
  // to the upload below. A copy that fails leaves remote_durable false, so the upload still runs.
  if (!remote_durable && a.remote && (a.resolved.match_level == 1 || a.resolved.match_level == 2) &&
      resolved_remote_durable(a.resolved) && !is_zero_partition(a.resolved.partition)) {
    const base::Address source{a.address.hash, a.resolved.context};
    if (co_await remote_copy_fragment(*a.remote, a.resolved.partition, source, a.address.context, counts)) {
      remote_durable = true;
      remote_counted = true;
    }
  }

  // Once the remote holds the fragment and no local payload is wanted, the bytes have no further
  // use: read-back, compression and upload are all skipped.
  const bool has_payload = remote_durable ? a.keep_local_payload : true;

  if (has_payload && found_local) {
    bool reused = false;
    auto get_awaitable = a.store->get(a.partition, a.address);
    if (auto got = co_await std::move(get_awaitable)) {
      if (auto matched = expect_matched_payload(std::move(*got))) {
        // An entry does not prove its bytes, so they are hashed again. Record and payload are then
        // replaced together, because the record's flags and size_payload describe exactly those
        // bytes.
        auto hash = verify_fragment_hash(matched->fragment, matched->payload.span());
        if (hash && *hash == a.address.hash) {
          a.fragment = matched->fragment;
          a.payload = std::move(matched->payload);
          reused = true;
        }
      }
    }
    // A copy that could not be read or checked counts as absent, so the offered bytes are
    // compressed and written in its place.
    found_local = reused;
  }

  // The bytes as they were handed over stay held until the compressed form is written: what the
  // caller tied to them (a file's window of chunks in flight) then bounds the compressed bytes
  // waiting for the store too, not only those waiting for a compression.
  io::SharedBytes as_given;
  const ServerCompressionMode mode = preferred_compression_mode();
  if (has_payload && !found_local && mode != ServerCompressionMode::NoCompression) {
    as_given = a.payload;
    std::optional<SemaphorePermit> compress_permit;
    if (auto limit = compress_task_limit()) {
      auto permit = co_await limit->acquire(1);
      if (permit) compress_permit = std::move(*permit);  // a closed limit is no limit
    }
    // If compression gives nothing, record and payload stay as they were and the fragment goes on
    // uncompressed. The permit ends with this block, so it is not held during the upload.
    auto compressed = compress_payload(a.fragment, a.payload.span(), mode);
    if (compressed) {
      a.fragment = compressed->fragment;
      a.payload = std::move(compressed->payload);
    }
  }

  if (has_payload) {
    if (counts) {
      counts->add(base::WrittenFragment{(a.fragment.flags & 1) != 0, a.fragment.size_payload, a.fragment.size_content});
    }
  } else {
    add(counts, &base::LiveFragmentWriteCounts::noPayloadFragments);
    add(counts, &base::LiveFragmentWriteCounts::noPayloadContentBytes, counted_content(a.fragment));
  }

  if (!remote_durable && a.remote) {
    auto remote_upload_fragment_awaitable = remote_upload_fragment(*a.remote, a.address, a.fragment, a.payload,
                                                                   a.marker, counts, clock);
    auto [uploaded, through_marker] =
        co_await std::move(remote_upload_fragment_awaitable);
    if (uploaded) {
      remote_durable = true;
      remote_counted = true;
      resolved_upload = through_marker;
    }
  }
  if (!remote_counted) {
    if (!a.remote) {
      add(counts, &base::LiveFragmentWriteCounts::localOnlyWrites);
    } else if (remote_durable) {
      add(counts, &base::LiveFragmentWriteCounts::remoteAlreadyDurable);
    } else {
      add(counts, &base::LiveFragmentWriteCounts::remoteUploadFailed);
    }
  }

  bool payload_held = true;
  if (remote_durable) {
    a.fragment.flags |= FRAGMENT_FLAG_REMOTE_DURABLE;
    if (!a.keep_local_payload) {
      a.payload = io::SharedBytes{};
      a.permit.release();
      payload_held = false;
    }
  } else {
    // A reused local record may still carry bit 18; the mask takes it off, as in 0x40001 &
    // 0x3B03FF = 0x1.
    a.fragment.flags &= LOCAL_ONLY_FLAG_MASK;
  }
  const bool local_payload = found_local || payload_held;

  base::RetryPolicy policy = base::default_retry_policy();
  while (true) {
    // No bytes at all, unlike an empty span, marks a write of the record alone. The span points
    // into a.payload, which must stay untouched until the loop ends.
    std::optional<std::span<const std::uint8_t>> bytes;
    if (payload_held) bytes = a.payload.span();
    auto written = co_await a.store->put(a.partition, a.address, a.fragment, bytes, false);
    if (written) break;
    if (written.error().holds<error_set::SlowDown>()) {
      if (co_await base::retry_wait(policy, clock)) continue;
      co_return std::unexpected(error_set::storage_error_slow_down());
    }
    // The remote may already hold the fragment by now, with its counters raised, yet the put still
    // fails.
    co_return std::unexpected(error_set::convert_error_with_location<StorageError>(
        std::move(written.error()), error_set::Location::with_context(std::source_location::current(),
                                                                      "store put failed")));
  }
  add(counts, &base::LiveFragmentWriteCounts::localWrites);
  if (payload_held) {
    add(counts, &base::LiveFragmentWriteCounts::localPayloadWrites);
    add(counts, &base::LiveFragmentWriteCounts::localPayloadBytes, a.payload.size());
  } else {
    add(counts, &base::LiveFragmentWriteCounts::localMetadataWrites);
  }
  // Bytes and permit go before the claim, whose waiters wake when it is reset. The error returns
  // above keep this order by destruction: as_given, then `a` with its first member last.
  a.payload = io::SharedBytes{};
  as_given = io::SharedBytes{};
  a.permit.release();
  a.claim.reset();
  co_return PutOutcome{local_payload, remote_durable, resolved_upload};
}

}  // namespace kestrine::storage
