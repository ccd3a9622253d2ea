// The file stage: the caller's paths resolved and expanded into stage targets
// (bounded concurrent collections of their dirty paths), staged in five
// phases (letter case of the shared ancestors, their pre-creation group by
// group, the targets, layer paths, the final wait with progress events), then
// the staged state written and the staged anchor stored.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/async/one_shot.h"
#include "common/async/race.h"
#include "common/async/timer.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/file_ops/file_ops_detail.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/layer/layer.h"
#include "kestrine/revision/scan/node_marks.h"

namespace kestrine::revision::file_ops {

namespace {
// The smallest staged state (in node blocks) whose stage reads the recorded times at once.
constexpr std::uint32_t RECORDED_TIMES_MIN_BLOCKS = 8;
constexpr std::size_t RECORDED_TIMES_LOADS_IN_FLIGHT = 16;
// How many node blocks of the staged state a stage of the whole tree loads at a time.
constexpr std::size_t NODE_BLOCK_LOADS_IN_FLIGHT = 16;
}  // namespace

using base::LogLevel;
using detail::context_of;
using detail::emit;

namespace {

// ---------------------------------------------------------------------------
// Target resolution.

// The repository path of one caller text; none (with pathIgnore) when the
// text names no place in the working tree.
std::optional<paths::RepoPath> resolve_stage_path(const repository::RepositoryContext& context,
                                                  const std::string& text) {
  auto tree = context.working_tree_path();
  if (!tree) return std::nullopt;
  auto parsed = paths::parse_path(tree->string(), text);
  if (parsed) return std::move(*parsed);
  api::KestrinePathIgnoreEventData data{};
  data.path = base::KestrineString::make(text);
  emit(data);
  base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Ignoring invalid path: {}", text);
  return std::nullopt;
}

using DirtySlots = std::vector<std::optional<DirtyPaths>>;

boost::asio::awaitable<stage::StageResult<void>> collect_into(ContextHandle context, state::RevisionStateHandle staged,
                                                              paths::RepoPath target, stage::StageOptions options,
                                                              std::shared_ptr<DirtySlots> slots, std::size_t index) {
  auto collect_target_paths_awaitable = collect_target_paths(std::move(context), std::move(staged), std::move(target),
                                                             options);
  auto collected = co_await std::move(collect_target_paths_awaitable);
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  (*slots)[index] = std::move(*collected);
  co_return stage::StageResult<void>{};
}

// ---------------------------------------------------------------------------
// Staging.

struct StageShared {
  ContextHandle context;
  state::RevisionStateHandle staged;
  fs::ProviderHandle provider;
  stage::CountersHandle counters = std::make_shared<stage::StageCounters>();
  stage::ChangedHandle changed = std::make_shared<stage::ChangedRepositories>();
  stage::NestedHandle nested = std::make_shared<stage::NestedRepositories>();
  stage::StageOptions options;
  std::shared_ptr<paths::PathTable> case_map = std::make_shared<paths::PathTable>();
  std::map<std::string, std::uint32_t, std::less<>> prefix_nodes;
  // The layers' target paths: their contents belong to the layers' repositories.
  std::shared_ptr<const std::vector<std::string>> layer_roots;
};

// One layer of the working copy as the stage sees it: its record, its
// repository and its two states (the staged one is what is staged into).
struct StageLayer {
  layer::Layer entry;
  layer::LayerStates states;
  base::Hash loaded_staged;  // the staged state's address as loaded
};

// A path to stage inside a layer: the layer's index and the part below the
// layer's target path (empty: the whole layer).
struct LayerTarget {
  std::size_t layer = 0;
  std::string path;
};

// Where a target's staging starts: the deepest proper ancestor with a
// pre-created node (the root otherwise), its part written as on disk.
struct ResolvedTarget {
  std::uint32_t node = 0;
  paths::RepoPath prefix;
  paths::RepoPath relative;
};

ResolvedTarget resolve_stage_target(const StageShared& shared, const paths::RepoPath& path) {
  ResolvedTarget target{0, paths::empty_path(), path};
  std::string_view text = path.text();
  while (true) {
    auto parent = paths::parent_text(text);
    if (!parent) break;
    text = *parent;
    auto found = shared.prefix_nodes.find(text);
    if (found == shared.prefix_nodes.end()) continue;
    target.node = found->second;
    auto spelled = shared.case_map->find(std::string(text));
    target.prefix = paths::path_from_str(spelled != shared.case_map->end() ? std::string_view(spelled->second) : text);
    target.relative = paths::path_from_str(path.text().substr(text.size() + 1));
    break;
  }
  return target;
}

stage::StagePathRequest stage_request(const StageShared& shared, const ResolvedTarget& target, bool no_children) {
  stage::StagePathRequest r;
  r.context = shared.context;
  r.state = shared.staged;
  r.prefix = target.prefix;
  r.root_node = target.node;
  r.provider = shared.provider;
  r.path = target.relative;
  r.counters = shared.counters;
  r.changed = shared.changed;
  r.resolved_prefixes = shared.case_map;
  r.skip_paths = shared.layer_roots;
  r.nested = shared.nested;
  r.options = shared.options;
  r.options.no_children = no_children || shared.options.no_children;
  return r;
}

// Phase 1's task: the prefix as spelled on disk, none when no entry of that
// name (in any letter case) exists.
using CaseSlots = std::vector<std::optional<std::string>>;
boost::asio::awaitable<stage::StageResult<void>> resolve_prefix_case(fs::ProviderHandle provider,
                                                                     std::string parent_disk, std::string name,
                                                                     std::shared_ptr<CaseSlots> slots,
                                                                     std::size_t index) {
  const std::string joined = parent_disk.empty() ? name : parent_disk + "/" + name;
  const paths::RepoPath exact = paths::path_from_str(joined);
  const io::NameMatch match = co_await provider->path_exists_exact_case(exact);
  if (match == io::NameMatch::Exact) {
    (*slots)[index] = joined;
    co_return stage::StageResult<void>{};
  }
  const paths::RepoPath parent = paths::path_from_str(parent_disk);
  auto list_case_variations_awaitable = provider->list_case_variations(parent, name);
  auto variations = co_await std::move(list_case_variations_awaitable);
  if (variations && !variations->empty()) {
    (*slots)[index] = parent_disk.empty() ? variations->front() : parent_disk + "/" + variations->front();
  }
  co_return stage::StageResult<void>{};
}

// Phase 2's task: the prefix's own node, without its children.
using NodeSlots = std::vector<std::uint32_t>;
boost::asio::awaitable<stage::StageResult<void>> precreate_prefix(stage::StagePathRequest request,
                                                                  base::AddressContext repository,
                                                                  std::shared_ptr<NodeSlots> slots,
                                                                  std::size_t index) {
  auto stage_path_awaitable = stage::stage_path(std::move(request));
  auto staged = co_await std::move(stage_path_awaitable);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  if (staged->repository == repository || staged->repository == base::AddressContext{}) {
    (*slots)[index] = staged->node;
  }
  co_return stage::StageResult<void>{};
}

// Phase 3's task: the nodes along the path (and a deletion), then the target's contents.
boost::asio::awaitable<stage::StageResult<void>> stage_target(stage::StagePathRequest along,
                                                              stage::StagePathRequest contents) {
  auto stage_path_awaitable = stage::stage_path(std::move(along));
  auto first = co_await std::move(stage_path_awaitable);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto stage_path_awaitable_2 = stage::stage_path(std::move(contents));
  auto second = co_await std::move(stage_path_awaitable_2);
  if (!second) co_return std::unexpected(std::move(second.error()));
  co_return stage::StageResult<void>{};
}

api::KestrineFileStageCountData count_data(const stage::StageCounters& counters) {
  const stage::StageCountReport report = stage::stage_count_report(counters);
  api::KestrineFileStageCountData data{};
  data.directoryModifyCount = report.directory_modify;
  data.directoryAddCount = report.directory_add;
  data.directoryDeleteCount = report.directory_delete;
  data.directoryMoveCount = report.directory_move;
  data.fileModifyCount = report.file_modify;
  data.fileAddCount = report.file_add;
  data.fileDeleteCount = report.file_delete;
  data.fileMoveCount = report.file_move;
  data.totalCount = report.total;
  return data;
}

// Waits for one task of `tasks` (which holds at least one) and folds it into `first`.
boost::asio::awaitable<void> take_one(stage::RecursionTasks& tasks, stage::StageResult<void>& first,
                                      std::string_view join_message) {
  stage::RecursionTasks::Outcome outcome = co_await tasks.take();
  stage::merge_first_error(first, stage::joined_result(std::move(outcome), join_message));
}

void take_finished(stage::RecursionTasks& tasks, stage::StageResult<void>& first, std::string_view join_message) {
  while (auto outcome = tasks.try_take()) {
    stage::merge_first_error(first, stage::joined_result(std::move(*outcome), join_message));
  }
}

// The prefix groups: the shared ancestors grouped by depth, so that every
// group finds the nodes of the folders above it made by the groups before.
std::vector<PathGroup> prefix_groups(const std::vector<paths::RepoPath>& parents) {
  std::map<std::size_t, std::vector<paths::RepoPath>> by_depth;
  for (const paths::RepoPath& parent : parents) by_depth[paths::count_path_components(parent.text())].push_back(parent);
  std::vector<PathGroup> groups;
  for (auto& [depth, list] : by_depth) {
    auto normalized = normalize_path_group(depth, std::move(list));
    if (normalized) groups.push_back(std::move(*normalized));
  }
  return groups;
}

// Phase 4's preparation for one layer target: the requests that stage the
// path in the layer's repository, below the node where the layer's content
// starts in its state (the layer's source path), the files read from below
// the layer's target path.
boost::asio::awaitable<stage::StageResult<std::pair<stage::StagePathRequest, stage::StagePathRequest>>> layer_requests(
    const StageShared& shared, const StageLayer& layer, const LayerTarget& target) {
  using Result = stage::StageResult<std::pair<stage::StagePathRequest, stage::StagePathRequest>>;
  auto source = paths::repo_path_from_relative(layer.entry.source_path);
  if (!source) co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Failed to construct layer source path")));
  auto root = paths::repo_path_from_relative(layer.entry.target_path);
  if (!root) co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Failed to construct layer target path")));
  auto path = paths::repo_path_from_relative(target.path);
  if (!path) co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Failed to construct layer target path")));
  const std::shared_ptr<repository::RepositoryContext>& layer_context = layer.states.context;
  std::uint32_t base_node = 0;
  if (!source->empty()) {
    auto resolve_path_awaitable = state::resolve_path(layer.states.staged, layer_context, 0, *source);
    auto found = co_await std::move(resolve_path_awaitable);
    if (!found) co_return std::unexpected(context_of(std::move(found), "Failed to locate layer source base node").error());
    // The content of a layer starts in the layer's own repository; a source
    // that lies in a repository linked into it is not staged into.
    if (!node::is_real_node(found->node) || found->repository != layer_context->id()) {
      co_return std::unexpected(
          LibraryErrorKind(error_set::traced_error("Failed to locate layer source base node")));
    }
    base_node = found->node;
  }
  base::kestrine_log(LogLevel::Info, STAGE_LOG_TARGET, "Staging path in layer {}: {} / {}", layer.entry.target_path,
                     layer.entry.source_path, target.path);
  auto request = [&](bool no_children) {
    stage::StagePathRequest r;
    r.context = layer_context;
    r.state = layer.states.staged;
    r.prefix = *root;
    r.root_node = base_node;
    r.provider = shared.provider;
    r.path = *path;
    r.counters = shared.counters;
    r.changed = shared.changed;
    // Node ids of nested repositories are those of the layer's state: the
    // clean-up of the repository's own state does not take them.
    r.nested = std::make_shared<stage::NestedRepositories>();
    r.options = shared.options;
    r.options.no_children = no_children || shared.options.no_children;
    return r;
  };
  co_return Result(std::in_place, request(true), request(false));
}

// A link of the working tree is never followed: a target below one names
// nothing of the tree (and a node staged there would name a path the next
// commit cannot read). Such a target is refused, InvalidPath, before anything
// is staged; each folder on the way is looked at once.
boost::asio::awaitable<stage::StageResult<void>> refuse_targets_below_links(const fs::ProviderHandle& provider,
                                                                           const std::vector<std::string>& texts) {
  std::map<std::string, bool, std::less<>> folders;  // folder path -> is a link
  for (const std::string& text : texts) {
    for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 1)) {
      const std::string_view folder(text.data(), at);
      auto known = folders.find(folder);
      if (known == folders.end()) {
        bool link = false;
        auto os = provider->os_path(paths::path_from_str(folder));
        if (os) {
          auto looking = provider->calls().symlink_metadata(std::move(*os));
          auto info = co_await std::move(looking);
          link = info && info->is_link();
        }
        known = folders.emplace(std::string(folder), link).first;
      }
      if (!known->second) continue;
      base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Refusing the path {}: {} is a link", text, folder);
      co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidPath{text}));
    }
  }
  co_return stage::StageResult<void>{};
}

