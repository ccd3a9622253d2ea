// Bringing a working copy to the revision it should stand on.
#include <algorithm>
#include <cstring>
#include <utility>

#include "kestrine/base/log.h"
#include "kestrine/keys/instance_keys.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/anchor/move_journal.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/dependency/resolve.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/layer/layer.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/merge/merge.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/revision_ops/ops_detail.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/mutable_store.h"
#include "kestrine/storage/payload_file.h"

namespace kestrine::revision::revision_ops {

using base::LogLevel;
using detail::in_context;
using detail::internal;
using detail::send_event;

namespace {

std::string hex(const base::Hash& hash) { return base::fmt_hash(hash); }
std::string hex(const base::AddressContext& id) { return base::fmt_context(id); }
bool is_zero_id(const base::AddressContext& id) { return id == base::AddressContext{}; }

template <class T, class E>
OpsResult<T> failed(E&& error, std::string_view message,
                    std::source_location site = std::source_location::current()) {
  return in_context<T>(std::expected<T, std::remove_cvref_t<E>>(std::unexpect, std::forward<E>(error)), message,
                       site);
}

void debug(std::string_view text) { base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "{}", text); }

// The repository's default branch and its name, from the repository metadata.
struct DefaultBranch {
  base::AddressContext id;
  std::string name;
};
boost::asio::awaitable<OpsResult<DefaultBranch>> load_default_branch(const Repo& repo) {
  constexpr std::string_view failure = "Failed to load repository metadata";
  auto store = repo.context->mutable_store();
  if (!store) co_return std::unexpected(internal(failure));
  const keys::TypedStoreKey key =
      keys::repository_store_key_for_id(keys::KEY_NAMESPACE, "repository-metadata", repo.context->id());
  const base::AddressContext repository = repo.context->id();
  auto address = co_await store->get(repository, key.hash, key.type);
  if (!address) co_return failed<DefaultBranch>(std::move(address.error()), failure);
  base::Hash hash;
  std::memcpy(hash.bytes.data(), address->data(), hash.bytes.size());
  auto blob = co_await branch::load_metadata(*repo.context, hash);
  if (!blob) co_return failed<DefaultBranch>(std::move(blob.error()), failure);
  auto id = metadata::metadata_get_id(*blob, "default-branch");
  if (!id) co_return failed<DefaultBranch>(std::move(id.error()), failure);
  DefaultBranch found;
  found.id = *id;
  auto name = metadata::metadata_get_string(*blob, "default-branch-name");
  if (name) found.name = std::move(*name);
  co_return found;
}

// Whether the state at `address` holds staged nodes.
boost::asio::awaitable<OpsResult<bool>> has_staged_nodes(const Repo& repo, base::Hash address,
                                                          std::string_view read_context) {
  auto staged = co_await state::read_state_data(*repo.context, address);
  if (!staged) co_return failed<bool>(std::move(staged.error()), read_context);
  auto marked = co_await state::has_staged_child(**staged, 0);
  if (!marked) co_return failed<bool>(std::move(marked.error()), "Failed to check staged nodes");
  co_return *marked;
}

struct Choice {
  base::Hash target;
  SyncTargetSide side = SyncTargetSide::Local;
};

// Waits for a read ahead of the stores that was started (none: nothing to wait for).
boost::asio::awaitable<void> wait_read_ahead(const std::shared_ptr<realize::RestoreReadAhead>& ahead) {
  if (!ahead) co_return;
  auto waiting = ahead->wait();
  co_await std::move(waiting);
}

// Writes the change from `current` to `target` into the working directory in
// one filesystem operation (with `replace_only_current_files`, only files that
// hold `current`'s content are replaced: see `take_back_unfinished_sync`).
// A read ahead of the stores the caller started goes to the realize, and has
// ended when this returns.
boost::asio::awaitable<OpsResult<void>> realize_sync_target(const Repo& repo, const SyncOptions& options,
                                                            state::RevisionStateHandle current,
                                                            state::RevisionStateHandle target,
                                                            bool replace_only_current_files = false,
                                                            fs::WriteRecordHandle record = nullptr,
                                                            std::shared_ptr<realize::RestoreReadAhead> ahead = nullptr) {
  fs::SourceHandle source = fs::filesystem_source_of(*repo.context);
  if (!source) {
    co_await wait_read_ahead(ahead);
    co_return std::unexpected(internal("Failed to start filesystem operation"));
  }
  auto begun = co_await source->begin_operation();
  if (!begun) {
    co_await wait_read_ahead(ahead);
    co_return failed<void>(std::move(begun.error()), "Failed to start filesystem operation");
  }
  fs::ProviderHandle provider = std::move(*begun);
  provider->set_write_record(std::move(record));
  dependency::RealizeTargetRequest request;
  request.context = repo.context;
  request.provider = provider;
  request.source = std::move(current);
  request.target = std::move(target);
  request.dependencies.root_files = options.root_files;
  request.dependencies.tags = options.dependency_tags;
  request.dependencies.recursive = options.dependency_recursive;
  request.dependencies.depth_limit = options.dependency_depth_limit;
  request.from_file_system = options.reset && !replace_only_current_files;
  request.replace_only_source_files = replace_only_current_files;
  request.read_ahead = std::move(ahead);
  auto realize_target_awaitable = dependency::realize_target(std::move(request));
  auto realized = co_await std::move(realize_target_awaitable);
  // Settled before the answer: an edit after it never shares a recorded time.
  auto handing = fs::hand_over_written_mtimes(*provider, repo.context->dot_kestrine_folder());
  (void)co_await std::move(handing);
  auto finished = fs::finalize_fs_operation(*provider);
  if (!realized) co_return std::unexpected(std::move(realized.error()));
  if (!finished) co_return failed<void>(std::move(finished.error()), "Failed to finish filesystem operation");
  co_return OpsResult<void>{};
}

// The item name (followed by "-" and the revision left) of the record below.
constexpr std::string_view UNFINISHED_SYNC_ITEM = "unfinished-sync";

// The record of a sync that writes into the working copy: before its first
// write, the revision it writes is stored under the working copy's instance
// and the revision it leaves, and the stores are synced; once the working copy
// stands on the target it is cleared (a zero value). A sync that stopped
// part-way (a full disk, a piece it could not read, a crash) leaves it behind
// with the anchors still on the revision it left, while the working files hold
// some of its target's content: what the library wrote, not the user.
keys::StoreKey unfinished_sync_key(const base::InstanceId& instance, const base::Hash& from) {
  return keys::instance_store_key(keys::KEY_NAMESPACE, fmt::format("{}-{}", UNFINISHED_SYNC_ITEM, hex(from)),
                                  instance);
}

// The revision an unfinished sync from `from` was writing; none when there is none.
boost::asio::awaitable<OpsResult<std::optional<base::Hash>>> load_unfinished_sync(const Repo& repo,
                                                                                  const base::Hash& from) {
  using Found = std::optional<base::Hash>;
  auto store = repo.context->mutable_store();
  if (!store) co_return Found{};
  const keys::StoreKey key = unfinished_sync_key(repo.context->instance_id(), from);
  const base::AddressContext repository = repo.context->id();
  auto loaded = co_await store->load(repository, key.hash, key.kind);
  if (!loaded) co_return failed<Found>(std::move(loaded.error()), "Failed to load the record of an unfinished sync");
  if (!*loaded) co_return Found{};
  base::Hash target;
  std::memcpy(target.bytes.data(), (*loaded)->data(), target.bytes.size());
  if (base::is_zero_hash(target)) co_return Found{};
  co_return target;
}

// Stores the record (a zero `target` clears it); with `durable` the stores are synced before it answers.
boost::asio::awaitable<OpsResult<void>> store_unfinished_sync(const Repo& repo, const base::Hash& from,
                                                              const base::Hash& target, bool durable) {
  constexpr std::string_view failure = "Failed to store the record of an unfinished sync";
  auto store = repo.context->mutable_store();
  if (!store) co_return std::unexpected(internal(failure));
  const keys::StoreKey key = unfinished_sync_key(repo.context->instance_id(), from);
  storage::MutableValue value{};
  std::memcpy(value.data(), target.bytes.data(), value.size());
  const base::AddressContext repository = repo.context->id();
  auto stored = co_await store->store(repository, key.hash, value, key.kind);
  if (!stored) co_return failed<void>(std::move(stored.error()), failure);
  if (!durable) co_return OpsResult<void>{};
  auto flushed = co_await repository::flush_stores(*repo.context);
  if (!flushed) co_return failed<void>(std::move(flushed.error()), failure);
  co_return OpsResult<void>{};
}

// The record of the files a sync writes (write_record.h), in the dot folder.
OpsResult<std::filesystem::path> sync_write_record_path(const Repo& repo) {
  auto dot = repo.context->dot_kestrine_path();
  if (!dot) return failed<std::filesystem::path>(std::move(dot.error()), "Failed to find the record of a sync's writes");
  return *dot / std::string(fs::SYNC_WRITE_RECORD_NAME);
}

// A sync from the current revision that stopped part-way, onto another target
// than this one, left files of its target in the working copy: they are taken
// back first, so that no later operation takes what the library wrote for the
// user's work. Only what the record of the sync's writes names, and only where
// the file at a path still is the sync's write: a file the user wrote since
// (even with the same bytes) is the user's and stays, a file the sync removed
// comes back where nothing stands. A sync onto the same target finishes the
// stopped one: what it wrote counts as done. The record is cleared
// afterwards; a take-back that cannot finish is told by this call and its
// record set aside, so that no later call meets it again.
boost::asio::awaitable<OpsResult<void>> take_back_unfinished_sync(const Repo& repo,
                                                                  const state::RevisionStateHandle& current,
                                                                  const base::Hash& current_revision,
                                                                  const base::Hash& target) {
  auto recorded = co_await load_unfinished_sync(repo, current_revision);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  if (!*recorded || **recorded == target) co_return OpsResult<void>{};
  const base::Hash written = **recorded;
  const std::string what = fmt::format("Failed to take back the files of an unfinished sync to {}", hex(written));
  base::kestrine_log(LogLevel::Info, SYNC_LOG_TARGET,
                     "A sync from {} to {} stopped part-way: taking back the files it wrote", hex(current_revision),
                     hex(written));
  auto record_path = sync_write_record_path(repo);
  if (!record_path) co_return std::unexpected(std::move(record_path.error()));
  auto loading = fs::load_write_record(*record_path);
  auto loaded = co_await std::move(loading);
  const fs::WriteRecordHeader expected{fs::SYNC_WRITES, current_revision, written};
  if (loaded && *loaded && (*loaded)->header == expected) {
    auto tree = repo.context->working_tree_path();
    if (!tree) co_return failed<void>(std::move(tree.error()), what);
    // The take-back's own writes are no sync's: its provider notes nothing
    // but the temporaries they make, on the record being taken back.
    const fs::ProviderHandle provider = fs::FilesystemProvider::make_os(*tree);
    auto going = fs::WriteRecord::begin(*record_path, expected, true, true);
    auto going_on = co_await std::move(going);
    if (going_on) provider->set_temporary_record(std::move(*going_on));
    auto taking = fs::take_back_recorded_writes(*repo.context, *provider, **loaded, current);
    auto taken = co_await std::move(taking);
    if (!taken) {
      // Told once: the record goes aside and the stopped sync with it.
      auto set_write_record_aside_awaitable = fs::set_write_record_aside(*record_path);
      auto aside = co_await std::move(set_write_record_aside_awaitable);
      const base::Hash none{};
      auto cleared = co_await store_unfinished_sync(repo, current_revision, none, true);
      std::string told = what;
      if (aside) told += fmt::format(" (its record is kept as {}{})", record_path->filename().string(), fs::SET_ASIDE_SUFFIX);
      if (!cleared) told += fmt::format("; clearing the record of the stopped sync failed: {}", cleared.error().display());
      co_return failed<void>(std::move(taken.error()), told);
    }
    base::kestrine_log(LogLevel::Info, SYNC_LOG_TARGET, "Took back {} writes of the sync to {}, {} paths the user's since",
                       taken->taken_back, hex(written), taken->kept);
  } else {
    // Nothing tells the sync's files from the user's: none is touched.
    const std::string why = !loaded ? loaded.error().to_string() : "none names it";
    base::kestrine_log(LogLevel::Warn, SYNC_LOG_TARGET,
                       "A sync from {} to {} stopped part-way and no record of its writes can be read ({}): the "
                       "working files are left as they are",
                       hex(current_revision), hex(written), why);
  }
  const base::Hash none{};
  auto clearing = store_unfinished_sync(repo, current_revision, none, false);
  auto cleared = co_await std::move(clearing);
  if (!cleared) co_return cleared;
  auto clear_write_record_awaitable = fs::clear_write_record(*record_path);
  (void)co_await std::move(clear_write_record_awaitable);
  co_return OpsResult<void>{};
}

// Whether the target's first-parent line holds the current revision (or a
// merge of it); the walk stops below the current revision's number.
// A state the local store lacks is fetched with the remote's history from it,
// once; one still unreadable then ends the walk with its read error (a remote
// that lists states it cannot give is not asked again).
boost::asio::awaitable<OpsResult<bool>> target_line_holds(const Repo& repo, base::Hash target, base::Hash current,
                                                          std::uint64_t current_number) {
  base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Find start revision {}", hex(target));
  base::Hash at = target;
  std::uint64_t iterations = 0;
  std::uint64_t previous_number = 0;
  while (!base::is_zero_hash(at)) {
    ++iterations;
    const base::Hash address = at;
    const immutable::StoreHandle store = repo.context->revision_store();
    base::Address state_address;
    state_address.hash = address;
    const bool held = co_await immutable::immutable_exists_locally(store, state_address);
    if (!held) (void)co_await history::fetch_remote_state_history(*repo.context, address);
    auto state = co_await state::read_state_data(*repo.context, address);
    if (!state) {
      const std::string message = fmt::format("Failed to deserialize state {}", hex(address));
      co_return failed<bool>(std::move(state.error()), message);
    }
    const state::StateHeader header = (*state)->header();
    if (address == current || header.other_parent == current) {
      base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Found matching revision {} after {} iterations",
                         hex(address), iterations);
      co_return true;
    }
    if (header.revision < current_number) {
      base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Revision {} does not match, abort search", hex(address));
      break;
    }
    // A parent numbered at or above its child would walk in a circle.
    if (iterations > 1 && header.revision >= previous_number) break;
    previous_number = header.revision;
    at = header.parent;
  }
  base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Found NO matching revision after {} iterations", iterations);
  co_return false;
}

