// Creating a repository on disk as the repository-create command does: its
// name, the dot directory (an old one replaced only with `force`), the
// repository on the server when the create is online (before anything is
// written to the disk), the layout and default branch, the metadata record and the name-to-id item, a
// flush and the "repositoryCreate" event. A create that fails after it made
// the dot directory removes it again, so that a retry is not told that a
// repository already exists.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/text/utf8.h"
#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/kestrine_string.h"
#include "kestrine/base/log.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/base/url.h"
#include "kestrine/config/files.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/local_repository/create_on_server.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/repository/repository_helpers.h"
#include "kestrine/config/shared_store.h"
#include "kestrine/storage/mutable_store.h"
#include "kestrine/storage/store_factory.h"

namespace kestrine::revision::local_repository {

namespace {

using error_set::LibraryErrorKind;
using repository::RepositoryResult;

constexpr std::string_view REPOSITORY_LOG_TARGET = "kestrine_revision::repository";
constexpr std::string_view DEFAULT_BRANCH_NAME = "main";

template <class T, class Source>
std::unexpected<LibraryErrorKind> failure(std::expected<T, Source>&& result, std::string_view message,
                                          std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
      std::move(result.error()), error_set::Location::with_context(site, message)));
}

std::unexpected<LibraryErrorKind> internal(std::string message,
                                           std::source_location site = std::source_location::current()) {
  return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(std::move(message), site)));
}

std::unexpected<LibraryErrorKind> invalid_arguments(std::string message) {
  return std::unexpected(LibraryErrorKind::make(error_set::InvalidArguments{std::move(message)}));
}

std::uint64_t now_unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// What this create made on disk, removed again unless it is kept: the dot
// directory, and the working folder when the create made it and it is empty.
class CreatedLayout {
 public:
  CreatedLayout(std::filesystem::path working_tree, std::filesystem::path dot, bool made_working_tree)
      : working_tree_(std::move(working_tree)), dot_(std::move(dot)), made_working_tree_(made_working_tree) {}
  void keep() { kept_ = true; }
  bool kept() const { return kept_; }

  // Removes the made entries (a link among them is removed, never followed).
  boost::asio::awaitable<void> remove() {
    if (kept_) co_return;
    kept_ = true;
    // In-memory stores the create registered for the folder go with it.
    forget_open_stores(dot_);
    auto removing = io::remove_dir_all(dot_);
    auto removed = co_await std::move(removing);
    if (!removed && !io::is_absent(removed.error())) {
      base::kestrine_log(base::LogLevel::Warn, REPOSITORY_LOG_TARGET,
                         "Failed to remove the half-made repository {}: {}", dot_.string(), removed.error().to_string());
      co_return;
    }
    if (made_working_tree_) {
      auto removing_tree = io::remove_dir(working_tree_);
      (void)co_await std::move(removing_tree);  // a folder something was put in stays
    }
  }

 private:
  std::filesystem::path working_tree_;
  std::filesystem::path dot_;
  bool made_working_tree_ = false;
  bool kept_ = false;
};

// The repository metadata record: name, description, default branch, its
// name, creator and time of creation, in one blob.
RepositoryResult<metadata::MetadataBlob> repository_metadata_blob(std::string_view name, std::string_view description,
                                                                  const base::AddressContext& default_branch,
                                                                  std::string_view creator, std::uint64_t created) {
  constexpr std::string_view context = "Failed to store repository metadata";
  metadata::MetadataBlob blob = metadata::new_metadata();
  if (auto set = metadata::metadata_set_bytes(blob, "name", name); !set) return failure(std::move(set), context);
  if (auto set = metadata::metadata_set_bytes(blob, "description", description); !set) {
    return failure(std::move(set), context);
  }
  if (auto set = metadata::metadata_set_id(blob, "default-branch", default_branch); !set) {
    return failure(std::move(set), context);
  }
  if (auto set = metadata::metadata_set_bytes(blob, "default-branch-name", DEFAULT_BRANCH_NAME); !set) {
    return failure(std::move(set), context);
  }
  if (auto set = metadata::metadata_set_bytes(blob, "creator", creator); !set) return failure(std::move(set), context);
  if (auto set = metadata::metadata_set_u64(blob, "created", created); !set) return failure(std::move(set), context);
  return blob;
}

