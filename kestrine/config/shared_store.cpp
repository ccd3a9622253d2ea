/*
 * Creates a shared store step by step and holds the process-wide store factory and creation sink
 * it depends on. create_shared_store makes the immutable store, then the mutable one, announces
 * the folder, writes shared_store.toml and finally adds the store to the registry, stopping at the
 * first failure. Nothing here undoes earlier steps, so a late error can follow an announcement
 * already made. The factory and sink are shared by all threads and are reached under one mutex.
 */
#include "kestrine/config/shared_store.h"

#include <mutex>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/paths/repo_path.h"

namespace kestrine::config {

namespace fs = std::filesystem;

namespace {

// Guards both cells below. They are function-local statics, built on first use, and must only be
// touched with this mutex held.
std::mutex state_mutex;
std::shared_ptr<StoreFactory>& factory_cell() {
  static std::shared_ptr<StoreFactory> factory;
  return factory;
}
SharedStoreCreateSink& sink_cell() {
  static SharedStoreCreateSink sink;
  return sink;
}

// The default argument is evaluated at the call, so the recorded location is the line that called
// context, not this helper.
template <typename T>
ConfigResult<T> context(ConfigResult<T>&& r, const char* text, std::source_location site = std::source_location::current()) {
  return error_set::with_context<ConfigError>(std::move(r), text, site);
}

}  // namespace

StoreConfig shared_store_tuning() {
  StoreConfig c;
  c.max_capacity = 2000000;
  c.eviction_delay = 30;
  c.max_size = 10737418240ULL;
  // verify_write is left unset, so it gets no line in the TOML form of this record.
  c.compaction_delay = 50;
  return c;
}

void set_store_factory(std::shared_ptr<StoreFactory> factory) {
  std::lock_guard g(state_mutex);
  factory_cell() = std::move(factory);
}

std::shared_ptr<StoreFactory> store_factory() {
  std::lock_guard g(state_mutex);
  // Returns a copy of the pointer, so a caller's factory stays alive even if another thread
  // installs a new one.
  return factory_cell();
}

void set_shared_store_create_sink(SharedStoreCreateSink sink) {
  std::lock_guard g(state_mutex);
  sink_cell() = std::move(sink);
}

void registry_add(std::vector<SharedStoreRegistryEntry>& entries, std::string_view remote_url, const fs::path& path) {
  std::string text = path.string();
  paths::normalize_os_path(text);
  for (const auto& e : entries) {
    // Only the path decides: a known path with a different URL keeps its old URL.
    if (e.path == text) return;
  }
  entries.push_back(SharedStoreRegistryEntry{std::string(remote_url), std::move(text)});
}

ConfigTask<void> create_shared_store(std::optional<std::string> remote_url, fs::path recorded_path, fs::path folder,
                                     std::shared_ptr<StoreFactory> factory) {
  // An explicit factory takes precedence; the installed one is only a fallback.
  if (!factory) factory = store_factory();
  if (!factory) {
    co_return std::unexpected(
        error_set::traced_error_with_context(std::string("no local store implementation is installed"),
                                             "creating immutable store"));
  }
  SharedStoreConfig config{remote_url, shared_store_tuning()};

  // The dereference is valid because config was just built with a tuning.
  auto immutable_op = factory->create_immutable_store(folder, *config.store_config, kSharedStoreOptions);
  auto immutable = co_await std::move(immutable_op);
  if (!immutable) co_return context(std::move(immutable), "creating immutable store");
  auto mutable_op = factory->create_mutable_store(folder, *config.store_config, kSharedStoreOptions);
  auto mutable_store = co_await std::move(mutable_op);
  if (!mutable_store) co_return context(std::move(mutable_store), "creating mutable store");

  SharedStoreCreateSink sink;
  {
    std::lock_guard g(state_mutex);
    // Copied out so that the sink runs without the mutex; a sink calling
    // set_shared_store_create_sink would otherwise deadlock.
    sink = sink_cell();
  }
  if (sink) sink(folder.string());

  auto write_op = write_config<SharedStoreConfig>(folder / "shared_store.toml", config);
  auto written = co_await std::move(write_op);
  if (!written) co_return context(std::move(written), "saving shared store config");

  auto load_op = load_registry_for_update();
  auto loaded = co_await std::move(load_op);
  if (!loaded) {
    // The loaded value has another type, so its error is moved into a void result first.
    co_return context(ConfigResult<void>(std::unexpected(std::move(loaded.error()))), "Loading registry to write");
  }
  auto& [lock, registry] = *loaded;
  // The registry gets recorded_path, whereas the stores and shared_store.toml were made in folder.
  registry_add(registry.entries, remote_url.value_or(""), recorded_path);
  auto save_op = save_registry(std::move(registry));
  auto saved = co_await std::move(save_op);
  // Runs before the result is checked, so it happens whether or not the save succeeded.
  lock.release();
  if (!saved) co_return context(std::move(saved), "Saving shared store registry");
  co_return ConfigResult<void>{};
}

}  // namespace kestrine::config