// The merge the staged anchor records (a merge, cherry-pick or revert,
// finished or killed at any step once it recorded itself), if any: its
// header.
boost::asio::awaitable<std::optional<state::StateHeader>> merge_in_progress(const Repo& repo) {
  auto staged = co_await anchor::load_staged_anchor(*repo.context);
  if (!staged || !*staged || base::is_zero_hash(**staged)) co_return std::nullopt;
  const base::Hash staged_address = **staged;
  auto recorded = co_await state::read_state_data(*repo.context, staged_address);
  if (!recorded) co_return std::nullopt;
  const state::StateHeader header = (*recorded)->header();
  if ((header.flags & (state::HEADER_MERGE | state::HEADER_CHERRY_PICK | state::HEADER_REVERT)) == 0) {
    co_return std::nullopt;
  }
  co_return header;
}

// A forced or resetting sync is the user's way out of a merge in progress:
// the merge is taken back first, through its own record of writes (only the
// files it wrote, while they still are its writes, get the current
// revision's content again; what the user wrote since stays), and its record
// is cleared, so that the sync neither carries the merge's writes onto its
// target nor leaves the record behind naming a revision the working copy has
// left. A take-back that fails refuses the sync: the merge stays recorded,
// to be finished or taken back.
boost::asio::awaitable<OpsResult<void>> take_back_merge_in_progress(const Repo& repo, const SyncOptions& options) {
  auto recorded = co_await merge_in_progress(repo);
  if (!recorded) co_return OpsResult<void>{};
  const base::Hash other_parent = recorded->other_parent;
  base::kestrine_log(LogLevel::Warn, SYNC_LOG_TARGET,
                     "A merge of {} is in progress: taking it back before the forced sync", hex(other_parent));
  auto aborting = merge::abort_merge(repo.context);
  auto aborted = co_await std::move(aborting);
  if (!aborted) {
    const std::string message = fmt::format(
        "{}: taking it back before the forced sync failed, the merge stays recorded", merge::MERGE_IN_PROGRESS);
    co_return failed<void>(std::move(aborted.error()), message);
  }
  base::kestrine_log(LogLevel::Warn, SYNC_LOG_TARGET,
                     "The merge of {} in progress was taken back before the forced sync: {} paths restored",
                     hex(other_parent), *aborted);
  if (options.report) {
    options.report->merge_taken_back = true;
    options.report->merge_other_parent = other_parent;
    options.report->merge_paths_restored = *aborted;
  }
  co_return OpsResult<void>{};
}

}  // namespace

