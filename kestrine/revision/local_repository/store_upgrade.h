// The repository open's upgrade of a mutable store of the initial format:
// every item's key type is decided from its value (the address of branch or
// repository metadata or of a revision state, the id of a branch or a
// repository, or none of these), reading blobs and states through a context
// that reaches the remote, and asking the remote whether a value absent
// locally is an address it holds.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/store/store_buckets.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/storage/mutable_upgrade.h"

namespace kestrine::revision::local_repository {

inline constexpr const char* UPGRADE_NEEDS_CONNECTION =
    "Unable to upgrade local store to current client, need a connection to server";

// The key type of one initial-format item: `reader` reads the repository's
// blobs and states (its remote included), `remote` answers whether the remote
// holds an address (none: nothing is asked). Fails only when that question
// fails: the upgrade then fails and the next open tries again.
boost::asio::awaitable<storage::StoreResult<std::uint8_t>> classify_mutable_item(
    std::shared_ptr<repository::RepositoryContext> reader,
                                                           std::shared_ptr<storage::RemoteConnection> remote,
                                                           base::MutableEntry item,
                                                           const storage::InitialBuckets& loaded);

// Upgrades `store` (which reports `needs_upgrade`) with the typer above.
boost::asio::awaitable<repository::RepositoryResult<void>> upgrade_repository_mutable_store(
    std::shared_ptr<repository::RepositoryContext> reader, std::shared_ptr<storage::MutableStore> store,
    std::shared_ptr<storage::RemoteConnection> remote);

// The open's step for stores whose mutable store reports `needs_upgrade`:
// waits for the remote of `remote` (none, or one that cannot be reached, fails
// with the text above), upgrades through a reading context made of `parts`,
// then opens the mutable store again. Answers the stores to go on with.
boost::asio::awaitable<repository::RepositoryResult<LocalStores>> upgrade_initial_store(
    LocalRepositoryParts parts, std::shared_ptr<repository::RemoteConnectionCell> remote);

}  // namespace kestrine::revision::local_repository