boost::asio::awaitable<stage::StageResult<void>> stage_files(StageShared& shared,
                                                             const std::vector<paths::RepoPath>& targets,
                                                             const std::vector<PathGroup>& groups,
                                                             const std::vector<StageLayer>& layers,
                                                             const std::vector<LayerTarget>& layer_targets,
                                                             const vellumo::common::Clock& clock,
                                                             vellumo::common::MonotonicTime progress_start) {
  // Phase 1: the letter case of the shared ancestors on disk.
  if (shared.options.case_change != stage::CaseChange::Keep) {
    auto tree = shared.context->working_tree_path();
    if (!tree) co_return std::unexpected(context_of(std::move(tree), "Failed to resolve shared ancestor prefixes").error());
    std::size_t entries = 0;
    for (const PathGroup& group : groups) {
      auto slots = std::make_shared<CaseSlots>(group.paths.size());
      stage::RecursionTasks tasks;
      stage::StageResult<void> ignored;
      std::optional<std::string> current_parent;
      std::string parent_disk;
      for (std::size_t i = 0; i < group.paths.size(); ++i) {
        ++entries;
        const std::string_view text = group.paths[i].text();
        const std::string parent(paths::parent_text_or_empty(text));
        if (!current_parent || *current_parent != parent) {
          current_parent = parent;
          auto spelled = shared.case_map->find(parent);
          parent_disk = spelled != shared.case_map->end() ? spelled->second : parent;
        }
        tasks.spawn(resolve_prefix_case(shared.provider, parent_disk, std::string(paths::path_file_name(text)), slots, i));
        take_finished(tasks, ignored, "Failed to join case task");
        while (tasks.running() > MAX_GROUP_TASKS - 1) co_await take_one(tasks, ignored, "Failed to join case task");
      }
      while (tasks.running() > 0) co_await take_one(tasks, ignored, "Failed to join case task");
      // A case task that failed leaves its prefix uncorrected; it is no error.
      for (std::size_t i = 0; i < group.paths.size(); ++i) {
        if ((*slots)[i]) (*shared.case_map)[std::string(group.paths[i].text())] = *(*slots)[i];
      }
    }
    base::kestrine_log(LogLevel::Info, STAGE_LOG_TARGET, "Resolved {} of {} shared ancestor prefixes",
                       shared.case_map->size(), entries);
  }

  // Phase 2: the shared ancestors' nodes, group by group.
  for (const PathGroup& group : groups) {
    auto slots = std::make_shared<NodeSlots>(group.paths.size(), node::NO_NODE);
    stage::RecursionTasks tasks;
    stage::StageResult<void> first;
    for (std::size_t i = 0; i < group.paths.size() && first; ++i) {
      const ResolvedTarget target = resolve_stage_target(shared, group.paths[i]);
      tasks.spawn(precreate_prefix(stage_request(shared, target, true), shared.context->id(), slots, i));
      take_finished(tasks, first, "Failed to join pre-create task");
      while (tasks.running() > MAX_GROUP_TASKS - 1) co_await take_one(tasks, first, "Failed to join pre-create task");
    }
    while (tasks.running() > 0) co_await take_one(tasks, first, "Failed to join pre-create task");
    if (!first) co_return first;
    for (std::size_t i = 0; i < group.paths.size(); ++i) {
      if (node::is_real_node((*slots)[i])) shared.prefix_nodes[std::string(group.paths[i].text())] = (*slots)[i];
    }
  }

  // Phase 3: the targets.
  stage::RecursionTasks tasks;
  stage::StageResult<void> first;
  for (const paths::RepoPath& path : targets) {
    if (!first) break;
    const ResolvedTarget target = resolve_stage_target(shared, path);
    tasks.spawn(stage_target(stage_request(shared, target, true), stage_request(shared, target, false)));
    take_finished(tasks, first, "Failed to join task");
    while (tasks.running() > MAX_STAGING_TASKS_HELD) co_await take_one(tasks, first, "Failed to join task");
  }

  // Phase 4: the paths inside layers, each in its layer's repository.
  for (const LayerTarget& target : layer_targets) {
    if (!first) break;
    auto preparing = layer_requests(shared, layers.at(target.layer), target);
    auto prepared = co_await std::move(preparing);
    if (!prepared) {
      first = std::unexpected(std::move(prepared.error()));
      break;
    }
    tasks.spawn(stage_target(std::move(prepared->first), std::move(prepared->second)));
    take_finished(tasks, first, "Failed to join task");
    while (tasks.running() > MAX_STAGING_TASKS_HELD) co_await take_one(tasks, first, "Failed to join task");
  }

  // Phase 5: the final wait, with a progress event on every tick.
  vellumo::common::MonotonicTime next_tick = progress_start + STAGE_PROGRESS_INTERVAL;
  while (tasks.running() > 0) {
    auto take = tasks.take();
    auto tick = vellumo::common::async::sleep_until(clock, next_tick);
    auto raced = co_await vellumo::common::async::race(std::move(take), std::move(tick));
    if (raced.first) stage::merge_first_error(first, stage::joined_result(std::move(*raced.first), "Failed to join task"));
    if (raced.second) {
      emit(api::KestrineFileStageProgressEventData{count_data(*shared.counters)});
      while (next_tick <= clock.monotonic_now()) next_tick += STAGE_PROGRESS_INTERVAL;
    }
  }
  co_return first;
}

