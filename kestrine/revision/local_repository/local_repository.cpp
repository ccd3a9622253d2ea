#include "kestrine/revision/local_repository/local_repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "common/text/utf8.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/config/files.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/file_lock.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/mutable_store.h"
#include "kestrine/storage/store_cache.h"

namespace kestrine::revision::local_repository {

namespace {

using error_set::LibraryErrorKind;

template <class Target, class T, class Source>
std::unexpected<Target> failure(std::expected<T, Source>&& result, std::string_view message,
                                std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::convert_error_with_location<Target>(
      std::move(result.error()), error_set::Location::with_context(site, message)));
}

RepositoryError io_failure(const io::IoError& error, std::string message,
                           std::source_location site = std::source_location::current()) {
  return RepositoryError(error_set::foreign_into_internal(error, message, site));
}

std::mutex& open_stores_lock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, LocalStores>& open_stores() {
  static std::map<std::string, LocalStores> table;
  return table;
}

class LocalRepository final : public repository::Repository {
 public:
  explicit LocalRepository(std::shared_ptr<const LocalRepositoryParts> parts) : parts_(std::move(parts)) {}
  boost::asio::awaitable<repository::RepositoryResult<std::shared_ptr<repository::RepositoryContext>>> context(
      base::AddressContext id) override {
    // A context of its own, with a cell of its own made from the outcome of
    // the opened repository's connection (never `Pending`).
    std::shared_ptr<repository::RemoteConnectionCell> cell;
    if (parts_->remote) {
      auto outcome = co_await repository::connection(*parts_->remote);
      cell = std::make_shared<repository::RemoteConnectionCell>(repository::connection_cell_from_result(std::move(outcome)));
    }
    co_return std::shared_ptr<repository::RepositoryContext>(
        std::make_shared<LocalRepositoryContext>(parts_, id, std::move(cell)));
  }

