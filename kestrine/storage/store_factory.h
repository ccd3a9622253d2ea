// The local stores behind the configuration layer's store factory: creating a
// shared store (or a repository's stores) opens its stores through the
// per-folder caches.
#pragma once

#include <memory>

#include "kestrine/config/shared_store.h"
#include "kestrine/storage/index_errors.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/mutable_store.h"

namespace kestrine::storage {

// Opens (creating it) the repository's mutable store under `root` through the
// per-folder cache; a failure keeps its kind and gets the context "Failed to
// create data store for repository".
boost::asio::awaitable<StoreResult<std::shared_ptr<MutableStore>>> create_repository_mutable_store(
    fs::path root, MutableStoreOptions options);

// Opens (creating it) the local immutable store under `root` through the
// per-folder cache; a failure gets the context "Failed to create data store
// for repository".
boost::asio::awaitable<StoreResult<std::shared_ptr<ImmutableStore>>> create_repository_immutable_store(
    fs::path root, ImmutableStoreOptions options);

// The immutable store options from the eight store options (flush delay,
// eviction and compaction percentages, compaction parallelism, initial
// level, bucket threshold, flush of tagged writes, access-time tracking) and
// the store settings' verify_write.
ImmutableStoreOptions immutable_store_options_from(const std::array<std::uint64_t, 8>& options,
                                                   const config::StoreConfig& settings);

// The mutable store options a repository's stores are opened with from the
// eight store options (initial level at 4, bucket threshold at 5); flush
// delay 0, corrupt buckets not reported.
MutableStoreOptions mutable_store_options_from(const std::array<std::uint64_t, 8>& options);

std::shared_ptr<config::StoreFactory> make_local_store_factory();

// Sets the configuration layer's store factory once per process; later calls
// do nothing. The call interface's start-up runs it beside its call hooks.
void install_store_factory();

}  // namespace kestrine::storage