bool dry_run_setting() {
  auto call = api::ExecutionContext::try_current();
  return call && call->globals().dry_run != 0;
}

// Everything the staged state holds below the folder `id` (a nested
// repository's root) is removed, the folder's node kept; its dirty mark goes
// when no dirty child remains. A node that cannot be read, a free slot, a
// file and a link are left alone.
boost::asio::awaitable<FileOpsResult<void>> discard_nested_contents(state::RevisionStateHandle staged,
                                                                    std::uint32_t id) {
  auto record = co_await state::get_node(*staged, id);
  if (!record || (record->flags & (node::flags::File | node::flags::Link | node::flags::Discarded)) != 0) {
    co_return FileOpsResult<void>{};
  }
  auto opening = state::ChildCursor::open(staged, id);
  auto cursor = co_await std::move(opening);
  if (!cursor) co_return std::unexpected(context_of(std::move(cursor), "Discard node task").error());
  std::vector<std::uint32_t> children;
  for (;;) {
    auto stepping = cursor->next();
    auto child = co_await std::move(stepping);
    if (!child) co_return std::unexpected(context_of(std::move(child), "Discard node task").error());
    if (!*child) break;
    children.push_back((*child)->id);
  }
  if (children.empty()) co_return FileOpsResult<void>{};
  auto removing = scan::remove_state_nodes(*staged, std::move(children));
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(context_of(std::move(removed), "Discard node task").error());
  co_return FileOpsResult<void>{};
}

