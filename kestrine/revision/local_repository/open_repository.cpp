// Opening a repository from its working tree: the dot directory, the
// exclusive lock shared by the process, the identity files, the
// configuration, the remote cell, the stores, the instance and the
// housekeeping a writer does before any command runs.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/group_wait.h"
#include "common/async/semaphore.h"
#include "common/text/utf8.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/config/files.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/keys/instance_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/anchor/move_journal.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/local_repository/server_values.h"
#include "kestrine/revision/local_repository/store_upgrade.h"
#include "kestrine/revision/repository/repository_helpers.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/maintenance.h"
#include "kestrine/storage/mutable_store.h"
#include "kestrine/storage/remote_connection.h"
#include "kestrine/storage/store_cache.h"
#include "kestrine/transport/connection/connection.h"

namespace kestrine::revision::local_repository {

namespace {

// The identity the remote's stored authentication names, asked through the
// remote connector the transport installs, so that a program without the
// transport (a local-only tool) does not carry it; no connector, or a failed
// connect, answers no identity.
boost::asio::awaitable<std::string> remote_auth_identity(std::string remote_url) {
  std::shared_ptr<repository::RemoteConnectionCell> cell =
      repository::start_remote_connection(std::move(remote_url), base::AddressContext{});
  auto connecting = repository::connection(*cell);
  auto connected = co_await std::move(connecting);
  if (!connected || !*connected) co_return std::string();
  std::shared_ptr<transport::Connection> service = (*connected)->service_connection();
  if (!service) co_return std::string();
  co_return service->identity();
}

using error_set::LibraryErrorKind;
using repository::ExclusiveAccess;
using repository::RepositoryAccess;
using repository::RepositoryResult;

constexpr std::string_view REPOSITORY_LOG_TARGET = "kestrine_revision::repository";
constexpr std::string_view LEGACY_DOT_DIRECTORY = ".quorvil";
constexpr std::string_view REPOSITORY_NOT_FOUND = "Repository not found";

template <class T, class Source>
std::unexpected<LibraryErrorKind> failure(std::expected<T, Source>&& result, std::string_view message,
                                          std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
      std::move(result.error()), error_set::Location::with_context(site, message)));
}

std::unexpected<LibraryErrorKind> io_failure(const io::IoError& error, std::string_view message,
                                             std::source_location site = std::source_location::current()) {
  return std::unexpected(LibraryErrorKind(error_set::foreign_into_internal(error, message, site)));
}

// What the small files a store's open reads hold, in the words of `RepositoryDamaged::loss`: the
// content store's info file, the keyed store's version file, and either store's lock file (or
// the repository's own).
constexpr std::string_view DAMAGED_STORE_INFO = "store info";
constexpr std::string_view DAMAGED_STORE_VERSION = "keyed store version";
constexpr std::string_view DAMAGED_LOCK = "lock";

// A small file of the repository lost while its stores hold revisions.
std::unexpected<LibraryErrorKind> repository_damaged(const std::filesystem::path& file, std::string_view loss,
                                                     std::string_view damage,
                                                     std::source_location site = std::source_location::current()) {
  return std::unexpected(LibraryErrorKind::make(
      error_set::RepositoryDamaged{file.string(), std::string(loss), std::string(damage), false}, site));
}

// What stands in the place of a small file an open reads and makes that open fail: none for a
// file it can read, a missing one (made anew) or a link (the reader's own to tell: never read
// through). A lock is taken on whatever opens at its path (a folder, a FIFO), so only what no
// open takes (a socket) is damage there.
std::optional<std::string_view> unreadable_small_file(const std::filesystem::path& file, bool lock) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    return errno == ENOENT ? std::nullopt : std::optional<std::string_view>(error_set::DAMAGE_UNREADABLE);
  }
  if (S_ISLNK(info.st_mode)) return std::nullopt;
  if (lock ? S_ISSOCK(info.st_mode) : !S_ISREG(info.st_mode)) return error_set::DAMAGE_NOT_A_FILE;
  if (S_ISREG(info.st_mode) && ::access(file.c_str(), R_OK) != 0) return error_set::DAMAGE_UNREADABLE;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The process-wide exclusive-access handles, one per dot directory.

