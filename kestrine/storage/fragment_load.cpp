#include "kestrine/storage/fragment_load.h"

#include <cstring>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/base/retry.h"
#include "kestrine/storage/fragment_checks.h"
#include "kestrine/storage/writes_in_flight.h"

namespace kestrine::storage {

namespace {

using error_set::StorageError;

PartitionId partition_id(const base::AddressContext& partition) { return partition.bytes; }

// The bytes handed out without a copy: the vector moves into the owner of the view.
io::SharedBytes shared_bytes_of(std::vector<std::uint8_t>&& bytes) {
  if (bytes.empty()) return io::SharedBytes();
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  const std::span<const std::uint8_t> view(owner->data(), owner->size());
  return io::SharedBytes::view_of(std::move(owner), view);
}

// The local read: the decoded copy, none for a miss (or a corrupt copy, with
// `corrupt` set), or NotSupported.
struct LocalRead {
  std::optional<LoadedFragment> loaded;
  bool corrupt = false;
  std::optional<StorageError> corrupt_error;  // why the copy was refused
  // The store failed other than by the address's absence: one of its files did not read.
  bool store_failed = false;
};

boost::asio::awaitable<std::expected<LocalRead, StorageError>> read_local(const ReadOptions& options,
                                                                           ImmutableStore& store,
                                                                           base::AddressContext partition,
                                                                           const base::Address& address,
                                                                           const vellumo::common::Clock& clock) {
  base::RetryPolicy policy = base::default_retry_policy();
  while (true) {
    auto getting = options.sparse ? store.get_sparse(partition, address) : store.get(partition, address);
    auto got = co_await std::move(getting);
    if (!got) {
      if (got.error().holds<error_set::SlowDown>() && co_await base::retry_wait(policy, clock)) continue;
      // Every failed local read goes on to the remote; where there is none, the answer names
      // the file the store could not read.
      LocalRead missed;
      missed.store_failed = !got.error().holds<error_set::AddressNotFound>() &&
                            !got.error().holds<error_set::PayloadNotFound>() &&
                            !got.error().holds<error_set::SlowDown>();
      co_return missed;
    }
    auto matched = expect_matched_payload(std::move(*got));
    if (!matched) co_return LocalRead{};
    auto decoded = decode_loaded_fragment(std::move(matched->payload), matched->fragment, address,
                                          options.decompress, options.verify);
    if (decoded) co_return LocalRead{std::move(*decoded), false, std::nullopt};
    if (decoded.error().holds<error_set::NotSupported>()) co_return std::unexpected(std::move(decoded.error()));
    base::kestrine_log(base::LogLevel::Debug, READ_LOG_TARGET, "Fragment {} failed decompression/verification: {}",
                       base::fmt_hash(address.hash), decoded.error().display());
    // On record, so that a later put of the content writes it again.
    auto noting = store.note_damaged(partition, address);
    co_await std::move(noting);
    co_return LocalRead{std::nullopt, true,
                        error_set::traced_error_in<StorageError>(fmt::format(
                            "local copy of {} failed its check: {}", base::fmt_address(address),
                            decoded.error().display()))};
  }
}

// One remote fetch with its own back-off and reconnect budget: a lost
// connection is made again and the fetch asked again, at most
// MAX_FETCH_RECONNECTS times; a request left unanswered ends the fetch.
boost::asio::awaitable<std::expected<RemoteFragment, StorageError>> fetch_remote(const ReadOptions& options,
                                                                                  RemoteConnection& remote,
                                                                                  const base::Address& address,
                                                                                  const vellumo::common::Clock& clock) {
  base::RetryPolicy policy = base::default_retry_policy();
  std::uint32_t reconnects = 0;
  while (true) {
    TransportResult<RemoteFragment> fetched;
    auto session = co_await remote_session_get_or_start(remote);
    if (!session) {
      fetched = std::unexpected(std::move(session.error()));
    } else if (options.alternate_fetch) {
      fetched = co_await session->client->get_alternate(session->session_id, address);
    } else {
      auto get_awaitable = session->client->get(session->session_id, address);
      fetched = co_await std::move(get_awaitable);
    }
    if (fetched) co_return std::move(*fetched);
    if (fetched.error().holds<error_set::SlowDown>()) {
      if (co_await base::retry_wait(policy, clock)) continue;
      co_return std::unexpected(error_set::storage_error_slow_down());
    }
    // A request the server took and never answered had its whole reply
    // deadline: asking again, over a new connection or not, would only
    // multiply the wait. Only a lost connection is reconnected.
    const bool unanswered = error_set::is_no_reply(fetched.error());
    StorageError failure = storage_error_from_transport(std::move(fetched.error()), address);
    if (unanswered || !failure.holds<error_set::NotConnected>()) co_return std::unexpected(std::move(failure));
    if (reconnects >= MAX_FETCH_RECONNECTS) co_return std::unexpected(std::move(failure));
    ++reconnects;
    remote.reset_connection();
    if (!co_await base::retry_wait(policy, clock)) co_return std::unexpected(std::move(failure));
  }
}

}  // namespace

std::expected<LoadedFragment, StoreError> expect_matched_payload(StoredFragment match) {
  if (match.payload.empty() && match.fragment.size_payload != 0) {
    return std::unexpected(index_error("store reported a match but served no payload"));
  }
  return LoadedFragment{shared_bytes_of(std::move(match.payload)), match.fragment};
}

boost::asio::awaitable<StoreResult<ResolveResult>> resolve_fragment(std::shared_ptr<ImmutableStore> store,
                                                                    base::AddressContext partition,
                                                                    base::Address address) {
  ResolveResult result{};
  auto done = co_await store->resolve(partition, std::span<const base::Address>(&address, 1),
                                      std::span<ResolveResult>(&result, 1));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return result;
}

boost::asio::awaitable<std::optional<LoadedFragment>> read_local_encoded(std::shared_ptr<ImmutableStore> store,
                                                                         base::AddressContext partition,
                                                                         base::Address address) {
  if (!store || base::is_zero_hash(address.hash)) co_return std::nullopt;
  if (auto in_flight = pending_write_signal(partition_id(partition), address)) co_await in_flight->wait();
  auto get_awaitable = store->get(partition, address);
  auto got = co_await std::move(get_awaitable);
  if (!got) co_return std::nullopt;
  auto matched = expect_matched_payload(std::move(*got));
  if (!matched) co_return std::nullopt;
  co_return std::move(*matched);
}

std::optional<LoadedFragment> read_fragment_now(const ReadOptions& options, ImmutableStore* store,
                                                base::AddressContext partition, const base::Address& address) {
  if (base::is_zero_hash(address.hash)) return LoadedFragment{};
  if (!options.local || !store) return std::nullopt;
  if (pending_write_signal(partition_id(partition), address)) return std::nullopt;
  auto got = store->get_now(partition, address);
  if (!got || (got->payload.empty() && got->fragment.size_payload != 0)) return std::nullopt;
  auto decoded = decode_loaded_fragment(std::move(got->payload), got->fragment, address, options.decompress,
                                        options.verify);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

boost::asio::awaitable<std::expected<LoadedFragment, StorageError>> read_fragment(
    ReadOptions options, std::shared_ptr<ImmutableStore> store, base::AddressContext partition,
    base::Address address, std::shared_ptr<RemoteConnection> remote, const vellumo::common::Clock& clock) {
  if (base::is_zero_hash(address.hash)) co_return LoadedFragment{};
  if (auto in_flight = pending_write_signal(partition_id(partition), address)) co_await in_flight->wait();

  bool local_corrupt = false;
  bool store_failed = false;
  std::optional<StorageError> local_failure;
  if (options.local && store) {
    auto local = co_await read_local(options, *store, partition, address, clock);
    if (!local) co_return std::unexpected(std::move(local.error()));
    if (local->loaded) co_return std::move(*local->loaded);
    local_corrupt = local->corrupt;
    store_failed = local->store_failed;
    local_failure = std::move(local->corrupt_error);
  }
  if (!options.remote || !remote) {
    // A local copy that failed its check says so: the address is there, its bytes are not sound.
    if (local_failure) co_return std::unexpected(std::move(*local_failure));
    // Not found, and where the store could not read one of its files on the way, which one.
    if (store_failed) {
      auto locating = store->unreadable_file_of(partition, address);
      std::optional<std::string> file = co_await std::move(locating);
      if (file) co_return std::unexpected(StorageError::make(error_set::AddressNotFound{address, std::move(*file)}));
    }
    co_return std::unexpected(storage_error_address_not_found(address));
  }

  ReadOptions fetch_options = options;
  fetch_options.verify = options.verify || local_corrupt;
  bool healed_once = false;
  while (true) {
    auto fetched = co_await fetch_remote(fetch_options, *remote, address, clock);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    base::Fragment flagged = fetched->fragment;
    flagged.flags |= FRAGMENT_FLAG_REMOTE_DURABLE;

    // Whether the copy goes back into the local store, and over what is there.
    // The decoded record's bit 16 is the stored record's (decoding clears only
    // the compression bits).
    bool write_back = false;
    bool overwrite = false;
    if (options.cache_fetched) {
      write_back = true;
      overwrite = local_corrupt;
    } else if (local_corrupt) {
      write_back = true;
      overwrite = true;
    } else if ((flagged.flags & FRAGMENT_FLAG_KEEP_FETCHED) != 0) {
      write_back = true;
    }
    // A copy that will be kept locally is checked like any verified read.
    const bool verify = fetch_options.verify || (write_back && store);
    auto decoded = decode_loaded_fragment(fetched->payload, flagged, address, fetch_options.decompress, verify);
    if (!decoded) {
      if (decoded.error().holds<error_set::NotSupported>()) co_return std::unexpected(std::move(decoded.error()));
      if (healed_once) {
        base::kestrine_log(base::LogLevel::Error, READ_LOG_TARGET, "Fragment {} still corrupt after heal: {}",
                           base::fmt_hash(address.hash), decoded.error().display());
        co_return std::unexpected(std::move(decoded.error()));
      }
      base::kestrine_log(base::LogLevel::Warn, READ_LOG_TARGET, "Fragment {}: {}. Attempting heal.",
                         base::fmt_hash(address.hash), decoded.error().display());
      bool healed = false;
      if (auto session = co_await remote_session_get_or_start(*remote)) {
        auto verify_awaitable = session->client->verify(session->session_id, address, true);
        auto answer = co_await std::move(verify_awaitable);
        healed = answer && answer->healed.value_or(false);
      }
      if (!healed) {
        base::kestrine_log(base::LogLevel::Error, READ_LOG_TARGET, "Server did not heal fragment {}",
                           base::fmt_hash(address.hash));
        co_return std::unexpected(std::move(decoded.error()));
      }
      base::kestrine_log(base::LogLevel::Debug, READ_LOG_TARGET, "Server healed fragment {}, retrying fetch",
                         base::fmt_hash(address.hash));
      healed_once = true;
      continue;
    }
    if (write_back && store) {
      (void)co_await store->put(partition, address, flagged, fetched->payload.span(), overwrite);
    }
    co_return std::move(*decoded);
  }
}

}  // namespace kestrine::storage
