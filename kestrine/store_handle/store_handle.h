// A repository's handle on its mutable store: a shared reference to the
// store's interface, and thin calls that keep the store alive for the length
// of the operation and hand its result back unchanged. The store interface is
// the local stores' own: any type whose `load(repository, key, kind)` and
// `list(repository, kind)` return awaitables.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include "kestrine/base/types.h"

namespace kestrine::store_handle {

template <typename Store>
struct StoreHandle {
  std::shared_ptr<Store> store;
};

// The stored entries of one key kind (6 for instance metadata keys).
template <typename Store>
auto list_store_keys(const StoreHandle<Store>& handle, base::AddressContext repository, std::uint32_t kind)
    -> decltype(handle.store->list(repository, kind)) {
  std::shared_ptr<Store> store = handle.store;  // held until the listing ends
  auto op = store->list(repository, kind);
  co_return co_await std::move(op);
}

// One entry by its 32-byte key and kind.
template <typename Store>
auto load_store_key(const StoreHandle<Store>& handle, base::AddressContext repository, base::Hash key,
                    std::uint32_t kind) -> decltype(handle.store->load(repository, key, kind)) {
  std::shared_ptr<Store> store = handle.store;
  auto op = store->load(repository, key, kind);
  co_return co_await std::move(op);
}

}  // namespace kestrine::store_handle
