// Layers during a sync: which revision of its own repository each layer is
// brought to, and bringing its folder of the working tree there.
#include <utility>

#include "kestrine/base/log.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/layer/layer.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/revision_ops/ops_detail.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::revision_ops {

using base::LogLevel;
using detail::in_context;
using detail::internal;

namespace {

// Decides which revision each configured layer should stand on, then moves the layer folders in
// the working tree to those revisions. The first half, resolve_layer_revisions, reads states and
// metadata and returns a list of items, plus an older main revision when a metadata match asks for
// one. The second half, sync_layers, takes such items one by one: it diffs the layer's current
// state against its target, checks and writes the files inside a filesystem operation, and then
// records the new revision in the layer configuration. The files come before the record, so a
// layer whose sync fails keeps its old recorded revision.
std::string hex(const base::Hash& hash) { return base::fmt_hash(hash); }

// T is named by the caller and E is deduced from the error, so one helper serves errors of
// different kinds: it wraps the error in an expected of its own type and lets in_context turn that
// into an OpsResult. The site default is evaluated where failed is called, so the location passed
// on is the caller's and not this line.
template <class T, class E>
OpsResult<T> failed(E&& error, std::string_view message,
                    std::source_location site = std::source_location::current()) {
  return in_context<T>(std::expected<T, std::remove_cvref_t<E>>(std::unexpect, std::forward<E>(error)), message,
                       site);
}

// The layer's context comes from the repository object that owns the main context, looked up by
// the layer's repository id. Both resolve_layer_revisions and sync_layers open it anew for each
// layer.
boost::asio::awaitable<OpsResult<std::shared_ptr<repository::RepositoryContext>>> open_layer_repository(
    const Repo& repo, const config::Layer& layer) {
  std::shared_ptr<repository::Repository> owner = repo.context->repository();
  // The owner can come back null, and it is dereferenced on the next step, so this test has to
  // stand first.
  if (!owner) co_return std::unexpected(internal("No repository to open the layer from"));
  const base::AddressContext id = base::AddressContext{layer.repository};
  auto opened = co_await owner->context(id);
  if (!opened) co_return std::unexpected(detail::passed(std::move(opened.error())));
  co_return std::move(*opened);
}

// The layer's newest revision of the branch: its local head (no remote is
// asked: a layer repository has no remote of its own here).
boost::asio::awaitable<base::Hash> layer_branch_latest(const repository::RepositoryContext& layer_context,
                                                       base::AddressContext branch) {
  auto head = co_await branch::load_branch_head(layer_context, branch);
  // A head that cannot be loaded becomes the zero hash. resolve_layer_revisions takes zero as "no
  // revision on this branch" and skips the layer instead of failing.
  co_return head ? *head : base::Hash{};
}

// The value a revision's metadata holds under `key`, as bytes.
boost::asio::awaitable<OpsResult<std::vector<std::uint8_t>>> metadata_value(
    const repository::RepositoryContext& context, base::Hash revision, std::string_view key) {
  using Bytes = std::vector<std::uint8_t>;
  auto state = co_await state::read_state_data(context, revision);
  if (!state) co_return failed<Bytes>(std::move(state.error()), "Failed deserializing state");
  const base::Hash address = (*state)->metadata_address();
  metadata::MetadataBlob blob;
  // A revision without a metadata address leaves the blob empty. The key is still looked up in it,
  // so metadata_find decides the outcome for such a revision and no separate case is needed here.
  if (!base::is_zero_hash(address)) {
    auto read = co_await branch::load_metadata(context, address);
    if (!read) co_return failed<Bytes>(std::move(read.error()), "Failed to deserialize revision metadata");
    blob = std::move(*read);
  }
  auto value = metadata::metadata_find(blob, key);
  if (!value) co_return failed<Bytes>(std::move(value.error()), "Failed to get the metadata value for revision link");
  // The bytes are copied into a vector of their own, because the blob ends with this coroutine
  // while the result is kept in a Candidate for later comparisons.
  co_return Bytes(value->begin(), value->end());
}

// A revision on either side of the search. An unset value means "not read yet", which is different
// from a value that was read and is empty; metadata_search fills it on first use and does not read
// it again.
struct Candidate {
  base::Hash revision;
  std::optional<std::vector<std::uint8_t>> value;
};

// The revisions after `batch`'s last one on its line: the next batch begins
// at the last one's parent (the batch itself holds its start, which was
// compared already). Empty when the line ends there.
boost::asio::awaitable<std::vector<base::Hash>> next_history_batch(const repository::RepositoryContext& context,
                                                                   const std::vector<Candidate>& batch) {
  // Three cases give an empty batch: nothing to continue from, a last revision whose state cannot
  // be read, and a last revision without a parent. metadata_search treats them alike, as a line
  // that offers nothing more.
  if (batch.empty()) co_return std::vector<base::Hash>{};
  auto last_state = co_await state::read_state_data(context, batch.back().revision);
  if (!last_state) co_return std::vector<base::Hash>{};
  const base::Hash next = (*last_state)->header().parent;
  if (base::is_zero_hash(next)) co_return std::vector<base::Hash>{};
  co_return co_await history::find_in_remote_cache(context, next);
}

// New candidates start without a value, so loading a batch costs no metadata reads. The push can
// reallocate the vector, so no reference to one of its elements may be held across this call.
void append_candidates(std::vector<Candidate>& to, const std::vector<base::Hash>& revisions) {
  for (const base::Hash& revision : revisions) to.push_back(Candidate{revision, std::nullopt});
}

// The pair (layer revision, main revision) whose values under the layer's
// key are equal. The sources are the main start revision alone, or with
// `search_nearest` its history too (so the nearest older main revision that
// a layer revision matches is found); each value is read once.
boost::asio::awaitable<OpsResult<std::pair<base::Hash, base::Hash>>> metadata_search(
    const Repo& repo, const repository::RepositoryContext& layer_context, std::string key, base::Hash main_start,
    base::Hash layer_latest) {
  using Pair = std::pair<base::Hash, base::Hash>;
  const api::KestrineGlobalArgs globals = detail::call_globals();
  // A search limit of 0 stands for 1000. The limit counts revisions loaded on the layer's side;
  // the main repository's history is not counted against it.
  const std::uint64_t limit = globals.search_limit == 0 ? 1000 : globals.search_limit;
  const bool nearest = globals.search_nearest != 0;
  base::kestrine_log(LogLevel::Debug, LAYER_LOG_TARGET,
                     "Find revision with matching metadata: {} (search limit: {}, search nearest: {})", key, limit,
                     nearest);
  std::vector<Candidate> sources;
  if (nearest) {
    base::kestrine_log(LogLevel::Debug, LAYER_LOG_TARGET, "Batch load revisions for source history");
    std::vector<base::Hash> history_batch = co_await history::find_in_remote_cache(*repo.context, main_start);
    append_candidates(sources, history_batch);
  }
  // This covers two cases: the plain search, which compares the main start revision alone, and a
  // nearest search whose history lookup returned nothing.
  if (sources.empty()) sources.push_back(Candidate{main_start, std::nullopt});
  base::kestrine_log(LogLevel::Debug, LAYER_LOG_TARGET, "Batch load revisions for target history from revision {}",
                     hex(layer_latest));
  std::vector<Candidate> targets;
  std::vector<base::Hash> first_targets = co_await history::find_in_remote_cache(layer_context, layer_latest);
  append_candidates(targets, first_targets);
  std::uint64_t loaded = targets.size();
  for (;;) {
    base::kestrine_log(LogLevel::Debug, LAYER_LOG_TARGET, "Iterate {} source revisions", sources.size());
    // Sources form the outer loop, so a main revision earlier in the list is tried against all
    // loaded layer revisions before the next one gets a turn. With sources M3, M2 and targets L5,
    // L4 the order is M3-L5, M3-L4, M2-L5, M2-L4, and the first equal pair ends the search.
    for (Candidate& source : sources) {
      if (!source.value) {
        auto value = co_await metadata_value(*repo.context, source.revision, key);
        if (!value) co_return std::unexpected(std::move(value.error()));
        source.value = std::move(*value);
      }
      for (Candidate& target : targets) {
        // Values are read on demand, so a match near the front spares the metadata reads of the
        // revisions behind it. A read that fails ends the whole search with that error.
        if (!target.value) {
          auto value = co_await metadata_value(layer_context, target.revision, key);
          if (!value) co_return std::unexpected(std::move(value.error()));
          target.value = std::move(*value);
        }
        if (*target.value == *source.value) {
          base::kestrine_log(LogLevel::Debug, LAYER_LOG_TARGET,
                             "Found matching metadata for source revision {} target revision {}",
                             hex(source.revision), hex(target.revision));
          // The layer's revision goes first and the main revision second; resolve_layer_revisions
          // relies on this order when it takes the pair apart.
          co_return Pair(target.revision, source.revision);
        }
      }
    }
    // The limit is tested after a round of comparisons, so a batch that was loaded is compared in
    // full even when it overshoots. With a limit of 1000 and 990 loaded, a batch of 50 is still
    // compared, and the search gives up at 1040.
    if (loaded >= limit) co_return std::unexpected(internal("Failed to find matching revision for link metadata"));
    bool more_sources = false;
    if (nearest) {
      base::kestrine_log(LogLevel::Debug, LAYER_LOG_TARGET, "Batch load additional revisions for source history");
      const std::vector<base::Hash> batch = co_await next_history_batch(*repo.context, sources);
      more_sources = !batch.empty();
      append_candidates(sources, batch);
    }
    base::kestrine_log(LogLevel::Debug, LAYER_LOG_TARGET, "Batch load additional revisions for target history");
    // This batch must be fetched before the targets are cleared below, because it continues from
    // the last entry of that list.
    const std::vector<base::Hash> batch = co_await next_history_batch(layer_context, targets);
    // The search goes on while either history still grows. If the layer's line has ended but older
    // main revisions arrived, those are compared with the layer revisions kept so far.
    if (batch.empty() && !more_sources) {
      co_return std::unexpected(internal("Failed to find matching revision for link metadata"));
    }
    loaded += batch.size();
    // With one source the targets compared already are dropped; with more,
    // every later source is compared with them too.
    if (sources.size() > 1) {
      append_candidates(targets, batch);
    } else {
      // The list is dropped only when no further source was added. The batch is then not empty,
      // since the test above would have ended the search, so the next round has targets and a last
      // entry to continue from.
      targets.clear();
      append_candidates(targets, batch);
    }
  }
}

// One side of the layer's diff: the node at the source path, presented at
// the target path. A source path missing on one side gives an empty side, so
// the subtree is wholly added or wholly removed.
boost::asio::awaitable<stream::NodeChangeState> layer_side(std::shared_ptr<repository::RepositoryContext> layer_context,
                                                           state::RevisionStateHandle state,
                                                           paths::RepoPath target_path, paths::RepoPath source_path) {
  std::uint32_t id = node::NO_NODE;
  if (auto found = co_await state::lookup_node(*state, 0, source_path)) id = *found;
  const std::uint32_t node_id = id;
  auto lookup_node_side_awaitable = diff::lookup_node_side(layer_context, state, target_path, node_id);
  auto side = co_await std::move(lookup_node_side_awaitable);
  co_return side;
}

// What the writing step needs for one layer. Both states belong to the layer's repository;
// source_path is looked up inside them, while target_path is where the result is placed in the
// working tree. The coroutines below take this struct by reference, so it must outlive their
// awaits; sync_layers keeps it in its own frame for that long.
struct LayerFiles {
  SyncOptions options;
  std::shared_ptr<repository::RepositoryContext> layer_context;
  state::RevisionStateHandle current;
  state::RevisionStateHandle target;
  paths::RepoPath target_path;
  paths::RepoPath source_path;
};

// The changes of one layer, checked against the working files and written.
boost::asio::awaitable<OpsResult<void>> write_layer_changes(const LayerFiles& files, fs::ProviderHandle provider) {
  const api::KestrineGlobalArgs globals = detail::call_globals();
  auto layer_side_awaitable = layer_side(files.layer_context, files.current, files.target_path, files.source_path);
  // Both sides are built with the same pair of paths and differ only in the state, so the diff
  // compares the same subtree before and after.
  stream::NodeChangeState old_side =
      co_await std::move(layer_side_awaitable);
  auto layer_side_awaitable_2 = layer_side(files.layer_context, files.target, files.target_path, files.source_path);
  stream::NodeChangeState new_side =
      co_await std::move(layer_side_awaitable_2);
  base::kestrine_log(LogLevel::Info, LAYER_LOG_TARGET, "Calculating deltas {} -> {}", files.current->header().revision,
                     files.target->header().revision);
  const paths::RepoPath root = files.target_path;
  auto diff_sides_sorted_awaitable = diff::diff_sides_sorted(std::move(old_side), std::move(new_side), root, nullptr,
                                                             0);
  auto changes = co_await std::move(diff_sides_sorted_awaitable);
  if (!changes) co_return failed<void>(std::move(changes.error()), "Failed to calculate state diff when synchronizing");
  std::vector<stream::NodeChange> list = std::move(*changes);
  // With force set, the changes are written without being compared with the working files. An
  // empty list skips the check as well, but still passes through realize_changes below.
  if (!globals.force && !list.empty()) {
    base::kestrine_log(LogLevel::Info, LAYER_LOG_TARGET, "Verifying {} layer changes with local file system",
                       list.size());
    realize::VerifyRequest verify;
    // The list is moved into the request and is unusable until the verified changes are assigned
    // back to it. What gets written afterwards is the list verify_changes returned, not the one
    // the diff produced.
    verify.changes = std::make_shared<const std::vector<stream::NodeChange>>(std::move(list));
    verify.context = files.layer_context;
    verify.provider = provider;
    verify.current = files.current;
    verify.options.forward_changes = files.options.forward_changes;
    auto verify_changes_awaitable = realize::verify_changes(std::move(verify));
    auto kept = co_await std::move(verify_changes_awaitable);
    if (!kept) co_return failed<void>(std::move(kept.error()), "Failed to verify file system during layer sync");
    list = std::move(*kept);
  }
  realize::RealizeSettings settings;
  settings.context = files.layer_context;
  settings.provider = provider;
  // A dry run still diffs and, unless forced, verifies, so it can fail for the same reasons as a
  // real sync. This flag tells the writing step to leave the working files out.
  settings.skip_working_files = globals.dry_run != 0;
  auto shared = std::make_shared<const std::vector<stream::NodeChange>>(std::move(list));
  auto realize_changes_awaitable = realize::realize_changes(std::move(settings), std::move(shared));
  auto written = co_await std::move(realize_changes_awaitable);
  if (!written) co_return failed<void>(std::move(written.error()), "Failed to sync layer files");
  co_return OpsResult<void>{};
}

// One layer's files from its current to its target state, in one filesystem
// operation of the working copy, finished whatever happened.
boost::asio::awaitable<OpsResult<void>> sync_layer_filesystem(const Repo& repo, const LayerFiles& files) {
  // The operation is opened on the main working copy's context and not the layer's, because the
  // layer's folder lies in the main working tree.
  fs::SourceHandle source = fs::filesystem_source_of(*repo.context);
  if (!source) co_return std::unexpected(internal("Failed to start filesystem operation"));
  auto begun = co_await source->begin_operation();
  if (!begun) co_return failed<void>(std::move(begun.error()), "Failed to start filesystem operation");
  fs::ProviderHandle provider = std::move(*begun);
  auto write_layer_changes_awaitable = write_layer_changes(files, provider);
  // The result is held back instead of being returned on error, so that the steps below run after
  // a failed write too. Returning here would leave the begun operation without its finalize call.
  auto result = co_await std::move(write_layer_changes_awaitable);
  // The write times are handed over before the operation is finalized. Its outcome is discarded on
  // purpose, so it cannot turn a completed sync into a failed one.
  auto handing = fs::hand_over_written_mtimes(*provider, repo.context->dot_kestrine_folder());
  (void)co_await std::move(handing);
  auto finished = fs::finalize_fs_operation(*provider);
  // When both the write and the finalize step fail, the write error is the one reported.
  if (!result) co_return result;
  if (!finished) co_return failed<void>(std::move(finished.error()), "Failed to finish filesystem operation");
  co_return OpsResult<void>{};
}

}  // namespace