// Writes the repository's staged state over `current_address` and, unless a
// dry run, stores its anchor (or clears it when staging undid every staged
// change) and flushes the stores; emits fileStageRevision. The new address.
boost::asio::awaitable<FileOpsResult<base::Hash>> write_repository_stage(ContextHandle context,
                                                                         state::RevisionStateHandle staged,
                                                                         base::Hash current_address,
                                                                         base::Hash loaded_address, bool dry_run) {
  staged->set_parent(current_address, 0);
  if (loaded_address == current_address) {
    staged->set_other_parent(base::Hash{});
    staged->set_metadata_address(base::Hash{});
  }
  auto writing = state::serialize_state(staged);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(context_of(std::move(written), "Failed to serialize staged revision state").error());
  if (!dry_run) {
    if (*written != current_address) {
      auto storing = anchor::store_staged_anchor(*context, *written);
      auto stored = co_await std::move(storing);
      if (!stored) co_return std::unexpected(context_of(std::move(stored), "Failed to serialize staged anchor").error());
    } else if (loaded_address != current_address) {
      // Staging undid every staged change: the anchor of the old staged
      // state would otherwise bring them back.
      auto clearing = anchor::clear_staged_anchor(*context);
      auto cleared = co_await std::move(clearing);
      if (!cleared) co_return std::unexpected(context_of(std::move(cleared), "Failed to serialize staged anchor").error());
    }
    auto flushing = repository::flush_stores(*context);
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return std::unexpected(context_of(std::move(flushed), "Failed to serialize staged anchor").error());
  }
  emit(api::KestrineFileStageRevisionEventData{context->id(), *written});
  co_return *written;
}