// The steps after the layout: metadata record, its address, the name-to-id
// item and the flush.
boost::asio::awaitable<RepositoryResult<void>> write_repository_items(const LocalRepositoryContext& context,
                                                                      std::string name, std::string description,
                                                                      base::AddressContext default_branch,
                                                                      std::string creator) {
  auto blob = repository_metadata_blob(name, description, default_branch, creator, now_unix_millis());
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  auto storing = branch::store_metadata(context, *blob);
  auto address = co_await std::move(storing);
  if (!address) co_return failure(std::move(address), "storing metadata");

  auto store = context.has_write_access() ? context.mutable_store() : nullptr;
  if (!store) co_return std::unexpected(LibraryErrorKind::make(error_set::WriteRequired{}));
  const keys::TypedStoreKey metadata_key =
      keys::repository_store_key_for_id(keys::KEY_NAMESPACE, "repository-metadata", context.id());
  storage::MutableValue metadata_value{};
  std::copy(address->bytes.begin(), address->bytes.end(), metadata_value.begin());
  auto storing_address = store->store(context.id(), metadata_key.hash, metadata_value, metadata_key.type);
  auto stored_address = co_await std::move(storing_address);
  if (!stored_address) co_return failure(std::move(stored_address), "storing metadata hash");

  const keys::TypedStoreKey name_key = keys::repository_store_key(keys::KEY_NAMESPACE, "id", name);
  storage::MutableValue name_value{};
  const base::AddressContext id = context.id();
  std::copy(id.bytes.begin(), id.bytes.end(), name_value.begin());
  const base::AddressContext unset_context{};
  auto storing_name = store->store(unset_context, name_key.hash, name_value, name_key.type);
  auto stored_name = co_await std::move(storing_name);
  if (!stored_name) co_return failure(std::move(stored_name), "storing name-to-id mapping");

  auto flushing = repository::flush_stores(context);
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return RepositoryResult<void>{};
}


std::unexpected<LibraryErrorKind> io_step_failure(const std::error_code& error, std::string message,
                                                  std::source_location site = std::source_location::current()) {
  return std::unexpected(LibraryErrorKind(
      error_set::traced_error_with_context(error_set::StringError(error.message()), std::move(message), site)));
}

// The remote's shared store under `root`: kept when it is there; a store of
// the earlier layout (one folder up) for the same remote is moved into
// place; else a new one is made and registered. Without a configured folder
// the root becomes the remote's default shared store in the global
// configuration.
boost::asio::awaitable<std::expected<void, LibraryErrorKind>> settle_remote_shared_store(
    const config::SharedStoreToUseConfig& choice, const std::string& remote, const std::filesystem::path& root) {
  if (find_shared_store_dir(root)) co_return std::expected<void, LibraryErrorKind>{};
  const std::filesystem::path store_folder = root / "shared_store";
  bool moved = false;
  const std::filesystem::path parent = root.parent_path();
  if (!parent.empty() && parent != root) {
    if (auto earlier = find_shared_store_dir(parent)) {
      const std::filesystem::path named = earlier->filename() == "global_store" ? *earlier / "global.toml"
                                                                                : *earlier / "shared_store.toml";
      auto loading = config::load_config_file<config::SharedStoreConfig>(named);
      auto earlier_config = co_await std::move(loading);
      if (earlier_config) {
        auto same = same_remote_url(earlier_config->remote_url, remote);
        if (same && *same) {
          std::error_code ec;
          std::filesystem::create_directories(root, ec);
          if (ec) co_return io_step_failure(ec, fmt::format("creating shared store directory {}", root.string()));
          std::filesystem::rename(*earlier, store_folder, ec);
          if (ec) {
            co_return io_step_failure(
                ec, fmt::format("migrating legacy shared store {} to {}", earlier->string(), store_folder.string()));
          }
          moved = true;
        }
      }
    }
  }
  if (!moved) {
    base::kestrine_log(base::LogLevel::Warn, SHARED_STORE_LOG_TARGET,
                       "Creating new shared store for remote {} in shared store at {}", remote, store_folder.string());
    storage::install_store_factory();
    auto making = config::create_shared_store(remote, store_folder, store_folder);
    auto made = co_await std::move(making);
    if (!made) co_return failure(std::move(made), "creating shared store");
  }
  if (choice.shared_store_path || remote.empty()) co_return std::expected<void, LibraryErrorKind>{};
  const std::string root_text = root.string();
  if (!vellumo::common::text::is_valid_utf8(root_text)) co_return std::expected<void, LibraryErrorKind>{};
  auto loading = config::load_global_config();
  auto global = co_await std::move(loading);
  if (!global) co_return failure(std::move(global), "loading global config");
  auto set = config::set_default_shared_store(*global, remote, root_text);
  if (!set) co_return internal("setting default shared store path: " + set.error());
  auto saving = config::save_global_config(std::move(*global));
  auto saved = co_await std::move(saving);
  if (!saved) co_return failure(std::move(saved), "saving global config");
  co_return std::expected<void, LibraryErrorKind>{};
}

}  // namespace

}  // namespace kestrine::revision::local_repository

