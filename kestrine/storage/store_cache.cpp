#include "kestrine/storage/store_cache.h"

namespace kestrine::storage {

namespace {

StoreCache<MutableStore>& mutable_stores() {
  static StoreCache<MutableStore> cache;
  return cache;
}

StoreCache<ImmutableStore>& immutable_stores() {
  static StoreCache<ImmutableStore> cache;
  return cache;
}

}  // namespace

boost::asio::awaitable<StoreResult<std::shared_ptr<MutableStore>>> get_or_create_mutable_store(
    fs::path root, MutableStoreOptions options) {
  // Keyed by the store folder itself; the store is opened below the
  // canonical root, so every later path it builds is the canonical one.
  options.folder_resolved = true;  // the cache makes the folder and resolves it
  auto opener = [options](fs::path canonical) -> boost::asio::awaitable<StoreResult<std::shared_ptr<MutableStore>>> {
    auto opening = MutableStore::open(canonical.parent_path(), options);
    co_return co_await std::move(opening);
  };
  auto get_or_create_awaitable = mutable_stores().get_or_create(root / "mutable", opener);
  co_return co_await std::move(get_or_create_awaitable);
}

boost::asio::awaitable<StoreResult<std::shared_ptr<ImmutableStore>>> get_or_create_immutable_store(
    fs::path folder, ImmutableStoreOpener open) {
  auto get_or_create_awaitable = immutable_stores().get_or_create(std::move(folder), std::move(open));
  co_return co_await std::move(get_or_create_awaitable);
}

boost::asio::awaitable<StoreResult<std::shared_ptr<ImmutableStore>>> get_or_create_immutable_store(
    fs::path root, ImmutableStoreOptions options) {
  options.folder_resolved = true;  // the cache makes the folder and resolves it
  auto opener = [options](fs::path canonical) -> boost::asio::awaitable<StoreResult<std::shared_ptr<ImmutableStore>>> {
    auto opening = LocalImmutableStore::open(canonical.parent_path(), options);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return std::shared_ptr<ImmutableStore>(std::move(*opened));
  };
  auto get_or_create_awaitable = immutable_stores().get_or_create(root / "immutable", opener);
  co_return co_await std::move(get_or_create_awaitable);
}

}  // namespace kestrine::storage