// Pairs each layer with a revision of its own repository. A layer without a metadata link takes
// its newest revision of the branch; a linked layer takes the revision whose metadata value equals
// that of a main revision. That main revision may be older than the target, and resolved.main then
// carries it back to the caller. Nothing is written here.
boost::asio::awaitable<OpsResult<ResolvedLayers>> resolve_layer_revisions(const Repo& repo,
                                                                         base::AddressContext branch,
                                                                         base::Hash target) {
  ResolvedLayers resolved;
  // A zero branch id gives an empty result and not an error, as does a layer configuration that
  // could not be loaded.
  if (branch == base::AddressContext{}) co_return resolved;
  auto load_layer_config_awaitable = layer::load_layer_config(*repo.context);
  auto config = co_await std::move(load_layer_config_awaitable);
  if (!config) co_return resolved;
  if (!config->layers.empty()) {
    base::kestrine_log(LogLevel::Info, SYNC_LOG_TARGET, "Resolving layer revisions");
  }
  std::optional<base::Hash> chosen;
  for (const config::Layer& layer : config->layers) {
    auto opened = co_await open_layer_repository(repo, layer);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::shared_ptr<repository::RepositoryContext> layer_context = std::move(*opened);
    const base::Hash latest = co_await layer_branch_latest(*layer_context, branch);
    if (base::is_zero_hash(latest)) {
      base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Layer {} has no revision on branch, skipping",
                         base::fmt_context(base::AddressContext{layer.repository}));
      // A skipped layer does not enter the result, so passing that result to sync_layers leaves
      // the layer's folder and recorded revision as they are.
      continue;
    }
    // Once a layer has settled on an older main revision, later layers start their search there.
    // With target M9 and a first layer matching M7, the second layer is searched from M7.
    const base::Hash main_start = chosen ? *chosen : target;
    auto main_state = co_await state::read_state_data(*repo.context, main_start);
    if (!main_state) {
      const std::string message = fmt::format("Failed to deserialize state {}", hex(main_start));
      co_return failed<ResolvedLayers>(std::move(main_state.error()), message);
    }
    // This is the answer for a layer without a metadata link: its newest revision, paired with the
    // main revision the loop currently stands on. A link overwrites both halves below.
    std::pair<base::Hash, base::Hash> pair{latest, (*main_state)->state_address()};
    if (!layer.metadata) {
      base::kestrine_log(LogLevel::Debug, LAYER_LOG_TARGET, "Layer has no metadata link, use latest revision {}",
                         hex(latest));
    } else {
      std::string key = *layer.metadata;
      auto metadata_search_awaitable = metadata_search(repo, *layer_context, std::move(key), main_start, latest);
      auto found = co_await std::move(metadata_search_awaitable);
      if (!found) {
        co_return failed<ResolvedLayers>(std::move(found.error()), "Failed to find a matching revision for a layer");
      }
      pair = *found;
    }
    const base::Hash main = pair.second;
    // A match at the target itself leaves chosen unset, so an empty resolved.main means the target
    // stands. If one layer chose M7 and a later one can match only M5, the two cannot be served by
    // one main revision and the whole resolution fails.
    if (main != target) {
      if (chosen && *chosen != main) {
        co_return std::unexpected(internal("Layers have diverging matching main repository revisions"));
      }
      chosen = main;
    }
    base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Layer {} found revision {} matching main revision {}",
                       layer::layer_debug(layer), hex(pair.first), hex(main));
    LayerSyncItem item;
    item.layer = layer;
    item.target = pair.first;
    resolved.layers.push_back(std::move(item));
  }
  resolved.main = chosen;
  co_return resolved;
}