 private:
  std::shared_ptr<const LocalRepositoryParts> parts_;
};

std::uint64_t now_unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

LocalRepositoryContext::LocalRepositoryContext(std::shared_ptr<const LocalRepositoryParts> parts,
                                               base::AddressContext id,
                                               std::shared_ptr<repository::RemoteConnectionCell> remote)
    : parts_(std::move(parts)), id_(id), remote_error_(error_set::transport_error_no_remote()), remote_(std::move(remote)) {
  if (!remote_) remote_ = std::make_shared<repository::RemoteConnectionCell>(repository::NoRemoteState{});
  auto loaded = filter::load_working_copy_filter(parts_->root, parts_->dot);
  filter_ = loaded ? std::make_shared<filter::PathFilter>(std::move(*loaded)) : std::make_shared<filter::PathFilter>();
}

LocalRepositoryContext::LocalRepositoryContext(std::shared_ptr<const LocalRepositoryParts> parts,
                                               base::AddressContext id,
                                               std::shared_ptr<repository::RemoteConnectionCell> remote,
                                               repository::FilterShare filter)
    : parts_(std::move(parts)),
      id_(id),
      filter_(std::move(filter.filter)),
      filter_lock_(std::move(filter.lock)),
      remote_error_(error_set::transport_error_no_remote()),
      remote_(std::move(remote)) {
  if (!remote_) remote_ = std::make_shared<repository::RemoteConnectionCell>(repository::NoRemoteState{});
  if (!filter_ || !filter_lock_) {
    auto loaded = filter::load_working_copy_filter(parts_->root, parts_->dot);
    filter_ = loaded ? std::make_shared<filter::PathFilter>(std::move(*loaded)) : std::make_shared<filter::PathFilter>();
    filter_lock_ = std::make_shared<std::mutex>();
  }
}

filter::MatchResult LocalRepositoryContext::match_path_rules(const filter::FilterVerdict& parent,
                                                             const paths::RepoPath& path, bool is_dir,
                                                             std::uint8_t options) {
  // The rule lists never change once the filter is built, and the match reads
  // nothing else: no lock (the lock guards the verdict cache of the look-ups below).
  return filter::match_path_rules(std::as_const(*filter_), parent, path, is_dir, options);
}

filter::MatchResult LocalRepositoryContext::match_entry_rules(const filter::FilterVerdict& parent,
                                                              const paths::RepoPath& folder, std::string_view name,
                                                              bool is_dir, std::uint8_t options) {
  return filter::match_entry_rules(std::as_const(*filter_), parent, folder, name, is_dir, options);
}

filter::FilterVerdict LocalRepositoryContext::filter_matches(const paths::RepoPath& path) {
  std::lock_guard hold(*filter_lock_);
  return filter::filter_matches(*filter_, path);
}

bool LocalRepositoryContext::path_filtered_out(const paths::RepoPath& path, bool is_dir, std::uint8_t lists) {
  std::lock_guard hold(*filter_lock_);
  return filter::path_is_filtered_out(*filter_, path, is_dir, lists);
}

boost::asio::awaitable<repository::RepositoryResult<repository::StateHandle>> LocalRepositoryContext::read_state_data(
    base::Hash address) {
  auto state = co_await state::read_state_data(*this, address);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return repository::StateHandle(*state);
}

std::shared_ptr<repository::Repository> LocalRepositoryContext::repository() const {
  return std::make_shared<LocalRepository>(parts_);
}

repository::StoreSettings repository_store_settings(const config::RepositoryConfig& config) {
  repository::StoreSettings settings;
  auto call = api::ExecutionContext::try_current();
  const bool cache = call && call->globals().cache != 0;
  const bool mounted = config.vfs && config.vfs->vfs_type == config::VfsType::Swfs;
  settings.keep_fetched = cache || mounted;
  settings.direct_write = config.file && config.file->direct_write.value_or(false);
  return settings;
}

std::shared_ptr<LocalRepositoryContext> new_repository_context(LocalRepositoryParts parts) {
  auto shared = std::make_shared<const LocalRepositoryParts>(std::move(parts));
  return std::make_shared<LocalRepositoryContext>(shared, shared->id, shared->remote);
}

std::shared_ptr<LocalRepositoryContext> new_repository_context(LocalRepositoryParts parts,
                                                               repository::FilterShare filter) {
  auto shared = std::make_shared<const LocalRepositoryParts>(std::move(parts));
  return std::make_shared<LocalRepositoryContext>(shared, shared->id, shared->remote, std::move(filter));
}

void register_open_stores(const std::filesystem::path& dot, LocalStores stores) {
  std::lock_guard hold(open_stores_lock());
  open_stores()[dot.lexically_normal().string()] = std::move(stores);
}

std::optional<LocalStores> find_open_stores(const std::filesystem::path& dot) {
  std::lock_guard hold(open_stores_lock());
  auto found = open_stores().find(dot.lexically_normal().string());
  if (found == open_stores().end()) return std::nullopt;
  return found->second;
}

void forget_open_stores(const std::filesystem::path& dot) {
  std::lock_guard hold(open_stores_lock());
  open_stores().erase(dot.lexically_normal().string());
}

boost::asio::awaitable<LocalResult<std::shared_ptr<LocalRepositoryContext>>> create_local_repository(
    CreateLocalRepository request) {
  // 1. The path, and the new working copy's identifier.
  const std::string path_text = request.path.string();
  if (!vellumo::common::text::is_valid_utf8(path_text)) {
    co_return std::unexpected(RepositoryError::make(error_set::InvalidPath{path_text}));
  }
  const base::InstanceId instance = anchor::new_instance_id();

  // 2. The kind of working copy. A mounted one is made by the mount manager,
  // which only the service process holds; this process has none.
  if (request.config.vfs && request.config.vfs->vfs_type == config::VfsType::Swfs) {
    co_return std::unexpected(
        RepositoryError(error_set::traced_error("Attempting to create an SWFS instance outside the service")));
  }
  const std::filesystem::path dot = request.path / DOT_DIRECTORY;

  // 3. The dot directory.
  auto create_dir_all_awaitable = io::create_dir_all(dot);
  auto created = co_await std::move(create_dir_all_awaitable);
  if (!created) {
    co_return std::unexpected(
        io_failure(created.error(), "Failed to create repository, unable to create directory " + dot.string()));
  }

  // 4. One create of the folder at a time, in any process, up to the identity
  // file, which is written last: a folder without it is what a stopped create
  // left, and is laid out again here.
  CreationHold creation = request.creation;
  if (!creation) {
    auto locking = lock_repository_creation(request.path);
    auto locked = co_await std::move(locking);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    creation = std::move(*locked);
  }

  // A finished repository that lost its identity file (or any other small
  // file) still holds its revisions: laying it out again would start a new
  // history over them. Refused before anything is written.
  {
    auto refusing = refuse_create_over_revisions(dot);
    auto refused = co_await std::move(refusing);
    if (!refused) co_return std::unexpected(std::move(refused.error()));
  }

  // 5. What a create stopped before its seal left at the temporary names of
  // the identity and instance files goes: until the seal no open writes them,
  // and the creation lock keeps every other create out.
  if (!repository_is_sealed(dot)) {
    auto clearing = clear_leftover_temporaries(dot, true);
    co_await std::move(clearing);
  }

  // 6. The stores.
  bool in_memory = false;
  if (request.in_memory) {
    in_memory = *request.in_memory;
  } else if (auto call = api::ExecutionContext::try_current()) {
    in_memory = call->globals().in_memory != 0;
  }
  LocalStores stores;
  if (in_memory) {
    const storage::ImmutableStoreOptions immutable_options{};
    auto open_awaitable = storage::LocalImmutableStore::open(std::nullopt, immutable_options);
    auto immutable_store = co_await std::move(open_awaitable);
    if (!immutable_store) co_return failure<RepositoryError>(std::move(immutable_store), "Failed to create local store");
    auto open_awaitable_2 = storage::MutableStore::open(std::nullopt);
    auto mutable_store = co_await std::move(open_awaitable_2);
    if (!mutable_store) co_return failure<RepositoryError>(std::move(mutable_store), "Failed to create local store");
    stores.immutable = std::move(*immutable_store);
    stores.mutable_store = std::move(*mutable_store);
    register_open_stores(dot, stores);
  } else {
    // The stores of the remote's shared store (which must exist), or of the
    // dot directory.
    auto locating = shared_store_for_repository(request.config);
    auto located = co_await std::move(locating);
    if (!located) co_return failure<RepositoryError>(std::move(located), "Failed to access shared store");
    const std::filesystem::path folder = *located ? **located : dot;
    const storage::ImmutableStoreOptions immutable_options{};
    auto get_or_create_immutable_store_awaitable = storage::get_or_create_immutable_store(folder, immutable_options);
    auto immutable_store = co_await std::move(get_or_create_immutable_store_awaitable);
    if (!immutable_store) {
      co_return failure<RepositoryError>(std::move(immutable_store), "Failed to create data store for repository");
    }
    const storage::MutableStoreOptions mutable_options{};
    auto get_or_create_mutable_store_awaitable = storage::get_or_create_mutable_store(folder, mutable_options);
    auto mutable_store = co_await std::move(get_or_create_mutable_store_awaitable);
    if (!mutable_store) {
      co_return failure<RepositoryError>(std::move(mutable_store), "Failed to create data store for repository");
    }
    stores.immutable = std::move(*immutable_store);
    stores.mutable_store = std::move(*mutable_store);
  }

  // 5. The instance file, once nothing refuses the create.
  auto write_instance_id_file_awaitable = anchor::write_instance_id_file(dot / anchor::INSTANCE_FILE, instance);
  auto instance_written = co_await std::move(write_instance_id_file_awaitable);
  if (!instance_written) co_return std::unexpected(io_failure(instance_written.error(), std::string(anchor::WRITE_INSTANCE_FAILED)));

  // 7. The context.
  LocalRepositoryParts parts;
  parts.root = request.path;
  parts.dot = dot;
  parts.id = request.id;
  parts.instance = instance;
  parts.stores = stores;
  parts.write_access = true;
  parts.write_token = request.write_token;
  parts.config = request.config;
  parts.store_settings = repository_store_settings(request.config);
  std::shared_ptr<LocalRepositoryContext> context = new_repository_context(std::move(parts));

  // 8. The instance registration.
  auto registered = co_await anchor::set_instance_id(*context, instance, request.path);
  if (!registered) co_return failure<RepositoryError>(std::move(registered), "Failed to create local store");

  // 9. The default branch, unless it exists already. Only a record that is
  // not there is "no branch": one that cannot be read fails the creation
  // rather than being replaced by a new branch.
  auto existing = co_await branch::get_branch_metadata(*context, request.default_branch);
  if (!existing && !existing.error().holds<error_set::BranchNotFound>()) {
    co_return failure<RepositoryError>(std::move(existing), "Failed to create branch");
  }
  if (!existing) {
    branch::CreateBranch args;
    args.name = request.default_branch_name;
    args.id = request.default_branch;
    args.creator = request.config.identity.value_or("");
    args.created = now_unix_millis();
    auto create_branch_awaitable = branch::create_branch(*context, std::move(args));
    auto made = co_await std::move(create_branch_awaitable);
    if (!made) co_return failure<RepositoryError>(std::move(made), "Failed to create branch");
  }

  // 10. The current anchor stands on the default branch.
  auto anchored = co_await anchor::store_current_anchor_branch(*context, request.default_branch);
  if (!anchored) co_return failure<RepositoryError>(std::move(anchored), "Failed to serialize repository anchor");

  // 11. The configuration.
  auto save_repository_config_awaitable = config::save_repository_config(dot / CONFIG_FILE, request.config);
  auto saved = co_await std::move(save_repository_config_awaitable);
  if (!saved) co_return std::unexpected(RepositoryError(std::move(saved.error())));

  // 12. Everything on disk, then the identity file that marks it finished.
  auto flushed = co_await repository::flush_stores(*context);
  if (!flushed) {
    co_return std::unexpected(error_set::convert_error_with_location<RepositoryError>(
        std::move(flushed.error()), error_set::Location::at(std::source_location::current())));
  }
  if (request.seal) {
    auto sealed = co_await seal_local_repository(dot, request.id);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  }
  co_return context;
}

boost::asio::awaitable<LocalResult<CreationHold>> lock_repository_creation(const std::filesystem::path& working_tree) {
  auto create_dir_all_awaitable = io::create_dir_all(working_tree);
  auto made = co_await std::move(create_dir_all_awaitable);
  if (!made) {
    co_return std::unexpected(
        io_failure(made.error(), "Failed to create repository, unable to create directory " + working_tree.string()));
  }
  // The lock is taken on the folder itself, which the path may name through a link (a lock file
  // is never opened through one): the folder the path resolves to.
  std::error_code unresolved;
  std::filesystem::path folder = std::filesystem::canonical(working_tree, unresolved);
  if (unresolved) folder = working_tree;
  auto waiting = io::wait_for_file_lock(folder);
  auto locked = co_await std::move(waiting);
  if (!locked) {
    co_return std::unexpected(io_failure(locked.error(), "Failed to lock " + working_tree.string() + " for a create"));
  }
  co_return CreationHold(std::make_shared<io::FileLockGuard>(std::move(*locked)));
}

std::string lost_identity_message(const std::filesystem::path& dot) {
  return "the repository in " + dot.string() + " " + std::string(LOST_IDENTITY_TEXT) + " " + (dot / ID_FILE).string() +
         "; its stores hold revisions";
}

boost::asio::awaitable<LocalResult<bool>> store_holds_branch_head(storage::MutableStore& store) {
  auto checking = anchor::store_holds_branch_head(store);
  auto holds = co_await std::move(checking);
  if (!holds) co_return failure<RepositoryError>(std::move(holds), "checking for revisions");
  co_return *holds;
}

boost::asio::awaitable<LocalResult<bool>> dot_stores_hold_revisions(const std::filesystem::path& dot) {
  struct stat info {};
  if (::lstat((dot / "mutable").c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) co_return false;
  auto opening = storage::get_or_create_mutable_store(dot);
  auto store = co_await std::move(opening);
  if (!store) co_return failure<RepositoryError>(std::move(store), "opening the repository's mutable store");
  auto checking = store_holds_branch_head(**store);
  co_return co_await std::move(checking);
}

boost::asio::awaitable<LocalResult<void>> refuse_create_over_revisions(const std::filesystem::path& dot) {
  auto checking = dot_stores_hold_revisions(dot);
  auto holds = co_await std::move(checking);
  if (!holds) co_return std::unexpected(std::move(holds.error()));
  if (!*holds) co_return LocalResult<void>{};
  const std::filesystem::path id_file = dot / ID_FILE;
  io::IoOpenOptions options;
  options.read = true;
  options.no_follow = true;
  auto prefix = io::read_small_prefix_now(id_file, options, 16);
  if (prefix && prefix->size() >= 16) {
    co_return std::unexpected(RepositoryError::make(error_set::RepositoryAlreadyExists{dot.parent_path().string()}));
  }
  const io::IoError read_error =
      prefix ? io::IoError::custom(io::IoErrorKind::UnexpectedEof, "failed to fill whole buffer") : prefix.error();
  co_return std::unexpected(RepositoryError::make(error_set::RepositoryDamaged{
      id_file.string(), std::string(error_set::DAMAGED_IDENTITY),
      std::string(anchor::small_file_damage(id_file, read_error)), false}));
}

bool repository_is_sealed(const std::filesystem::path& dot) {
  struct stat info {};
  return ::lstat((dot / ID_FILE).c_str(), &info) == 0;
}

namespace {

constexpr std::string_view UNRECORDED_DOT_FILES[] = {ID_FILE, anchor::INSTANCE_FILE};

bool sixteen_hex_digits(std::string_view text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::span<const std::string_view> unrecorded_dot_files() { return UNRECORDED_DOT_FILES; }

bool is_leftover_temporary_of(std::string_view name, std::string_view file) {
  // "<file>.tmp", or a name drawn beside it, then nothing, the removal mark
  // of a take-back, or the placing name of a rename.
  const std::string given = std::string(file) + ".tmp";
  if (!name.starts_with(given)) return false;
  name.remove_prefix(given.size());
  if (name.size() >= 17 && name[0] == '.' && sixteen_hex_digits(name.substr(1, 16))) name.remove_prefix(17);
  constexpr std::string_view suffix = ".~kestrinetemp";
  constexpr std::string_view placing = ".placing-";
  if (name.empty() || name == ".removing.~kestrinetemp") return true;
  if (!name.starts_with(placing)) return false;
  name.remove_prefix(placing.size());
  return name.size() == 16 + suffix.size() && sixteen_hex_digits(name.substr(0, 16)) && name.substr(16) == suffix;
}

std::size_t clear_leftover_temporaries_blocking(const std::filesystem::path& dot, bool dot_files) {
  constexpr const char* target = "kestrine_revision::local_repository";
  const int folder = ::open(dot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return 0;
  DIR* listing = ::fdopendir(folder);
  if (listing == nullptr) {
    ::close(folder);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  std::size_t removed = 0;
  for (const std::string& name : names) {
    if (revision::fs::is_file_write_record_name(name)) {
      auto taken = revision::fs::take_back_file_write_blocking(dot / name);
      if (!taken) {
        base::kestrine_log(base::LogLevel::Warn, target, "The record {} of a stopped file write stays: {}",
                           (dot / name).string(), taken.error().to_string());
        continue;
      }
      removed += *taken;
      continue;
    }
    if (!dot_files) continue;
    const bool ours = std::any_of(std::begin(UNRECORDED_DOT_FILES), std::end(UNRECORDED_DOT_FILES),
                                  [&](std::string_view file) { return is_leftover_temporary_of(name, file); });
    if (!ours) continue;
    // Only a regular file: the writers make nothing else.
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlinkat(folder, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      base::kestrine_log(base::LogLevel::Warn, target, "The temporary {} of a stopped write stays: {}",
                         (dot / name).string(), io::IoError::last_os_error().to_string());
      continue;
    }
    base::kestrine_log(base::LogLevel::Debug, target, "Removed {}, left by a stopped write", (dot / name).string());
    ++removed;
  }
  ::closedir(listing);
  return removed;
}

boost::asio::awaitable<std::size_t> clear_leftover_temporaries(std::filesystem::path dot, bool dot_files) {
  auto job = [dot = std::move(dot), dot_files]() { return clear_leftover_temporaries_blocking(dot, dot_files); };
  auto blocking = io::run_blocking<std::size_t>(std::move(job));
  co_return co_await std::move(blocking);
}

boost::asio::awaitable<LocalResult<void>> seal_local_repository(const std::filesystem::path& dot,
                                                                const base::AddressContext& id) {
  const std::filesystem::path id_path = dot / ID_FILE;
  std::filesystem::path temporary = id_path;
  temporary += ".tmp";
  // Made anew beside the file (nothing standing at the temporary name is
  // followed, replaced or removed), synced and renamed over it.
  auto writing = io::write_made_then_rename(temporary, id_path,
                                            io::SharedBytes::copy_of(std::span<const std::uint8_t>(id.bytes)), true,
                                            false, nullptr, io::psync::TemporaryPlace::Beside);
  auto written = co_await std::move(writing);
  if (!written) {
    co_return std::unexpected(io_failure(
        written.error().error, "Failed to write local repository state in created tracking directory " + id_path.string()));
  }
  auto syncing = io::sync_folder_of(id_path);
  auto synced = co_await std::move(syncing);
  if (!synced) {
    co_return std::unexpected(io_failure(synced.error(), "Failed to sync the repository folder " + dot.string()));
  }
  co_return LocalResult<void>{};
}

}  // namespace kestrine::revision::local_repository