struct ExclusiveAccessTable {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<ExclusiveAccess>> handles;
  std::map<std::string, std::shared_ptr<vellumo::common::async::AsyncMutex>> guards;
};

ExclusiveAccessTable& exclusive_access_table() {
  static ExclusiveAccessTable* table = new ExclusiveAccessTable();  // lives as long as the process
  return *table;
}

std::string access_key(const std::filesystem::path& dot) {
  std::error_code ignored;
  return std::filesystem::absolute(dot, ignored).lexically_normal().string();
}

// The live handle of the dot directory, or a new one once the file lock is
// taken (opens of one folder in this process meet at the folder's guard).
boost::asio::awaitable<RepositoryResult<std::shared_ptr<ExclusiveAccess>>> take_exclusive_access(
    std::filesystem::path dot) {
  const std::string key = access_key(dot);
  ExclusiveAccessTable& table = exclusive_access_table();
  std::shared_ptr<vellumo::common::async::AsyncMutex> guard;
  {
    std::lock_guard hold(table.lock);
    if (auto live = table.handles[key].lock()) co_return live;
    auto& slot = table.guards[key];
    if (!slot) slot = std::make_shared<vellumo::common::async::AsyncMutex>();
    guard = slot;
  }
  auto locking = guard->lock();
  auto held = co_await std::move(locking);
  {
    std::lock_guard hold(table.lock);
    if (auto live = table.handles[key].lock()) co_return live;
  }
  auto waiting = repository::acquire_repository_lock(dot);
  auto locked = co_await std::move(waiting);
  if (!locked) {
    if (auto damage = unreadable_small_file(dot / "lock", true)) {
      co_return repository_damaged(dot / "lock", DAMAGED_LOCK, *damage);
    }
    co_return io_failure(locked.error(), "Failed to get exclusive access to repository");
  }
  // The first holder of the lock in this process: nothing of this process
  // writes here yet (the other opens wait at the folder's guard), and no
  // other process does. What a writer killed before its end left goes: at
  // the identity and instance files' temporary names only once the
  // repository is sealed (before, a create holds them under its own lock).
  {
    auto clearing = local_repository::clear_leftover_temporaries(dot, local_repository::repository_is_sealed(dot));
    co_await std::move(clearing);
  }
  auto handle = std::make_shared<ExclusiveAccess>(dot, std::move(*locked));
  {
    std::lock_guard hold(table.lock);
    table.handles[key] = handle;
  }
  co_return handle;
}

// ---------------------------------------------------------------------------
// The dot directory and its identity files.

// The dot directory must be a folder of its own: a link in its place is
// refused before anything inside it is read or locked.
RepositoryResult<void> check_dot_directory(const std::filesystem::path& dot) {
  struct stat info {};
  if (::lstat(dot.c_str(), &info) != 0) {
    return io_failure(io::IoError::from_errno(errno), REPOSITORY_NOT_FOUND);
  }
  if (S_ISLNK(info.st_mode)) {
    return std::unexpected(LibraryErrorKind(error_set::traced_error_with_context(
        error_set::StringError("the repository folder " + dot.string() + " is a symbolic link"),
        REPOSITORY_NOT_FOUND, std::source_location::current())));
  }
  if (!S_ISDIR(info.st_mode)) return io_failure(io::IoError::from_errno(ENOTDIR), REPOSITORY_NOT_FOUND);
  return {};
}

// Exactly the first 16 bytes of the file, never read through a link; read on
// the opening task's thread, as the lock and the configuration are.
io::IoResult<base::AddressContext> read_id_file(const std::filesystem::path& path) {
  io::IoOpenOptions options;
  options.read = true;
  options.no_follow = true;
  auto prefix = io::read_small_prefix_now(path, options, 16);
  if (!prefix) return std::unexpected(prefix.error());
  if (prefix->size() < 16) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  base::AddressContext id;
  std::copy(prefix->data(), prefix->data() + 16, id.bytes.begin());
  return id;
}


