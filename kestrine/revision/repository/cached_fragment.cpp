/*
 * Puts one fragment into the context's immutable store, holding only the store handle while the
 * write runs.
 */
#include "kestrine/revision/repository/cached_fragment.h"

#include <span>
#include <utility>

#include "kestrine/storage/immutable_store.h"

namespace kestrine::revision::repository {

boost::asio::awaitable<storage::StoreResult<void>> write_cached_fragment(
    std::shared_ptr<const RepositoryContext> context, base::Address address, base::Fragment fragment,
    io::SharedBytes payload) {
  std::shared_ptr<storage::ImmutableStore> store = context->immutable_store();
  const base::AddressContext partition = context->partition();
  // Dropped before the put, so a slow write does not prolong this reference.
  context.reset();
  if (!store) co_return std::unexpected(storage::index_error("no local store"));
  // Only a view: `payload` must stay in this frame until the put ends.
  const std::span<const std::uint8_t> bytes(payload.data(), payload.size());
  auto put = store->put(partition, address, fragment, bytes, false);
  co_return co_await std::move(put);
}

}  // namespace kestrine::revision::repository