boost::asio::awaitable<OpsResult<void>> take_back_stopped_sync(const Repo& repo) {
  auto anchor = co_await anchor::load_current_anchor(*repo.context);
  if (!anchor) co_return failed<void>(std::move(anchor.error()), "Failed to deserialize current revision anchor");
  const base::Hash current_revision = anchor->hash;
  if (base::is_zero_hash(current_revision)) co_return OpsResult<void>{};
  auto recorded = co_await load_unfinished_sync(repo, current_revision);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  if (!*recorded) co_return OpsResult<void>{};
  auto current_read = co_await state::read_state_data(*repo.context, current_revision);
  if (!current_read) {
    const std::string message = fmt::format("Failed to deserialize state {}", hex(current_revision));
    co_return failed<void>(std::move(current_read.error()), message);
  }
  // No target of its own: whatever the stopped sync was writing is taken back.
  const base::Hash none{};
  auto taking_back = take_back_unfinished_sync(repo, *current_read, current_revision, none);
  co_return co_await std::move(taking_back);
}

boost::asio::awaitable<OpsResult<void>> sync_revision(const Repo& repo, SyncOptions options) {
  const api::KestrineGlobalArgs globals = detail::call_globals();
  const bool force = globals.force != 0;
  const bool dry_run = globals.dry_run != 0;

  // 1-2. Where the working copy stands.
  auto anchor = co_await anchor::load_current_anchor(*repo.context);
  if (!anchor) co_return failed<void>(std::move(anchor.error()), "Failed to deserialize current revision anchor");
  const base::Hash current_revision = anchor->hash;
  const base::AddressContext recorded_branch = anchor->context;
  base::AddressContext anchor_branch = recorded_branch;
  if (is_zero_id(anchor_branch)) {
    auto fallback = co_await load_default_branch(repo);
    if (!fallback) co_return std::unexpected(std::move(fallback.error()));
    base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Currently not on a branch, default to {} {}",
                       fallback->name, hex(fallback->id));
    anchor_branch = fallback->id;
  }
  base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Current revision is {} on branch {}", hex(current_revision),
                     hex(anchor_branch));

  // 3. Staged work blocks a sync; a staged anchor that cannot be read counts
  // as none. So does a merge in progress, staged nodes or not: one killed
  // once it recorded itself has none yet, and a sync over it would leave its
  // writes and its record for the next commit to finish as a merge.
  if (!force && !options.reset) {
    auto staged = co_await anchor::load_staged_anchor(*repo.context);
    if (staged && *staged && !base::is_zero_hash(**staged)) {
      const base::Hash staged_address = **staged;
      auto recorded = co_await state::read_state_data(*repo.context, staged_address);
      if (recorded && ((*recorded)->header().flags &
                       (state::HEADER_MERGE | state::HEADER_CHERRY_PICK | state::HEADER_REVERT)) != 0) {
        co_return std::unexpected(
            LibraryErrorKind::make(error_set::InvalidArguments{std::string(merge::MERGE_IN_PROGRESS)}));
      }
      auto marked = co_await has_staged_nodes(repo, staged_address, "Failed to deserialize staged state");
      if (!marked) co_return std::unexpected(std::move(marked.error()));
      if (*marked) {
        co_return std::unexpected(
            LibraryErrorKind::make(error_set::InvalidArguments{std::string(STAGED_SYNC_REFUSED)}));
      }
    }
  }

  // 4. An explicit revision.
  std::optional<base::Hash> explicit_target;
  base::AddressContext sync_branch = anchor_branch;
  std::optional<base::AddressContext> explicit_branch;
  // The specifier names its branch itself (`branch@...`): the working copy
  // ends on that branch, wherever the branch it leaves was made from.
  bool branch_named = false;
  if (options.revision) {
    if (auto parsed = parse_revision_specifier(*options.revision)) {
      branch_named = !parsed->direct && !parsed->branch_text.empty();
    }
    std::string specifier = *options.revision;
    const ResolveMode mode = resolve_mode_of(globals);
    auto resolve_revision_and_branch_awaitable = resolve_revision_and_branch(repo, std::move(specifier), mode);
    auto resolved = co_await std::move(resolve_revision_and_branch_awaitable);
    if (!resolved) co_return failed<void>(std::move(resolved.error()), "Failed to find revision");
    base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Sync resolved revision target is {}",
                       hex(resolved->signature));
    explicit_target = resolved->signature;
    if (resolved->branch && !is_zero_id(*resolved->branch)) {
      explicit_branch = *resolved->branch;
      sync_branch = *resolved->branch;
    }
  }

  // 5. The local side; its failures give zero / false.
  base::Hash local_latest;
  if (auto head = co_await branch::load_branch_head(*repo.context, anchor_branch)) local_latest = *head;
  bool unpushed = false;
  if (auto status = co_await branch::branch_head_is_local(*repo.context, anchor_branch)) unpushed = *status;

  // 6. The remote side; nothing here fails the sync.
  bool remote_available = false;
  bool remote_authorized = false;
  base::Hash remote_latest;
  auto connected = co_await connection(repo);
  if (!connected) {
    if (!connected.error().holds<error_set::NoRemote>()) {
      base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Remote connection failed: {}",
                         connected.error().display());
      remote_available = true;
    }
  } else {
    remote_available = true;
    const base::AddressContext repository = repo.context->id();
    auto answer = co_await connected->remote->branch_get(repository, anchor_branch);
    if (answer) {
      remote_latest = answer->head;
      remote_authorized = true;
    } else if (answer.error().holds<error_set::BranchNotFound>()) {
      remote_authorized = true;
    } else {
      base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Remote branch query failed: {}", answer.error().display());
    }
  }
  base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Remote latest revision is {}", hex(remote_latest));

  // 7. The target.
  Choice choice;
  if (explicit_target) {
    choice.target = *explicit_target;
  } else {
    base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Local latest revision is {}", hex(local_latest));
    const bool l_zero = base::is_zero_hash(local_latest);
    const bool r_zero = base::is_zero_hash(remote_latest);
    if (!unpushed && !r_zero) {
      debug("Local latest is synchronized with remote, pick remote latest as target");
      choice = {remote_latest, SyncTargetSide::Remote};
    } else if (!r_zero && !l_zero) {
      auto point = co_await find_branch_point(repo, remote_latest, local_latest);
      if (!point) {
        co_return failed<void>(std::move(point.error()), "Unable to resolve history between local and remote branch");
      }
      const bool a_empty = point->only_a.empty();  // only on the remote line
      const bool b_empty = point->only_b.empty();  // only on the local line
      if (!a_empty && !b_empty) {
        if (force) {
          debug("Local and remote branch has diverged, pick remote latest as force flag is set");
          choice = {remote_latest, SyncTargetSide::Remote};
        } else if (current_revision != local_latest) {
          debug("Local and remote branch has diverged, pick local latest as target as it is ahead of current revision");
          choice = {local_latest, SyncTargetSide::Local};
        } else {
          debug("Local and remote branch has diverged, pick remote latest as target as current revision is local latest");
          choice = {remote_latest, SyncTargetSide::Remote};
        }
      } else if (a_empty && !b_empty) {
        unpushed = false;
        if (force) {
          debug("Local branch ahead of remote and convergent, but pick remote latest as force flag is set");
          choice = {remote_latest, SyncTargetSide::Remote};
        } else {
          debug("Local branch ahead of remote and convergent, pick local latest as target");
          choice = {local_latest, SyncTargetSide::Local};
        }
      } else if (!a_empty) {
        debug("Remote branch is ahead of local and convergent, pick remote latest as target");
        choice = {remote_latest, SyncTargetSide::Remote};
      } else {
        debug("Current revision is at local latest, nothing to sync");
        choice = {local_latest, SyncTargetSide::Local};
      }
    } else if (l_zero && r_zero) {
      co_return std::unexpected(LibraryErrorKind::make(error_set::NoRemote{}));
    } else if (l_zero) {
      choice = {remote_latest, SyncTargetSide::Remote};
    } else {
      choice = {local_latest, SyncTargetSide::Local};
    }
  }

  // 8. The current state.
  auto current_read = co_await state::read_state_data(*repo.context, current_revision);
  if (!current_read) {
    const std::string message = fmt::format("Failed to deserialize state {}", hex(current_revision));
    co_return failed<void>(std::move(current_read.error()), message);
  }
  state::RevisionStateHandle current_state = std::move(*current_read);

  // 9. Layers, which may move the target.
  const base::Hash chosen = choice.target;
  auto layers = co_await resolve_layer_revisions(repo, sync_branch, chosen);
  if (!layers) co_return std::unexpected(std::move(layers.error()));
  if (layers->main && *layers->main != choice.target) {
    base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Sync revision target is {} after layer matching",
                       hex(*layers->main));
    choice.target = *layers->main;
  }

  // 10-11. The event's remote text, branch name and whether the target is a latest.
  std::string remote_text;
  if (auto again = co_await connection(repo)) remote_text = again->address;
  std::string branch_name;
  bool is_latest = false;
  if (!is_zero_id(anchor_branch)) {
    auto record = co_await branch::read_branch_metadata_record(*repo.context, anchor_branch);
    if (!record) {
      base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Failed to load branch metadata: {}",
                         record.error().display());
      branch_name = hex(anchor_branch);
    } else {
      auto name = branch::branch_name(*record);
      if (name) {
        branch_name = std::move(*name);
      } else {
        base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Failed to load branch name from metadata: {}",
                           name.error().display());
      }
      is_latest = choice.target == local_latest || choice.target == remote_latest;
    }
  }

  // 12. The target state and the target event.
  const base::Hash target_address = choice.target;
  auto target_read = co_await state::read_state_data(*repo.context, target_address);
  if (!target_read) {
    const std::string message = fmt::format("Failed to deserialize state {}", hex(target_address));
    co_return failed<void>(std::move(target_read.error()), message);
  }
  state::RevisionStateHandle target_state = std::move(*target_read);
  const std::uint64_t target_number = target_state->header().revision;
  const char* side_text = choice.side == SyncTargetSide::Local ? "local" : "remote";
  base::kestrine_log(LogLevel::Info, SYNC_LOG_TARGET, "Target revision is {} -> {} (from {})", target_number,
                     hex(target_address), side_text);
  {
    api::KestrineRevisionSyncTargetEventData data{};
    data.remote = base::KestrineString::make(remote_text);
    data.repository = repo.context->id();
    data.branch = anchor_branch;
    data.branchName = base::KestrineString::make(branch_name);
    data.sourceRevision = current_state->state_address();
    data.sourceRevisionNumber = current_state->header().revision;
    data.targetRevision = target_address;
    data.targetRevisionNumber = target_number;
    data.isLatest = is_latest ? 1 : 0;
    data.local = choice.side == SyncTargetSide::Local ? 1 : 0;
    data.remoteAvailable = remote_available ? 1 : 0;
    data.remoteAuthorized = remote_authorized ? 1 : 0;
    send_event(data);
  }

  // 12a. A merge in progress under a forced or resetting sync is taken back
  // first (the sync without either refused it above).
  if (!dry_run) {
    auto merge_taken_back = co_await take_back_merge_in_progress(repo, options);
    if (!merge_taken_back) co_return std::unexpected(std::move(merge_taken_back.error()));
  }

  // 12b. What a sync from here that stopped part-way wrote is taken back.
  if (!dry_run) {
    auto taken_back = co_await take_back_unfinished_sync(repo, current_state, current_revision, target_address);
    if (!taken_back && !force) co_return std::unexpected(std::move(taken_back.error()));
    // A forced sync overwrites what it changes anyway: it goes on.
    if (!taken_back) {
      base::kestrine_log(LogLevel::Warn, SYNC_LOG_TARGET, "{}; the forced sync goes on",
                         taken_back.error().display());
    }
  }

  // 13. Nothing to do, unless an explicit target changes the branch.
  if (target_address == current_revision && !force && !options.reset) {
    const bool changes_branch = explicit_branch && *explicit_branch != anchor_branch;
    if (!changes_branch) co_return OpsResult<void>{};
  }

  // 14. A layer with staged work blocks the sync too.
  if (!force && !options.reset) {
    for (const LayerSyncItem& item : layers->layers) {
      const config::Layer& layer = item.layer;
      base::Hash staged;
      staged.bytes = layer.staged;
      base::Hash current;
      current.bytes = layer.current;
      if (base::is_zero_hash(staged) || staged == current || item.target == current) continue;
      auto opened = co_await layer::load_layer_states(*repo.context, layer);
      if (!opened) co_return failed<void>(std::move(opened.error()), "Failed to deserialize layer staged state");
      auto marked = co_await state::has_staged_child(*opened->staged, 0);
      if (!marked) co_return failed<void>(std::move(marked.error()), "Failed to check staged nodes");
      if (*marked) {
        co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidArguments{
            fmt::format("Unable to sync when layer {} has a staged state", layer.target_path)}));
      }
    }
  }

  // 15. A remote target that does not hold the working copy's revision needs a merge.
  if (!base::is_zero_hash(current_state->state_address()) && !force && choice.side == SyncTargetSide::Remote &&
      unpushed) {
    const std::uint64_t current_number = current_state->header().revision;
    auto holds = co_await target_line_holds(repo, target_address, current_revision, current_number);
    if (!holds) co_return std::unexpected(std::move(holds.error()));
    if (!*holds) {
      base::kestrine_log(LogLevel::Info, SYNC_LOG_TARGET, "Remote and local branch have diverged, performing merge");
      // The remote target is merged into the working copy on the anchor's own branch.
      merge::SyncMergeArguments arguments;
      arguments.merge_revision = target_address;
      auto merging = merge::sync_merge(repo.context, anchor_branch, std::move(arguments));
      auto merged = co_await std::move(merging);
      if (!merged) {
        co_return in_context<void>(std::expected<void, LibraryErrorKind>(std::unexpect, std::move(merged.error())),
                                   "Synchronizing with local changes failed to merge with remote revision");
      }
      const base::Hash merged_address = *merged;
      auto merged_read = co_await state::read_state_data(*repo.context, merged_address);
      if (!merged_read) {
        const std::string message = fmt::format("Failed to deserialize state {}", hex(merged_address));
        co_return failed<void>(std::move(merged_read.error()), message);
      }
      const state::StateHeader merged_header = (*merged_read)->header();
      api::KestrineRevisionSyncRevisionEventData data{};
      data.branch = sync_branch;
      data.revision = merged_address;
      data.revisionNumber = merged_header.revision;
      data.flagMerge = (merged_header.flags & (state::HEADER_MERGE | state::HEADER_CHERRY_PICK | state::HEADER_REVERT)) != 0;
      data.flagConflict = (merged_header.flags & state::HEADER_CONFLICTS) != 0;
      send_event(data);
      co_return OpsResult<void>{};
    }
  }

  // 16-17. Nothing to prefetch without a remote; the realize, recorded before its first write:
  // which revision it writes, and each file it writes as it writes it.
  // What the realize reads from the stores (the recorded times its check
  // consults, the immutable store's index for the files it writes) starts
  // loading now, beside the record's durable writes below: it only reads,
  // and the realize takes it over. Not for a reset, whose changes are found
  // on disk.
  std::shared_ptr<realize::RestoreReadAhead> ahead;
  if (!options.reset) {
    auto starting = realize::start_restore_read_ahead(repo.context, current_state, !force, !dry_run);
    ahead = std::make_shared<realize::RestoreReadAhead>(co_await std::move(starting));
  }
  fs::WriteRecordHandle write_record;
  if (!dry_run && target_address != current_revision) {
    auto record_path = sync_write_record_path(repo);
    if (!record_path) {
      co_await wait_read_ahead(ahead);
      co_return std::unexpected(std::move(record_path.error()));
    }
    const fs::WriteRecordHeader header{fs::SYNC_WRITES, current_revision, target_address};
    const bool sync_notes = repo.context->make_read_options().flush_file;
    // A sync that finishes a stopped one onto the same target goes on with its record.
    auto beginning = fs::WriteRecord::begin(*record_path, header, sync_notes, true);
    auto begun = co_await std::move(beginning);
    if (!begun) {
      co_await wait_read_ahead(ahead);
      co_return std::unexpected(LibraryErrorKind(error_set::foreign_into_internal(
          begun.error(), "Failed to start the record of the sync's writes", std::source_location::current())));
    }
    write_record = std::move(*begun);
    auto recorded = co_await store_unfinished_sync(repo, current_revision, target_address, true);
    if (!recorded) {
      co_await wait_read_ahead(ahead);
      co_return std::unexpected(std::move(recorded.error()));
    }
  }
  auto realize_sync_target_awaitable = realize_sync_target(repo, options, current_state, target_state, false,
                                                           write_record, std::move(ahead));
  auto realized =
      co_await std::move(realize_sync_target_awaitable);
  if (!realized) {
    // From a revision whose state is lost every working file is compared with the target
    // directly: one that differs is never taken for the library's own, and the answer says why.
    if (auto standing = repo.context->stand_in_revision(); standing && standing->address == current_revision) {
      const std::string message = fmt::format(
          "The state of the working copy's revision {} cannot be read: every working file that differs from the "
          "target is kept (a forced sync replaces them)",
          hex(current_revision));
      co_return failed<void>(std::move(realized.error()), message);
    }
    co_return std::unexpected(std::move(realized.error()));
  }

  // 18. Layers.
  if (!layers->layers.empty()) {
    std::vector<LayerSyncItem> items = std::move(layers->layers);
    auto sync_layers_awaitable = sync_layers(repo, std::move(items), options);
    auto synced = co_await std::move(sync_layers_awaitable);
    if (!synced) co_return std::unexpected(std::move(synced.error()));
  }

  // 19. Anchors and branch head.
  if (!dry_run) {
    base::AddressContext target_branch = anchor_branch;
    if (explicit_branch) {
      target_branch = *explicit_branch;
    } else {
      const base::Hash metadata_address = target_state->header().metadata;
      if (!base::is_zero_hash(metadata_address)) {
        auto blob = co_await branch::load_metadata(*repo.context, metadata_address);
        if (blob) {
          auto named = metadata::metadata_branch(*blob);
          if (named && !is_zero_id(*named)) target_branch = *named;
        }
      }
    }
    bool move_branch = target_branch != anchor_branch;
    // A target where the anchor branch was made from keeps the working copy
    // on its branch, unless the caller named the branch to go to.
    if (move_branch && !branch_named) {
      auto record = co_await branch::read_branch_metadata_record(*repo.context, anchor_branch);
      if (record) {
        const std::vector<branch::BranchPoint> stack = branch::branch_stack(*record);
        if (!stack.empty() && stack.front().revision == target_address) move_branch = false;
      }
    }
    if (move_branch) (void)co_await anchor::check_branch_instances(*repo.context, target_branch);
    // Every record the move writes, next to the value it replaces, goes into
    // one journal before any of them is written, and all of them are on disk
    // before the sync answers: the working files are the target's by now, so
    // a crash anywhere from here on ends at the target.
    anchor::MoveJournal journal;
    journal.branch_before = recorded_branch;
    // A working copy that was on no branch (the default branch stood in for
    // it) is on the target branch from now on: without the record the moved
    // anchor would be read back from where it stood before.
    journal.branch_after = move_branch || is_zero_id(recorded_branch) ? target_branch : recorded_branch;
    journal.current_before = current_revision;
    journal.current_after = target_address;
    // The staged state was made over the revision left behind: its marks are
    // carried onto the target (none left: nothing is staged).
    if (auto staged = co_await anchor::load_staged_anchor(*repo.context); staged && *staged) {
      journal.staged_before = **staged;
    }
    journal.staged_after = journal.staged_before;
    if (journal.staged_before != base::Hash{} && journal.staged_before != target_address) {
      auto rebasing = dirty::rebase_staged_state(journal.staged_before, target_address, repo.context);
      auto rebased = co_await std::move(rebasing);
      if (!rebased) co_return failed<void>(std::move(rebased.error()), "Failed to rebase staged anchor");
      journal.staged_after = rebased->value_or(base::Hash{});
    }
    if (choice.side == SyncTargetSide::Remote) {
      journal.move_head = true;
      journal.head_branch = sync_branch;
      if (auto head = co_await branch::load_branch_head(*repo.context, sync_branch)) journal.head_before = *head;
      journal.head_after = target_address;
    }
    auto moved = co_await anchor::make_move_current(*repo.context, journal);
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    // The working copy stands on the target: the record of the realize is
    // done with. Not synced: one a crash leaves names a revision the anchor
    // has left, and one found again is taken back over files that hold the
    // current content already.
    if (target_address != current_revision) {
      const base::Hash none{};
      auto cleared = co_await store_unfinished_sync(repo, current_revision, none, false);
      if (!cleared) co_return std::unexpected(std::move(cleared.error()));
      write_record.reset();
      if (auto record_path = sync_write_record_path(repo)) {
        auto clear_write_record_awaitable = fs::clear_write_record(*record_path);
        (void)co_await std::move(clear_write_record_awaitable);
      }
    }
  }

  // 20.
  api::KestrineRevisionSyncRevisionEventData data{};
  data.branch = sync_branch;
  data.revision = target_address;
  data.revisionNumber = target_number;
  send_event(data);
  co_return OpsResult<void>{};
}

}  // namespace kestrine::revision::revision_ops