// What is wrong with a configuration file the loader refused.
std::string_view configuration_damage(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return error_set::DAMAGE_UNREADABLE;
  if (S_ISLNK(info.st_mode)) return error_set::DAMAGE_LINK;
  if (!S_ISREG(info.st_mode)) return error_set::DAMAGE_NOT_A_FILE;
  if (::access(file.c_str(), R_OK) != 0) return error_set::DAMAGE_UNREADABLE;
  return error_set::DAMAGE_UNPARSABLE;
}

// The small files each store reads on its open, below the store's folder.
struct StoreSmallFile {
  std::string_view name;
  std::string_view loss;
  bool lock;
};
constexpr StoreSmallFile IMMUTABLE_SMALL_FILES[] = {{"lock", DAMAGED_LOCK, true},
                                                    {"info", DAMAGED_STORE_INFO, false}};
constexpr StoreSmallFile MUTABLE_SMALL_FILES[] = {{"lock", DAMAGED_LOCK, true},
                                                  {"version", DAMAGED_STORE_VERSION, false}};

// The damage that refused a store's open in `folder`, where one of its small files is no file it
// can read (a folder, a FIFO or a socket in its place, a file it has no right to read): told as
// damage naming the file, not as the store's failure to read it.
template <std::size_t N>
std::optional<std::unexpected<LibraryErrorKind>> store_file_damage(const std::filesystem::path& folder,
                                                                   const StoreSmallFile (&files)[N]) {
  for (const StoreSmallFile& file : files) {
    if (auto damage = unreadable_small_file(folder / file.name, file.lock)) {
      return repository_damaged(folder / file.name, file.loss, *damage);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The remote of the opened repository.

std::shared_ptr<repository::RemoteConnectionCell> repository_remote(const config::RepositoryConfig& config,
                                                                    bool offline, base::AddressContext id) {
  auto no_remote = [] { return std::make_shared<repository::RemoteConnectionCell>(repository::NoRemoteState{}); };
  if (offline || !config.remote_url) return no_remote();
  base::kestrine_log(base::LogLevel::Info, REPOSITORY_LOG_TARGET, "Using repository config remote: {}",
                     *config.remote_url);
  if (config.remote_url->empty()) return no_remote();
  return repository::start_remote_connection(*config.remote_url, id);
}

// ---------------------------------------------------------------------------
// The stores.

boost::asio::awaitable<RepositoryResult<LocalStores>> memory_stores() {
  const storage::ImmutableStoreOptions immutable_options{};
  auto opening = storage::LocalImmutableStore::open(std::nullopt, immutable_options);
  auto immutable_store = co_await std::move(opening);
  if (!immutable_store) co_return failure(std::move(immutable_store), "Failed to create local store");
  auto opening_mutable = storage::MutableStore::open(std::nullopt);
  auto mutable_store = co_await std::move(opening_mutable);
  if (!mutable_store) co_return failure(std::move(mutable_store), "Failed to create local store");
  co_return LocalStores{std::move(*immutable_store), std::move(*mutable_store)};
}

// The maintenance of a store the open has just opened (a store already open
// in this process keeps the tasks its first open started). Compaction moves
// payloads and drops none; eviction gives up payloads because a remote holds
// them, so without a remote, where every payload is the only copy, no
// evictor runs and the store's own trigger gets no capacity limit.
void start_maintenance(const std::shared_ptr<storage::LocalImmutableStore>& store,
                       const repository::MaintenanceSettings& settings, bool has_remote) {
  const std::uint64_t capacity = has_remote ? settings.max_capacity : 0;
  store->trigger()->set_limits(settings.max_size, capacity);
  config::StoreConfig schedule;
  if (capacity != 0) {
    schedule.max_capacity = capacity;
    schedule.eviction_delay = settings.eviction_delay;
  }
  if (settings.max_size != 0) {
    schedule.max_size = settings.max_size;
    schedule.compaction_delay = settings.compaction_delay;
  }
  storage::start_store_maintenance(store, schedule);
}

boost::asio::awaitable<RepositoryResult<LocalStores>> disk_stores(
    const config::RepositoryConfig& config, const std::filesystem::path& dot,
    std::optional<repository::MaintenanceSettings> maintenance, bool has_remote) {
  // A shared store of the repository's remote, or the dot directory.
  auto locating = shared_store_for_repository(config);
  auto located = co_await std::move(locating);
  if (!located) co_return failure(std::move(located), "Failed to access shared store");
  std::filesystem::path folder = dot;
  if (*located) {
    struct stat info {};
    if (::lstat((dot / "mutable").c_str(), &info) == 0) {
      co_return std::unexpected(LibraryErrorKind(error_set::traced_error(
          "This repository has a local mutable store but is configured to use a shared store. Reclone the "
          "repository with `kestrine clone --use-shared-store` to use the shared mutable store.")));
    }
    folder = **located;
  }
  storage::ImmutableStoreOptions immutable_options{};
  immutable_options.verify_write = config.store && config.store->verify_write.value_or(false);
  immutable_options.folder_resolved = true;  // the cache below made and resolved it
  auto opener = [immutable_options, maintenance, has_remote](
                    std::filesystem::path canonical) -> boost::asio::awaitable<storage::StoreResult<std::shared_ptr<storage::ImmutableStore>>> {
    auto opening_store = storage::LocalImmutableStore::open(canonical.parent_path(), immutable_options);
    auto opened = co_await std::move(opening_store);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::shared_ptr<storage::LocalImmutableStore> store = std::move(*opened);
    if (maintenance) start_maintenance(store, *maintenance, has_remote);
    co_return std::shared_ptr<storage::ImmutableStore>(std::move(store));
  };
  // The two stores open at the same time: each reads its own index folder.
  auto executor = co_await boost::asio::this_coro::executor;
  auto opening = storage::get_or_create_immutable_store(folder / "immutable", std::move(opener));
  const storage::MutableStoreOptions mutable_options{};
  auto opening_mutable = storage::get_or_create_mutable_store(folder, mutable_options);
  auto immutable_op = boost::asio::co_spawn(executor, std::move(opening), boost::asio::deferred);
  auto mutable_op = boost::asio::co_spawn(executor, std::move(opening_mutable), boost::asio::deferred);
  auto group = boost::asio::experimental::make_parallel_group(std::move(immutable_op), std::move(mutable_op));
  auto both = vellumo::common::async::wait_group(std::move(group), boost::asio::experimental::wait_for_all(),
                                                 boost::asio::use_awaitable);
  auto [order, immutable_error, immutable_store, mutable_error, mutable_store] = co_await std::move(both);
  (void)order;
  if (immutable_error) std::rethrow_exception(immutable_error);
  if (mutable_error) std::rethrow_exception(mutable_error);
  if (!immutable_store) {
    if (auto damaged = store_file_damage(folder / "immutable", IMMUTABLE_SMALL_FILES)) co_return std::move(*damaged);
    co_return failure(std::move(immutable_store), "Failed to create local store");
  }
  if (!mutable_store) {
    if (auto damaged = store_file_damage(folder / "mutable", MUTABLE_SMALL_FILES)) co_return std::move(*damaged);
    co_return failure(std::move(mutable_store), "Failed to create local store");
  }
  if (has_remote) {
    // The configured remote receives every write of the repository: behind
    // this gate the store may give up what its entries mark as held there
    // (eviction, size eviction) and rebuild a corrupt bucket from the remote
    // instead of keeping it aside. A store shared by several opens keeps the
    // gate once one of them had the remote.
    if (auto local = std::dynamic_pointer_cast<storage::LocalImmutableStore>(*immutable_store)) {
      local->set_remote_holds_every_entry(true);
    }
  }
  co_return LocalStores{std::move(*immutable_store), std::move(*mutable_store)};
}

// The instance's registration, unless one is there already; a failure is
// only logged.
boost::asio::awaitable<void> register_instance(const LocalRepositoryContext& context,
                                               const std::filesystem::path& working_tree) {
  auto store = context.mutable_store();
  if (!store) co_return;
  const keys::StoreKey key = keys::instance_metadata_key(anchor::KEY_NAMESPACE, context.instance_id());
  auto loading = store->load(context.id(), key.hash, key.kind);
  auto loaded = co_await std::move(loading);
  if (loaded && *loaded && std::any_of((*loaded)->begin(), (*loaded)->end(), [](std::uint8_t b) { return b != 0; })) {
    co_return;
  }
  auto registering = anchor::set_instance_id(context, context.instance_id(), working_tree);
  auto registered = co_await std::move(registering);
  if (!registered) {
    base::kestrine_log(base::LogLevel::Warn, REPOSITORY_LOG_TARGET, "Failed to register instance: {}",
                       registered.error().display());
  }
}

}  // namespace

namespace {

constexpr std::string_view SWFS_NEEDS_SERVICE = "Loading a SWFS repository without using the service";

// A repository whose working copy is a mounted virtual file system is opened
// only where the mount manager runs (the service process): this process has
// none, so the open is refused.
RepositoryResult<void> refuse_mounted_working_copy(const config::RepositoryConfig& config) {
  if (config.vfs && config.vfs->vfs_type == config::VfsType::Swfs) {
    return std::unexpected(LibraryErrorKind(error_set::traced_error(SWFS_NEEDS_SERVICE)));
  }
  return {};
}

}  // namespace

std::filesystem::path repository_dot_dir(const std::filesystem::path& working_tree) {
  struct stat info {};
  const std::filesystem::path legacy = working_tree / LEGACY_DOT_DIRECTORY;
  if (::lstat(legacy.c_str(), &info) == 0) return legacy;
  return working_tree / DOT_DIRECTORY;
}

std::optional<repository::MaintenanceSettings> store_maintenance_settings(
    bool write_access, bool no_gc_or_dry_run, const std::optional<config::StoreConfig>& table) {
  if (!write_access || no_gc_or_dry_run) return std::nullopt;
  if (!table) return repository::DEFAULT_MAINTENANCE;
  return repository::MaintenanceSettings{table->max_capacity.value_or(0), table->eviction_delay.value_or(0),
                                         table->max_size.value_or(0), table->compaction_delay.value_or(0)};
}

}  // namespace kestrine::revision::local_repository

namespace kestrine::revision::repository {

boost::asio::awaitable<RepositoryResult<std::shared_ptr<RepositoryContext>>> open_repository(
    WriteTokenHold write_token, std::string path, RepositoryAccess access) {
  using namespace local_repository;
  // 1. The working tree and its dot directory (never a link).
  if (!vellumo::common::text::is_valid_utf8(path)) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidPath{vellumo::common::text::to_valid_utf8(path)}));
  }
  // The stores' first reads are jobs of the I/O pool: in a process that has
  // none running yet, a worker started now comes up while the folder, the
  // lock, the id and the configuration are read on this thread.
  if (access != RepositoryAccess::NoDisk) {
    std::shared_ptr<io::IoPool> pool = io::io_pool();
    if (pool->live() == 0) pool->submit([] {});
  }
  const std::filesystem::path working_tree(path);
  const std::filesystem::path dot = repository_dot_dir(working_tree);
  if (auto checked = check_dot_directory(dot); !checked) co_return std::unexpected(std::move(checked.error()));

  // 2. The exclusive lock, shared by every open of this process.
  std::shared_ptr<ExclusiveAccess> exclusive;
  if (access != RepositoryAccess::NoDisk) {
    auto taking = take_exclusive_access(dot);
    auto taken = co_await std::move(taking);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    exclusive = std::move(*taken);
  }

  // 3. The repository id. Without a whole identity file a folder whose
  // stores hold revisions is a damaged repository, not a missing (or
  // half-made) one: told apart, so that nobody lays a new history over it.
  auto id = read_id_file(dot / ID_FILE);
  if (!id) {
    const std::string_view damage = anchor::small_file_damage(dot / ID_FILE, id.error());
    auto checking = dot_stores_hold_revisions(dot);
    auto holds = co_await std::move(checking);
    if (!holds) co_return failure(std::move(holds), "Repository damaged");
    if (*holds) co_return repository_damaged(dot / ID_FILE, error_set::DAMAGED_IDENTITY, damage);
    co_return io_failure(id.error(), REPOSITORY_NOT_FOUND);
  }

  // 5. The configuration: a missing file is the defaults; one that cannot be
  // read or parsed in a repository whose stores hold revisions is damage.
  auto config = config::load_repository_config(dot / CONFIG_FILE);
  if (!config) {
    auto checking = dot_stores_hold_revisions(dot);
    auto holds = co_await std::move(checking);
    if (holds && *holds) {
      co_return repository_damaged(dot / CONFIG_FILE, error_set::DAMAGED_CONFIGURATION, configuration_damage(dot / CONFIG_FILE));
    }
    co_return failure(std::move(config), "Failed to load config file");
  }

  // 6-8. The identity commits carry.
  auto call = api::ExecutionContext::try_current();
  api::KestrineGlobalArgs globals{};
  if (call) globals = call->globals();
  std::optional<std::string> identity;
  if (!globals.identity.view().empty()) {
    identity = std::string(globals.identity.view());
    base::kestrine_log(base::LogLevel::Debug, REPOSITORY_LOG_TARGET, "Using given identity: {}", *identity);
  } else if (config->identity && !config->identity->empty()) {
    identity = *config->identity;
    base::kestrine_log(base::LogLevel::Debug, REPOSITORY_LOG_TARGET, "Using repository config identity: {}",
                       *identity);
  } else if (globals.offline == 0 && config->remote_url && !config->remote_url->empty()) {
    // The identity the remote's stored authentication names; a failed look-up
    // leaves the open without one.
    auto asking = remote_auth_identity(*config->remote_url);
    std::string cached = co_await std::move(asking);
    if (!cached.empty()) {
      identity = std::move(cached);
      base::kestrine_log(base::LogLevel::Debug, REPOSITORY_LOG_TARGET, "Using cached auth identity: {}", *identity);
      // 7. Kept for the next open; a failed save changes nothing.
      if (access == RepositoryAccess::Write) {
        config->identity = *identity;
        auto saving = config::save_repository_config(dot / CONFIG_FILE, *config);
        auto saved = co_await std::move(saving);
        if (!saved) {
          base::kestrine_log(base::LogLevel::Warn, REPOSITORY_LOG_TARGET, "Failed to save config file: {}",
                             saved.error().inner.display());
        }
      }
    }
  }
  if (call && identity && call->user_identity().empty()) call->set_user_identity(*identity);

  // 9. The remote, connected in the background.
  auto remote = repository_remote(*config, globals.offline != 0, *id);

  // 10. Store maintenance.
  auto maintenance = store_maintenance_settings(access == RepositoryAccess::Write,
                                                globals.no_gc != 0 || globals.dry_run != 0, config->store);

  // 11. The stores.
  LocalStores stores;
  if (access == RepositoryAccess::NoDisk) {
    auto making = memory_stores();
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made.error()));
    stores = std::move(*made);
  } else if (globals.in_memory != 0) {
    if (auto found = find_open_stores(dot)) {
      base::kestrine_log(base::LogLevel::Debug, REPOSITORY_LOG_TARGET, "Reusing cached in-memory stores");
      stores = std::move(*found);
    } else {
      auto making = memory_stores();
      auto made = co_await std::move(making);
      if (!made) co_return std::unexpected(std::move(made.error()));
      stores = std::move(*made);
      register_open_stores(dot, stores);
    }
  } else {
    auto opening = disk_stores(*config, dot, maintenance, !std::holds_alternative<repository::NoRemoteState>(remote->state()));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    stores = std::move(*opened);
  }

  // 12. A mutable store still in the initial format is typed before anything reads it.
  if (stores.mutable_store && stores.mutable_store->needs_upgrade()) {
    LocalRepositoryParts reader;
    reader.root = working_tree;
    reader.dot = dot;
    reader.id = *id;
    reader.stores = std::move(stores);
    reader.config = *config;
    reader.access = access;
    auto upgrading = upgrade_initial_store(std::move(reader), remote);
    auto upgraded = co_await std::move(upgrading);
    if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
    stores = std::move(*upgraded);
    // 13. The server's address and identity, as the awaited connection has them.
    auto recording = record_server_values(remote, *config, dot / CONFIG_FILE, access == RepositoryAccess::Write);
    co_await std::move(recording);
  }

  // 14. The instance id: the file, a registration of this path, or a new one.
  LocalRepositoryParts parts;
  parts.root = working_tree;
  parts.dot = dot;
  parts.id = *id;
  parts.stores = stores;
  parts.write_access = false;
  parts.config = *config;
  parts.store_settings = repository_store_settings(*config);
  parts.access = access;
  // The working-copy filter this context reads is handed to the final one, not read again.
  repository::FilterShare filter;
  {
    auto scanning = new_repository_context(parts);
    // The dot directory's own stores serve this working copy alone.
    const bool own_stores =
        !(config->shared_store_to_use && config->shared_store_to_use->use_shared_store.value_or(false));
    auto resolving =
        anchor::resolve_instance_id(*scanning, working_tree, access != RepositoryAccess::NoDisk, own_stores);
    auto instance = co_await std::move(resolving);
    if (!instance) co_return std::unexpected(std::move(instance.error()));
    parts.instance = *instance;
    filter = scanning->filter_share();
  }

  // 15. A mounted working copy needs the mount manager, which only the
  // service process holds.
  if (auto refused = refuse_mounted_working_copy(*config); !refused) co_return std::unexpected(std::move(refused.error()));

  // 16. The context.
  const bool writer = write_token != nullptr;
  parts.write_access = writer;
  parts.write_token = std::move(write_token);
  parts.exclusive_access = std::move(exclusive);
  parts.remote = std::move(remote);
  parts.maintenance = maintenance;
  std::shared_ptr<LocalRepositoryContext> context = new_repository_context(std::move(parts), std::move(filter));

  // 17. A reader is done.
  if (!writer) co_return std::shared_ptr<RepositoryContext>(std::move(context));

  // 18. The instance registration.
  {
    auto registering = register_instance(*context, working_tree);
    co_await std::move(registering);
  }

  // 19. Anchors older versions kept in files move into the store.
  {
    auto migrating = anchor::migrate_legacy_anchors(*context);
    auto migrated = co_await std::move(migrating);
    if (!migrated) co_return std::unexpected(std::move(migrated.error()));
  }

  // A commit a crash interrupted is rolled forward (or dropped) before any
  // command reads the anchors.
  if (access == RepositoryAccess::Write) {
    auto recovering = commit::recover_interrupted_commit(*context);
    auto recovered = co_await std::move(recovering);
    if (!recovered) co_return failure(std::move(recovered), "recovering an interrupted commit");
    // So is a sync's move of the anchors: the files are already the target's.
    auto finishing = anchor::recover_interrupted_move(*context);
    auto finished = co_await std::move(finishing);
    if (!finished) co_return failure(std::move(finished), "recovering an interrupted sync");
  }
  co_return std::shared_ptr<RepositoryContext>(std::move(context));
}

}  // namespace kestrine::revision::repository
