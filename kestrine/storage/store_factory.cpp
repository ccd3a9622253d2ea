/*
 * Turns the configuration layer's raw option array into typed store options and opens the local
 * stores through the per-folder cache. `LocalStoreFactory` is the entry the configuration layer
 * calls once `install_store_factory` has registered it; it maps the options, awaits a
 * `create_repository_*` function and reports only success or a configuration error. Those
 * functions can also be called directly, and then hand back the shared store itself.
 */
#include "kestrine/storage/store_factory.h"

#include <mutex>

#include "kestrine/storage/store_cache.h"

namespace kestrine::storage {

namespace {

// The error is flattened to its text, so the kind a `StoreError` carries does not reach callers of
// the configuration layer.
config::ConfigError into_config_error(StoreError error) {
  std::string text = describe(error);
  return error_set::traced_error_with_context(std::move(text), "creating local store");
}

class LocalStoreFactory final : public config::StoreFactory {
 public:
  config::ConfigTask<void> create_immutable_store(fs::path folder, config::StoreConfig settings,
                                                  std::array<std::uint64_t, 8> options) override {
    auto store_options = immutable_store_options_from(options, settings);
    auto create_repository_immutable_store_awaitable = create_repository_immutable_store(
        folder, std::move(store_options));
    auto opened = co_await std::move(create_repository_immutable_store_awaitable);
    if (!opened) co_return std::unexpected(into_config_error(std::move(opened.error())));
    // The opened store is dropped here. The cache holds only a weak reference, so the store closes
    // when this coroutine ends unless another user holds it; what remains is the folder on disk.
    co_return config::ConfigResult<void>{};
  }

  config::ConfigTask<void> create_mutable_store(fs::path folder, config::StoreConfig,
                                                std::array<std::uint64_t, 8> options) override {
    // The store settings parameter is unnamed because nothing in it applies here: `verify_write`
    // is read for the immutable store alone.
    auto store_options = mutable_store_options_from(options);
    auto create_repository_mutable_store_awaitable = create_repository_mutable_store(folder, std::move(store_options));
    auto opened = co_await std::move(create_repository_mutable_store_awaitable);
    if (!opened) co_return std::unexpected(into_config_error(std::move(opened.error())));
    co_return config::ConfigResult<void>{};
  }
};

}  // namespace

boost::asio::awaitable<StoreResult<std::shared_ptr<MutableStore>>> create_repository_mutable_store(
    fs::path root, MutableStoreOptions options) {
  auto get_or_create_mutable_store_awaitable = get_or_create_mutable_store(std::move(root), std::move(options));
  auto opened = co_await std::move(get_or_create_mutable_store_awaitable);
  if (!opened) co_return std::unexpected(with_context(std::move(opened.error()), "Failed to create data store for repository"));
  co_return opened;
}

boost::asio::awaitable<StoreResult<std::shared_ptr<ImmutableStore>>> create_repository_immutable_store(
    fs::path root, ImmutableStoreOptions options) {
  // `root` is the parent folder: this overload appends "immutable" itself. If that store is
  // already open, the cache returns it without running the opener, so `options` has no effect.
  auto get_or_create_immutable_store_awaitable = get_or_create_immutable_store(std::move(root), std::move(options));
  auto opened = co_await std::move(get_or_create_immutable_store_awaitable);
  if (!opened) {
    co_return std::unexpected(with_context(std::move(opened.error()), "Failed to create data store for repository"));
  }
  co_return opened;
}

ImmutableStoreOptions immutable_store_options_from(const std::array<std::uint64_t, 8>& options,
                                                   const config::StoreConfig& settings) {
  ImmutableStoreOptions out;
  out.flush_delay = options[0];
  out.eviction_target_percent = options[1];
  out.compaction_target_percent = options[2];
  out.compaction_parallelism = options[3];
  // An unusable level falls back to 1 instead of failing the open. Likewise a threshold of 0 means
  // unset: 0 gives 1000, while 250 stays 250.
  out.initial_level = is_fan_out_level(options[4]) ? static_cast<std::uint32_t>(options[4]) : 1;
  out.bucket_threshold = options[5] != 0 ? options[5] : 1000;
  out.flush_tagged_writes = options[6] != 0;
  out.track_access_time = options[7] != 0;
  out.verify_write = settings.verify_write.value_or(false);
  return out;
}

MutableStoreOptions mutable_store_options_from(const std::array<std::uint64_t, 8>& options) {
  MutableStoreOptions out;
  out.flush_delay = 0;
  out.initial_level = is_fan_out_level(options[4]) ? static_cast<std::uint32_t>(options[4]) : 1;
  out.bucket_threshold = options[5] != 0 ? options[5] : 1000;
  out.report_corrupt = false;
  return out;
}

std::shared_ptr<config::StoreFactory> make_local_store_factory() { return std::make_shared<LocalStoreFactory>(); }

void install_store_factory() {
  static std::once_flag once;
  // Concurrent first callers wait until the factory is set. If setting it throws, the flag stays
  // unset and the next call tries again.
  std::call_once(once, [] { config::set_store_factory(make_local_store_factory()); });
}

}  // namespace kestrine::storage