// Layers are handled strictly in turn, and the first failure ends the run. Layers finished before
// it stay written and recorded; those after it are untouched.
boost::asio::awaitable<OpsResult<void>> sync_layers(const Repo& repo, std::vector<LayerSyncItem> layers,
                                                    SyncOptions options) {
  const api::KestrineGlobalArgs globals = detail::call_globals();
  for (const LayerSyncItem& item : layers) {
    const config::Layer& layer = item.layer;
    base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Synchronizing layer {}", layer::layer_debug(layer));
    auto target_path = paths::repo_path_from_relative(layer.target_path);
    auto source_path = paths::repo_path_from_relative(layer.source_path);
    // Both configured paths must convert before the layer's repository is opened, so a bad path is
    // reported before any file of this layer is touched.
    if (!target_path || !source_path) {
      co_return std::unexpected(internal("Invalid layer path configuration"));
    }
    auto opened = co_await open_layer_repository(repo, layer);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::shared_ptr<repository::RepositoryContext> layer_context = std::move(*opened);
    base::kestrine_log(LogLevel::Info, SYNC_LOG_TARGET, "Sync layer {} in {}", base::fmt_context(base::AddressContext{layer.repository}),
                       layer.target_path);
    const base::Hash current_address = base::Hash{layer.current};
    const base::Hash target_address = item.target;
    // Both states are loaded before the filesystem operation begins, so an unreadable revision
    // fails the layer while its folder is still unchanged.
    auto current = co_await state::read_state_data(*layer_context, current_address);
    if (!current) {
      const std::string message = fmt::format("Failed to deserialize state {}", hex(current_address));
      co_return failed<void>(std::move(current.error()), message);
    }
    auto target = co_await state::read_state_data(*layer_context, target_address);
    if (!target) {
      const std::string message = fmt::format("Failed to deserialize state {}", hex(target_address));
      co_return failed<void>(std::move(target.error()), message);
    }
    base::kestrine_log(LogLevel::Info, SYNC_LOG_TARGET, "Current state         : {} revision {}", hex(current_address),
                       (*current)->header().revision);
    base::kestrine_log(LogLevel::Info, SYNC_LOG_TARGET, "Synchronizing to state: {} revision {}", hex(target_address),
                       (*target)->header().revision);
    LayerFiles files;
    files.options = options;
    files.layer_context = layer_context;
    files.current = *current;
    files.target = *target;
    files.target_path = *target_path;
    files.source_path = *source_path;
    auto synced = co_await sync_layer_filesystem(repo, files);
    if (!synced) co_return failed<void>(std::move(synced.error()), "Failed to synchornize a layer");

    // A dry run records nothing: the layer file keeps the revisions the
    // working tree's layer folder stood on before.
    if (globals.dry_run) continue;
    // Three outcomes for the staged state, with current A and target B. If B equals A it stays
    // unset, meaning no change. If nothing is staged, or the staged state is A itself, it becomes
    // the zero hash. A different staged state S is rebased onto B, and a rebase that yields no
    // state also gives the zero hash.
    std::optional<base::Hash> staged;
    const base::Hash old_staged = base::Hash{layer.staged};
    if (target_address == current_address) {
      // unchanged
    } else if (base::is_zero_hash(old_staged) || old_staged == current_address) {
      staged = base::Hash{};
    } else {
      auto rebase_staged_state_awaitable = dirty::rebase_staged_state(old_staged, target_address, layer_context);
      auto rebased = co_await std::move(rebase_staged_state_awaitable);
      if (!rebased) co_return failed<void>(std::move(rebased.error()), "Failed to rebase layer staged state");
      staged = rebased->value_or(base::Hash{});
    }
    const base::AddressContext layer_id = base::AddressContext{layer.repository};
    const std::string_view layer_target = layer.target_path;
    // The entry is addressed by repository id and target path together, and the current and staged
    // revisions go in with one call. It is reached only after the files were written and any
    // staged state was rebased.
    auto recorded = co_await layer::set_layer_current(*repo.context, layer_id, layer_target, target_address, staged);
    if (!recorded) co_return failed<void>(std::move(recorded.error()), "Failed to synchornize a layer");
    base::kestrine_log(LogLevel::Debug, SYNC_LOG_TARGET, "Saved layer config: {}", layer::layer_debug(layer));
  }
  co_return OpsResult<void>{};
}

}  // namespace kestrine::revision::revision_ops