// Writes a layer's staged state when staging changed it and, unless a dry
// run, records it as the layer's staged state in the repository's layer file
// (after the stores are flushed); emits fileStageRevision with the layer
// repository's identifier. False when the layer had nothing staged.
boost::asio::awaitable<FileOpsResult<bool>> write_layer_stage(ContextHandle context, const StageLayer& layer,
                                                              bool dry_run) {
  const state::RevisionStateHandle& staged = layer.states.staged;
  base::Hash current_address;
  current_address.bytes = layer.entry.current;
  if (!staged->is_modified()) {
    base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET,
                       "Layer at {} has no staged modifications, leaving staged state {} untouched",
                       layer.entry.target_path, base::fmt_hash(layer.loaded_staged));
    co_return false;
  }
  staged->set_parent(current_address, 0);
  if (layer.loaded_staged == current_address || layer.loaded_staged == base::Hash{}) {
    staged->set_other_parent(base::Hash{});
    staged->set_metadata_address(base::Hash{});
  }
  auto writing = state::serialize_state(staged);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(context_of(std::move(written), "Failed to serialize staged revision state").error());
  const base::AddressContext layer_id = layer.states.context->id();
  if (*written != current_address && !dry_run) {
    // The state reaches stable storage before the layer file names it.
    auto flushing = repository::flush_stores(*layer.states.context);
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return std::unexpected(context_of(std::move(flushed), "Failed to serialize new layer state").error());
    auto storing = layer::set_layer_staged(*context, layer_id, layer.entry.target_path, *written);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(context_of(std::move(stored), "Failed to serialize new layer state").error());
  }
  base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Stored staged state {} for layer at {} currently at {}",
                     base::fmt_hash(*written), layer.entry.target_path, base::fmt_hash(current_address));
  emit(api::KestrineFileStageRevisionEventData{layer_id, *written});
  co_return true;
}

}  // namespace