namespace kestrine::revision::repository {

boost::asio::awaitable<RepositoryResult<base::AddressContext>> create_repository(CreateRepositoryArgs args) {
  using namespace local_repository;
  auto call = api::ExecutionContext::try_current();
  api::KestrineGlobalArgs globals{};
  if (call) globals = call->globals();

  // 1. The repository path.
  auto resolved = paths::resolve_user_path(globals.repository_path.view());
  if (!resolved) co_return failure(std::move(resolved), "resolving repository path");
  const std::filesystem::path working_tree = *resolved;

  // 2. The requested id: 32 hexadecimal digits of a non-zero id, else a new one.
  base::AddressContext id = base::new_time_ordered_id();
  if (auto requested = base::context_from_hex(args.id); requested && *requested != base::AddressContext{}) {
    id = *requested;
  }

  // 3-5. The shared store the global configuration or the arguments choose.
  auto loading_global = config::load_global_config();
  auto global = co_await std::move(loading_global);
  if (!global) co_return failure(std::move(global), "loading global config");
  std::optional<std::string_view> shared_path;
  if (!args.shared_store_path.empty()) shared_path = args.shared_store_path;
  auto shared = resolve_shared_store_choice(global->use_shared_store_automatically.value_or(false),
                                            args.use_shared_store, shared_path);
  if (!shared) co_return failure(std::move(shared), "resolving shared store config");

  // 6-7. The remote and the name.
  const bool local_only = globals.offline != 0 || globals.local != 0;
  RepositoryUrl url;
  const std::string& text = args.repository_url;
  if (!text.empty()) {
    if (!local_only && text.find("://") == std::string::npos && text.find('/') == std::string::npos) {
      co_return invalid_arguments(fmt::format(
          "repository URL '{}' must include a host name, pass --offline to create a local repository named '{}'",
          text, text));
    }
    auto parsed = parse_repository_url(text, local_only);
    if (!parsed) co_return failure(std::move(parsed), "parsing repository URL");
    url = std::move(*parsed);
  } else {
    if (!local_only) {
      co_return invalid_arguments(
          "a repository URL is required, pass --offline to create a local repository named after the current "
          "directory");
    }
    auto derived = derive_repository_name(working_tree.string());
    if (!derived) co_return internal("Unable to derive repository name from path");
    url.name = std::move(*derived);
  }
  if (!valid_repository_name(url.name)) {
    if (text.empty()) {
      co_return internal(fmt::format("Directory name '{}' is not a valid repository name, pass a name or URL", url.name));
    }
    if (local_only) {
      co_return internal(fmt::format(
          "'{}' is not a valid repository name, names may hold letters, digits, '/', '-', '_' and '.'; include a "
          "scheme such as kestrine:// to name a remote",
          url.name));
    }
    co_return internal("Invalid repository URL");
  }

  // 8. The dot directory: an existing repository is replaced only with
  // `force`; what a stopped create left (no identity file) is replaced anyway.
  const std::filesystem::path dot = repository_dot_dir(working_tree);
  const bool replaces = entry_exists(dot);
  if (repository_is_sealed(dot) && globals.force == 0) {
    // One whose identity file is damaged while its stores hold revisions is
    // named damaged, not merely existing.
    auto refusing = refuse_create_over_revisions(dot);
    auto refused = co_await std::move(refusing);
    if (!refused && refused.error().holds<error_set::RepositoryDamaged>()) {
      co_return failure(std::move(refused), "creating local repository on disk");
    }
    co_return std::unexpected(LibraryErrorKind::make(error_set::RepositoryAlreadyExists{working_tree.string()}));
  }

  // 10. A repository on a server is made there first, before anything reaches
  // the disk: a refused create leaves the folder (and a repository `force`
  // would replace) as it was.
  std::string authorized_identity;
  if (!local_only && !url.remote.empty()) {
    ServerCreate server;
    server.remote_url = url.remote;
    server.identity = std::string(globals.identity.view());
    server.id = id;
    server.name = url.name;
    server.description = args.description;
    server.default_branch = keys::name_hash_id(DEFAULT_BRANCH_NAME);
    server.default_branch_name = std::string(DEFAULT_BRANCH_NAME);
    server.created_millis = now_unix_millis();
    auto creating_remote = create_on_server(std::move(server));
    auto created_remote = co_await std::move(creating_remote);
    if (!created_remote) co_return std::unexpected(std::move(created_remote.error()));
    authorized_identity = std::move(*created_remote);
  }

  if (replaces && globals.force != 0) {
    auto removing = io::remove_dir_all(dot);
    auto removed = co_await std::move(removing);
    if (!removed) {
      co_return std::unexpected(LibraryErrorKind(error_set::foreign_into_internal(
          removed.error(), "removing previous repository in path " + working_tree.string(),
          std::source_location::current())));
    }
  }

  // 11-12. The creator and the configuration.
  const std::string creator(globals.identity.view());
  config::RepositoryConfig repository_config;
  repository_config.remote_url = url.remote;
  if (!creator.empty()) {
    repository_config.identity = creator;
  } else if (!authorized_identity.empty()) {
    repository_config.identity = authorized_identity;
  }
  if (shared->use_shared_store) {
    repository_config.shared_store_to_use = config::SharedStoreToUseConfig{true, shared->path};
  }
  config::StoreConfig store_table;
  store_table.max_capacity = DEFAULT_MAINTENANCE.max_capacity;
  store_table.eviction_delay = DEFAULT_MAINTENANCE.eviction_delay;
  store_table.max_size = DEFAULT_MAINTENANCE.max_size;
  store_table.compaction_delay = DEFAULT_MAINTENANCE.compaction_delay;
  repository_config.store = store_table;
  repository_config.file = config::FileConfig{false, false};
  config::VfsConfig vfs;
  vfs.vfs_type = args.vfs == 0 ? config::VfsType::None : config::VfsType::Swfs;
  repository_config.vfs = vfs;
  if (vfs.vfs_type == config::VfsType::Swfs && !shared->use_shared_store) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error_with_context(
        error_set::StringError("Using SWFS without using a shared store"), "Error validating repository config",
        std::source_location::current())));
  }

  // The remote's shared store, made when it does not exist yet.
  if (shared->use_shared_store) {
    if (url.remote.empty()) co_return internal("no remote url");
    auto resolving = resolve_shared_store_path(*repository_config.shared_store_to_use, url.remote);
    auto root = co_await std::move(resolving);
    if (!root) co_return failure(std::move(root), "resolving shared store config");
    auto settling = settle_remote_shared_store(*repository_config.shared_store_to_use, url.remote, *root);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
  }

  // 13. The write token, held until the create returns.
  auto locking = lock_write_token(acquire_write_token(working_tree));
  auto token = co_await std::move(locking);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // One create of the folder at a time, in any process, up to the seal.
  const bool made_working_tree = !entry_exists(working_tree);
  auto holding = local_repository::lock_repository_creation(working_tree);
  auto creation = co_await std::move(holding);
  if (!creation) co_return failure(std::move(creation), "creating local repository on disk");
  // Another create of the same folder may have finished while this one
  // waited: it is not overwritten.
  if (repository_is_sealed(dot)) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::RepositoryAlreadyExists{working_tree.string()}));
  }
  // Nor is one that lost its identity file while its stores hold revisions:
  // it is refused before anything is made, so that the failure's clean-up
  // below never removes it.
  {
    auto refusing = refuse_create_over_revisions(dot);
    auto refused = co_await std::move(refusing);
    if (!refused) co_return failure(std::move(refused), "creating local repository on disk");
  }

  // 14. The layout, stores and default branch. From here on a failure
  // removes what this create made.
  CreatedLayout layout(working_tree, dot, made_working_tree);
  const base::AddressContext default_branch = keys::name_hash_id(DEFAULT_BRANCH_NAME);
  std::optional<LibraryErrorKind> failed;
  {
    CreateLocalRepository request;
    request.path = working_tree;
    request.config = repository_config;
    request.id = id;
    request.default_branch = default_branch;
    request.default_branch_name = std::string(DEFAULT_BRANCH_NAME);
    request.write_token = *token;
    request.creation = *creation;
    request.seal = false;
    auto creating = create_local_repository(std::move(request));
    auto created = co_await std::move(creating);
    if (!created) {
      failed = failure(std::move(created), "creating local repository on disk").error();
    } else {
      // 15-18. Metadata, its address, the name-to-id item, the flush.
      auto writing = write_repository_items(**created, url.name, args.description, default_branch, creator);
      auto written = co_await std::move(writing);
      if (!written) failed = std::move(written.error());
      // Everything is on disk: the identity file marks the repository finished.
      if (!failed) {
        auto sealing = seal_local_repository(dot, id);
        auto sealed = co_await std::move(sealing);
        if (!sealed) failed = failure(std::move(sealed), "creating local repository on disk").error();
      }
    }
  }
  if (failed) {
    auto removing = layout.remove();
    co_await std::move(removing);
    co_return std::unexpected(std::move(*failed));
  }
  layout.keep();

  // 19. The event.
  if (call) {
    api::KestrineRepositoryCreateEventData data{};
    data.id = id;
    data.name = base::KestrineString::make(url.name);
    data.path = base::KestrineString::make(working_tree.string());
    call->relay()->send(api::make_event(data));
  }
  co_return id;
}

}  // namespace kestrine::revision::repository
