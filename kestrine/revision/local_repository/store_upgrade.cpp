/*
 * Decides a key type for each item of an initial-format mutable store from the item's value, then
 * opens the store again. Control runs from upgrade_initial_store, which obtains a connection and a
 * context without write access, through upgrade_repository_mutable_store, which hands the storage
 * upgrade a callback, to classify_mutable_item, which the callback starts for an item. There a
 * value found to be an immutable address is judged by reading its blob or state, and another value
 * by lookups among the loaded items. The old store handles must be released before the folder is
 * opened again.
 */
#include "kestrine/revision/local_repository/store_upgrade.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/text/utf8.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/remote_connection.h"
#include "kestrine/storage/store_cache.h"
#include "kestrine/transport/service_calls/service_calls.h"

namespace kestrine::revision::local_repository {

namespace {

using base::LogLevel;
using storage::MUTABLE_UPGRADE_LOG_TARGET;

constexpr std::string_view REPOSITORY_LOG_TARGET = "kestrine_revision::repository";
// These numbers are the typer's answers to the storage upgrade; 0, which has no constant, is the
// answer when no test matches.
constexpr std::uint8_t BRANCH_METADATA_TYPE = 1;
constexpr std::uint8_t BRANCH_NAME_TYPE = 2;
constexpr std::uint8_t BRANCH_LATEST_TYPE = 3;
constexpr std::uint8_t REPOSITORY_METADATA_TYPE = 4;
constexpr std::uint8_t REPOSITORY_NAME_TYPE = 5;

// True when nothing is set at or after `from`, so the value fits in its first `from` bytes. `from`
// must not exceed the value's size.
bool zero_from(const storage::MutableValue& value, std::size_t from) {
  return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(from), value.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// The whole value is copied, so it must not be longer than the hash.
base::Hash hash_of(const storage::MutableValue& value) {
  base::Hash hash;
  std::copy(value.begin(), value.end(), hash.bytes.begin());
  return hash;
}

std::string value_text(const storage::MutableValue& value) { return base::fmt_hash(hash_of(value)); }

// A key stored with another size counts as absent, so a 32-byte "parent" does not pass a test for
// 16.
bool has_value_of_size(metadata::BlobView blob, std::string_view key, std::size_t size) {
  auto found = metadata::metadata_find(blob, key);
  return found && found->size() == size;
}

bool has_text(metadata::BlobView blob, std::string_view key) {
  auto found = metadata::metadata_find(blob, key);
  if (!found) return false;
  std::string_view text(reinterpret_cast<const char*>(found->data()), found->size());
  return vellumo::common::text::is_valid_utf8(text);
}

// Whether the remote holds `address`: one storage query over a session of
// the running call, over gRPC or QUIC alike. A query that fails is an error,
// not "absent": typing the item on that guess would be kept for good.
boost::asio::awaitable<storage::StoreResult<bool>> remote_holds(std::shared_ptr<storage::RemoteConnection> remote,
                                                                base::AddressContext repository, base::Address address) {
  if (!remote) co_return false;
  std::shared_ptr<transport::Connection> connection = remote->service_connection();
  if (!connection) co_return false;
  std::string name;
  // Outside a running call the name stays empty and the query is still made.
  if (auto call = api::ExecutionContext::try_current()) name = std::string(call->globals().correlation_id.view());
  transport::RepositoryId id{};
  std::copy(repository.bytes.begin(), repository.bytes.end(), id.begin());
  auto asking = transport::service_calls().storage_holds(std::move(connection), std::move(name), id, address);
  auto held = co_await std::move(asking);
  if (!held) {
    co_return std::unexpected(error_set::convert_error_with_location<error_set::LocalStoreError>(
        std::move(held.error()), error_set::Location::with_context(std::source_location::current(),
                                                                   "asking the remote whether it holds a value")));
  }
  co_return *held;
}

// Expects a value already known to be an immutable address. Metadata is tried before a revision
// state, and an address that does not read as metadata is no error here, since it may be that of a
// state.
boost::asio::awaitable<std::uint8_t> classify_immutable_value(std::shared_ptr<repository::RepositoryContext> reader,
                                                              const base::MutableEntry& item) {
  const base::Hash hash = hash_of(item.value);
  auto reading = state::read_metadata(*reader, hash);
  auto blob = co_await std::move(reading);
  if (blob) {
    const metadata::BlobView view(*blob);
    // One marker is enough. "stack" counts by its presence alone, the others only with the right
    // size or as valid UTF-8.
    if (metadata::metadata_find(view, "stack") || has_value_of_size(view, "parent", 16) ||
        has_value_of_size(view, "branch-point", 32) || has_text(view, "category") ||
        has_value_of_size(view, "protect", 1)) {
      base::kestrine_log(LogLevel::Debug, MUTABLE_UPGRADE_LOG_TARGET, "Mutable key {} found to be branch metadata",
                         base::fmt_hash(item.hash));
      co_return BRANCH_METADATA_TYPE;
    }
    // Reached only when no branch marker matched, so a blob with both "category" and "description"
    // is typed 1, not 4.
    if (has_value_of_size(view, "default-branch", 16) || has_text(view, "description")) {
      base::kestrine_log(LogLevel::Debug, MUTABLE_UPGRADE_LOG_TARGET, "Mutable key {} found to be repository metadata",
                         base::fmt_hash(item.hash));
      co_return REPOSITORY_METADATA_TYPE;
    }
  }
  auto reading_state = state::read_state_data(*reader, hash);
  auto state_data = co_await std::move(reading_state);
  // The read must succeed, yield a state and carry a non-zero state address; otherwise the item
  // stays untyped.
  if (state_data && *state_data && !base::is_zero_hash((*state_data)->state_address())) {
    base::kestrine_log(LogLevel::Debug, MUTABLE_UPGRADE_LOG_TARGET, "Mutable key {} found to be branch latest pointer",
                       base::fmt_hash(item.hash));
    co_return BRANCH_LATEST_TYPE;
  }
  base::kestrine_log(LogLevel::Debug, MUTABLE_UPGRADE_LOG_TARGET, "Mutable key {} found to be immutable untyped: {}",
                     base::fmt_hash(item.hash), value_text(item.value));
  co_return 0;
}

std::uint8_t classify_plain_value(const base::MutableEntry& item, const storage::InitialBuckets& loaded) {
  // A value confined to its first eight bytes, all zeros included, is untyped without a lookup.
  // This must precede the 16-byte test, which such a value would also pass.
  if (zero_from(item.value, 8)) return 0;
  // With byte 12 set and everything from byte 16 zero, the value fails the test above and passes
  // this one, so it is tried as an id. With byte 20 set it fails both and ends as 0.
  if (zero_from(item.value, 16)) {
    base::AddressContext id;
    std::copy(item.value.begin(), item.value.begin() + 16, id.bytes.begin());
    const std::string id_text = base::fmt_context(id);
    base::kestrine_log(LogLevel::Debug, MUTABLE_UPGRADE_LOG_TARGET, "Lookup branch metadata for {}", id_text);
    // The id alone proves nothing, so the key its branch metadata would have is computed in the
    // item's own context and looked up. Finding that item is the proof; its value and type are not
    // consulted, so the order in which items are typed does not matter here.
    const keys::TypedStoreKey branch = keys::branch_store_key_for_ids(keys::KEY_NAMESPACE, "branch-metadata",
                                                                      item.context, id);
    if (storage::lookup_initial_item(loaded, item.context, branch.hash)) {
      base::kestrine_log(LogLevel::Debug, MUTABLE_UPGRADE_LOG_TARGET, "Mutable key {} found to be branch name -> ID: {}",
                         base::fmt_hash(item.hash), id_text);
      return BRANCH_NAME_TYPE;
    }
    const keys::TypedStoreKey repository =
        keys::repository_store_key_for_id(keys::KEY_NAMESPACE, "repository-metadata", id);
    // Older stores keep repository metadata under a zero context; this
    // library keeps it under the repository's own id.
    if (storage::lookup_initial_item(loaded, base::AddressContext{}, repository.hash) ||
        storage::lookup_initial_item(loaded, id, repository.hash)) {
      base::kestrine_log(LogLevel::Debug, MUTABLE_UPGRADE_LOG_TARGET,
                         "Mutable key {} found to be repository name -> ID: {}", base::fmt_hash(item.hash), id_text);
      return REPOSITORY_NAME_TYPE;
    }
  }
  base::kestrine_log(LogLevel::Debug, MUTABLE_UPGRADE_LOG_TARGET, "Mutable key {} found to be non-immutable untyped: {}",
                     base::fmt_hash(item.hash), value_text(item.value));
  return 0;
}

}  // namespace

// `item` is a copy held by the coroutine, which lets the helpers below take it by reference across
// their awaits. `loaded` stays a reference and must outlive the returned awaitable.
boost::asio::awaitable<storage::StoreResult<std::uint8_t>> classify_mutable_item(
    std::shared_ptr<repository::RepositoryContext> reader,
                                                           std::shared_ptr<storage::RemoteConnection> remote,
                                                           base::MutableEntry item,
                                                           const storage::InitialBuckets& loaded) {
  const base::Address address{hash_of(item.value), {}};
  // Local first, so that the remote is asked only about what could be an
  // address it alone holds.
  immutable::StoreHandle handle = reader->revision_store();
  auto checking = immutable::immutable_exists_locally(handle, address);
  const bool local = co_await std::move(checking);
  bool immutable_value = local;
  // A value that fits in 16 bytes has the shape of an id or a small number, so the remote is not
  // asked about it. If the local store holds it as an address, it is still treated as immutable.
  if (!local && !zero_from(item.value, 16)) {
    auto asking = remote_holds(remote, reader->partition(), address);
    auto held = co_await std::move(asking);
    if (!held) co_return std::unexpected(std::move(held.error()));
    immutable_value = *held;
  }
  if (!immutable_value) co_return classify_plain_value(item, loaded);
  // The reader is moved away here, so this has to stay its last use.
  auto classifying = classify_immutable_value(std::move(reader), item);
  const std::uint8_t type = co_await std::move(classifying);
  co_return type;
}

boost::asio::awaitable<repository::RepositoryResult<void>> upgrade_repository_mutable_store(
    std::shared_ptr<repository::RepositoryContext> reader, std::shared_ptr<storage::MutableStore> store,
    std::shared_ptr<storage::RemoteConnection> remote) {
  // The captures keep the reader and the remote alive as long as the typer. The lambda is not a
  // coroutine itself: it passes copies on, so a started classification does not depend on the
  // captures.
  storage::MutableItemTyper typer = [reader, remote](const base::MutableEntry& item,
                                                     const storage::InitialBuckets& loaded) {
    return classify_mutable_item(reader, remote, item, loaded);
  };
  // The store goes in by reference; the `store` parameter keeps it alive until the await below
  // ends.
  auto upgrading = storage::upgrade_mutable_store(*store, remote, std::move(typer));
  auto upgraded = co_await std::move(upgrading);
  if (!upgraded) {
    co_return std::unexpected(error_set::convert_error_with_location<error_set::LibraryErrorKind>(
        std::move(upgraded.error()),
        error_set::Location::with_context(std::source_location::current(), "Failed to create local store")));
  }
  co_return repository::RepositoryResult<void>{};
}

boost::asio::awaitable<repository::RepositoryResult<LocalStores>> upgrade_initial_store(
    LocalRepositoryParts parts, std::shared_ptr<repository::RemoteConnectionCell> remote) {
  base::kestrine_log(LogLevel::Debug, REPOSITORY_LOG_TARGET, "Upgrading local mutable store");
  auto no_connection = [] {
    return std::unexpected(error_set::LibraryErrorKind(error_set::traced_error(UPGRADE_NEEDS_CONNECTION)));
  };
  if (!remote) co_return no_connection();
  auto connecting = repository::connection(*remote);
  auto connected = co_await std::move(connecting);
  // A failed connection attempt is answered with the same text as a missing remote; its own error
  // is not passed on.
  if (!connected || !*connected) co_return no_connection();
  std::shared_ptr<storage::MutableStore> store = parts.stores.mutable_store;
  if (!store || !store->directory()) co_return no_connection();
  // Taken as a copy while the store is still held, because the handles are gone by the time the
  // folder is opened again. It is the parent of the store's directory, which is what the reopening
  // call is given.
  const std::filesystem::path folder = store->directory()->parent_path();
  // The reading context is built from `parts`, so the remote has to be set before it is made for
  // blobs absent locally to be reachable.
  parts.remote = remote;
  parts.write_access = false;
  {
    // The block ends the life of the reader and the upgrade's awaitable, and with them the
    // references they hold, before the store is released below.
    std::shared_ptr<repository::RepositoryContext> reader = new_repository_context(parts);
    auto upgrading = upgrade_repository_mutable_store(std::move(reader), store, *connected);
    auto upgraded = co_await std::move(upgrading);
    // On failure the function leaves before any reopening, so no stores are answered.
    if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
  }
  // The store's groups still describe the initial layout: it is opened anew
  // once nothing holds the upgraded object.
  LocalStores stores{parts.stores.immutable, nullptr};
  // Both this handle and the local `store` share the upgraded object; leaving either set would
  // keep it alive during the reopening.
  parts.stores.mutable_store.reset();
  store.reset();
  auto reopening = storage::get_or_create_mutable_store(folder, storage::MutableStoreOptions{});
  auto reopened = co_await std::move(reopening);
  if (!reopened) {
    co_return std::unexpected(error_set::convert_error_with_location<error_set::LibraryErrorKind>(
        std::move(reopened.error()),
        error_set::Location::with_context(std::source_location::current(), "Failed to create local store")));
  }
  // Only the mutable store is replaced; the immutable one is the handle that came in with `parts`.
  stores.mutable_store = std::move(*reopened);
  base::kestrine_log(LogLevel::Debug, REPOSITORY_LOG_TARGET, "Upgraded local mutable store");
  co_return stores;
}

}  // namespace kestrine::revision::local_repository