// ---------------------------------------------------------------------------

boost::asio::awaitable<FileOpsResult<DirtyPaths>> collect_target_paths(ContextHandle context,
                                                                       state::RevisionStateHandle staged,
                                                                       paths::RepoPath target,
                                                                       stage::StageOptions options) {
  DirtyPaths whole{true, {target}};
  if (options.scan) co_return whole;
  std::uint32_t start = 0;
  if (!target.empty()) {
    auto resolve_path_awaitable = state::resolve_path(staged, context, 0, target);
    auto resolved = co_await std::move(resolve_path_awaitable);
    if (!resolved || !node::is_real_node(resolved->node)) co_return whole;
    // A target inside a linked repository is staged whole: dirty marking
    // leaves linked states unmarked, so their marks cannot narrow it.
    if (resolved->repository != context->id()) co_return whole;
    auto record = co_await state::get_node(*staged, resolved->node);
    if (!record) co_return std::unexpected(context_of(std::move(record), "Failed to resolve node for dirty staging").error());
    if ((record->flags & (node::flags::File | node::flags::Link)) != 0) co_return whole;
    start = resolved->node;
  }
  DirtyPaths found;
  paths::RepoPathBuf buffers = paths::path_to_buffers(target, 64);
  auto collect_dirty_paths_awaitable = state::collect_dirty_paths(buffers, staged, *context, found.paths, start);
  auto walked = co_await std::move(collect_dirty_paths_awaitable);
  if (!walked) co_return std::unexpected(context_of(std::move(walked), "Failed to collect dirty paths").error());
  co_return found;
}

