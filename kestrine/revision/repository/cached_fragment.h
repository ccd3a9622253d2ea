// Storing one fragment fetched from the remote into the local cache: the task
// body of every write of the remote cache fill.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/io/driver/buffers.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/storage/index_errors.h"

namespace kestrine::revision::repository {

// Puts the fragment into the repository's local immutable store under its
// partition, without forcing: a sound entry the store already holds is kept,
// and a payload whose length differs from the descriptor's is refused by the
// store. A context without a store is Internal "no local store". The store's
// error is given unchanged; nothing is retried.
boost::asio::awaitable<storage::StoreResult<void>> write_cached_fragment(
    std::shared_ptr<const RepositoryContext> context, base::Address address, base::Fragment fragment,
    io::SharedBytes payload);

}  // namespace kestrine::revision::repository