boost::asio::awaitable<FileOpsResult<base::Hash>> stage_paths(ContextHandle context, StageRequest request) {
  const vellumo::common::Clock& clock = *request.clock;
  const vellumo::common::MonotonicTime progress_start = clock.monotonic_now();
  // 1. The states.
  auto anchored = co_await anchor::open_anchored_states(*context);
  if (!anchored) co_return std::unexpected(context_of(std::move(anchored), "Failed to deserialize revision state").error());
  const base::Hash current_address = anchored->current->state_address();
  state::RevisionStateHandle staged = anchored->staged;
  if (!staged) {
    // The current state serves as the staged one, as a copy of its own.
    auto copy = co_await state::read_state_data(*context, current_address);
    if (!copy) co_return std::unexpected(context_of(std::move(copy), "Failed to deserialize revision state").error());
    staged = std::move(*copy);
  }
  const base::Hash loaded_address = staged->state_address();

  // 2. The layers and their staged states: a path inside a layer is staged
  // into the layer's own repository, and the repository's own staging leaves
  // the layers' folders alone.
  auto load_layer_config_awaitable = layer::load_layer_config(*context);
  auto layer_config = co_await std::move(load_layer_config_awaitable);
  if (!layer_config) co_return std::unexpected(context_of(std::move(layer_config), "Failed to deserialize layer state").error());
  std::vector<StageLayer> layers;
  auto layer_roots = std::make_shared<std::vector<std::string>>();
  for (const layer::Layer& entry : layer_config->layers) {
    auto loading = layer::load_layer_states(*context, entry);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(context_of(std::move(loaded), "Failed to deserialize layer state").error());
    const base::Hash loaded_staged = loaded->staged->state_address();
    layers.push_back(StageLayer{entry, std::move(*loaded), loaded_staged});
    layer_roots->push_back(entry.target_path);
  }

  // 3. Begin.
  emit(api::KestrineFileStageBeginEventData{request.paths.size()});
  base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET,
                     "Stage options: StageOptions {{ case_change: {}, node_flags: {}, file_id: {}, no_children: {}, "
                     "scan: {} }}",
                     static_cast<std::uint32_t>(request.options.case_change), request.options.node_flags,
                     request.options.file_id ? base::fmt_context(*request.options.file_id) : std::string("None"),
                     request.options.no_children, request.options.scan);

  // 5, 6. Target resolution, at most MAX_TARGET_RESOLUTIONS at once.
  std::vector<paths::RepoPath> resolved_paths;
  std::vector<LayerTarget> layer_targets;
  for (const std::string& text : request.paths) {
    auto path = resolve_stage_path(*context, text);
    if (!path) continue;
    LayerPlacement placement = locate_in_layers(path->text(), *layer_roots);
    if (placement.kind == LayerPlacement::Kind::Inside) {
      layer_targets.push_back(LayerTarget{placement.layer, std::move(placement.remainder)});
      continue;
    }
    if (placement.kind == LayerPlacement::Kind::Contains) {
      for (const std::size_t index : placement.layers) layer_targets.push_back(LayerTarget{index, std::string()});
    }
    resolved_paths.push_back(std::move(*path));
  }
  // The layers that receive paths, in ascending order.
  std::vector<std::size_t> touched_layers;
  for (const LayerTarget& target : layer_targets) touched_layers.push_back(target.layer);
  std::sort(touched_layers.begin(), touched_layers.end());
  touched_layers.erase(std::unique(touched_layers.begin(), touched_layers.end()), touched_layers.end());
  auto slots = std::make_shared<DirtySlots>(resolved_paths.size());
  {
    stage::RecursionTasks tasks;
    stage::StageResult<void> first;
    for (std::size_t i = 0; i < resolved_paths.size(); ++i) {
      tasks.spawn(collect_into(context, staged, resolved_paths[i], request.options, slots, i));
      while (tasks.running() > MAX_TARGET_RESOLUTIONS - 1) {
        co_await take_one(tasks, first, "Failed to join target resolution task");
      }
    }
    while (tasks.running() > 0) co_await take_one(tasks, first, "Failed to join target resolution task");
    if (!first) co_return std::unexpected(std::move(first.error()));
  }
  std::vector<paths::RepoPath> targets;
  for (auto& slot : *slots) {
    if (!slot) continue;
    for (auto& path : slot->paths) targets.push_back(std::move(path));
  }

  // 7. The targets and their shared parents.
  targets = unify_stage_targets(std::move(targets));
  const std::vector<paths::RepoPath> parents = collect_parent_directories(targets);
  const std::vector<PathGroup> groups = prefix_groups(parents);
  const std::size_t target_count = targets.size() + parents.size();

  StageShared shared;
  shared.context = context;
  shared.staged = staged;
  shared.options = request.options;
  // A stage that walks a large tree settles most files by their recorded
  // times: those are read into one table in the background, so that a file
  // already covered is settled without a search of the store.
  std::optional<vellumo::common::async::OneShotReceiver<bool>> times_read;
  std::optional<vellumo::common::async::OneShotReceiver<bool>> blocks_read;
  if (request.options.scan) {
    auto tree = co_await staged->read_tree();
    auto store = context->mutable_store();
    if (tree && tree->node_block_count >= RECORDED_TIMES_MIN_BLOCKS && store) {
      auto slot = std::make_shared<file_times::RecordedTimesSlot>(context->id());
      times_read.emplace(
          file_times::spawn_recorded_times_read(std::move(store), slot, context->id(), RECORDED_TIMES_LOADS_IN_FLIGHT));
      shared.options.recorded_times = std::move(slot);
    }
    // A stage of the whole tree reads every node block of the state: they
    // are loaded side by side while the walk starts, rather than one at a
    // time as it reaches them (the root's children alone lie in most blocks).
    const bool whole_tree =
        std::any_of(targets.begin(), targets.end(), [](const paths::RepoPath& target) { return target.empty(); });
    if (tree && tree->node_block_count >= RECORDED_TIMES_MIN_BLOCKS && whole_tree) {
      blocks_read.emplace(staged->load_stored_node_blocks_aside(NODE_BLOCK_LOADS_IN_FLIGHT));
    }
  }
  if (!layer_roots->empty()) shared.layer_roots = layer_roots;

  // 8-10. Staging inside one file-system operation.
  fs::SourceHandle source = request.filesystem ? request.filesystem : fs::filesystem_source_of(*context);
  auto begun = co_await source->begin_operation();
  if (!begun) co_return std::unexpected(context_of(std::move(begun), fs::START_OPERATION_CONTEXT).error());
  shared.provider = std::move(*begun);
  std::vector<std::string> working_paths;
  for (const paths::RepoPath& target : targets) working_paths.emplace_back(target.text());
  for (const LayerTarget& target : layer_targets) {
    const std::string& root = layers.at(target.layer).entry.target_path;
    working_paths.push_back(target.path.empty() ? root : root + "/" + target.path);
  }
  auto refusing = refuse_targets_below_links(shared.provider, working_paths);
  auto staging = co_await std::move(refusing);
  if (staging) staging = co_await stage_files(shared, targets, groups, layers, layer_targets, clock, progress_start);
  if (times_read) (void)co_await times_read->wait();
  if (blocks_read) (void)co_await blocks_read->wait();
  fs::hand_over_pending_mtimes(*shared.provider);
  auto finished = fs::finalize_fs_operation(*shared.provider);
  if (!staging) co_return std::unexpected(std::move(staging.error()));
  if (!finished) co_return std::unexpected(context_of(std::move(finished), fs::FINISH_OPERATION_CONTEXT).error());

  // Paths staged inside linked repositories: their nested states are written
  // deepest first and the links up to the root re-pinned to them.
  {
    std::vector<links::StagedLinkItem> items;
    for (const stage::ChangedRepositories::Entry& entry : shared.changed->entries()) {
      items.push_back(links::StagedLinkItem{entry.state, entry.linked, entry.holder, entry.link_node, entry.changed});
    }
    auto pinning = links::update_staged_links(context, staged, anchored->current, std::move(items));
    auto pinned = co_await std::move(pinning);
    if (!pinned) co_return std::unexpected(context_of(std::move(pinned), "Failed to update link").error());
  }

  // 11. Nested repositories: what the staged state still holds below a
  // folder that is now the root of a repository of its own belongs to that
  // repository; the folder's node stays, everything below it goes.
  std::vector<std::uint32_t> nested_nodes;
  {
    std::lock_guard lock(shared.nested->lock);
    nested_nodes = std::move(shared.nested->nodes);
  }
  std::sort(nested_nodes.begin(), nested_nodes.end());
  nested_nodes.erase(std::unique(nested_nodes.begin(), nested_nodes.end()), nested_nodes.end());
  for (const std::uint32_t id : nested_nodes) {
    auto discarding = discard_nested_contents(staged, id);
    auto discarded = co_await std::move(discarding);
    if (!discarded) {
      co_return std::unexpected(context_of(std::move(discarded), "Failed to discard nested repository entries").error());
    }
  }

  // 12, 13. The counts; nothing is written when nothing was staged.
  const api::KestrineFileStageCountData counts = count_data(*shared.counters);
  emit(api::KestrineFileStageEndEventData{counts});
  if (counts.totalCount == 0 && nested_nodes.empty()) co_return loaded_address;
  const bool dry_run = dry_run_setting();

  // 14. The repository's staged state and anchor, when a repository target
  // remained and it changed.
  base::Hash result_address = loaded_address;
  if (target_count != 0 && staged->is_modified()) {
    auto writing = write_repository_stage(context, staged, current_address, loaded_address, dry_run);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    result_address = *written;
  }

  // 15. The layers that received paths, in ascending order.
  for (const std::size_t index : touched_layers) {
    const StageLayer& layer = layers.at(index);
    auto writing = write_layer_stage(context, layer, dry_run);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return result_address;
}

}  // namespace kestrine::revision::file_ops
