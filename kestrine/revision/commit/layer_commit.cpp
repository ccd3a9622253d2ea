// Layer commits: one named layer alone, or every layer with staged changes
// after the working copy's own commit. A layer's staged state is committed
// in the layer's repository, from the node at its source path, with its
// files read below its target path in the working tree; once the layer
// repository's stores hold it durably, the layer's entry in the layer file
// (the commit's one durable step) and then the layer repository's head of
// the working copy's branch follow the new revision.
#include <fmt/format.h>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/commit/commit_errors.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/layer/layer.h"

namespace kestrine::revision::commit {
namespace {

using base::LogLevel;

using detail::failed;
using detail::internal;

// The layer repository's head of `branch`; a head that cannot be read counts as none.
boost::asio::awaitable<base::Hash> layer_head(const repository::RepositoryContext& layer_context,
                                              base::AddressContext branch) {
  auto head = co_await branch::load_branch_head(layer_context, branch);
  co_return head ? *head : base::Hash{};
}

// The layer repository's head of `branch`, moved on to the layer's current
// revision when it is that revision's parent: a layer commit killed after
// the layer file named its revision and before the head followed (not in a
// dry run). Any other head is answered as it is.
boost::asio::awaitable<base::Hash> settled_layer_head(const repository::RepositoryContext& layer_context,
                                                      base::AddressContext branch,
                                                      const state::RevisionState& current, bool dry_run) {
  const base::Hash head = co_await layer_head(layer_context, branch);
  const base::Hash revision = current.state_address();
  if (dry_run || revision == base::Hash{} || head == revision || current.header().parent != head) co_return head;
  auto moved = co_await branch::set_branch_head(layer_context, branch, head, revision, false);
  if (!moved) {
    base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET, "Failed to move the layer head {} on to {}: {}",
                       base::fmt_hash(head), base::fmt_hash(revision), moved.error().display());
    co_return head;
  }
  base::kestrine_log(LogLevel::Info, COMMIT_LOG_TARGET,
                     "Moved the layer head on to revision {} of an interrupted layer commit", base::fmt_hash(revision));
  co_return revision;
}

// The layer's staged commit with the given metadata; the heads of the
// repositories its links committed are gathered in `link_heads`.
boost::asio::awaitable<CommitResult<CommitOutcome>> commit_layer_state(CommitDriverState& driver,
                                                                    const config::Layer& entry,
                                                                    const layer::LayerStates& states,
                                                                    metadata::MetadataBlob metadata,
                                                                    base::AddressContext branch,
                                                                    std::shared_ptr<LinkHeadMoves> link_heads) {
  auto check_layer_target_path_awaitable = check_layer_target_path(entry.source_path, entry.target_path, states.staged);
  auto checked = co_await std::move(check_layer_target_path_awaitable);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  StagedCommitInputs inputs;
  inputs.context = states.context;
  inputs.progress = driver.progress;
  inputs.current = states.current;
  inputs.staged = states.staged;
  inputs.metadata = std::move(metadata);
  inputs.branch = branch;
  inputs.start_node = checked->start_node;
  inputs.subtree = checked->target;
  inputs.writes = driver.writes;
  inputs.link_heads = std::move(link_heads);
  auto committed = co_await commit_staged(inputs);
  co_return committed;
}

// After a layer's staged commit: the layer's head and entry follow the new
// revision (not in a dry run), the file times are recorded and the revision
// event names the layer repository and `event_branch`, the branch recorded in
// the layer's previous revision.
boost::asio::awaitable<CommitResult<void>> finish_layer_commit(CommitDriverState& driver, const config::Layer& entry,
                                                               const layer::LayerStates& states,
                                                               base::AddressContext branch,
                                                               base::AddressContext event_branch,
                                                               const CommitOutcome& outcome,
                                                               std::vector<LinkHeadMove> link_heads) {
  const base::Hash revision = outcome.address;
  if (!driver.dry_run) {
    // The layer file is the commit's one durable step: the revision it names
    // is on disk before it, and the layer repository's head follows after
    // (a head a crash left behind is moved on by the next layer commit).
    auto synced = co_await repository::flush_stores(*states.context);
    if (!synced) co_return failed(std::move(synced), "Failed to make layer revision durable");
    const std::optional<base::Hash> no_staged_state = base::Hash{};
    auto store = layer::set_layer_current(*driver.context, base::AddressContext{entry.repository}, entry.target_path, revision,
                                          no_staged_state);
    auto stored = co_await std::move(store);
    if (!stored) co_return failed(std::move(stored), "Failed to store layer configuration");
    // The linked heads the layer's links moved follow the revision that pins them.
    auto linked = co_await move_link_heads(*states.context, link_heads);
    if (!linked) co_return std::unexpected(std::move(linked.error()));
    const base::Hash head = co_await layer_head(*states.context, branch);
    auto moved = co_await branch::set_branch_head(*states.context, branch, head, revision, false);
    if (!moved) co_return failed(std::move(moved), "Failed to store layer branch latest");
  }
  for (repository::FileTimeRecord& record : outcome.written->take_all()) {
    states.context->file_time_queue().push(std::move(record));
  }
  auto flush = file_times::flush_file_times(*states.context, driver.dry_run);
  (void)co_await std::move(flush);
  const auto data = commit_revision_record(*states.context, *states.staged, revision, event_branch);
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) call->relay()->send(api::make_event(data));
  co_return CommitResult<void>{};
}

}  // namespace

boost::asio::awaitable<CommitResult<LayerCommitStart>> check_layer_target_path(std::string_view source_path,
                                                                              std::string_view target_path,
                                                                              state::RevisionStateHandle layer_state) {
  auto target = paths::repo_path_from_relative(target_path);
  if (!target) co_return failed(std::move(target), "Invalid layer target path");
  if (source_path.empty()) co_return LayerCommitStart{0, std::move(*target)};
  auto source = paths::repo_path_from_relative(source_path);
  if (!source) co_return internal("Invalid subpath");
  // Walked component by component: a link on the way leads into another
  // repository, whose tree is not this layer's. A link node at the source
  // path itself is the layer repository's own node: the layer's commit is
  // that link's.
  std::uint32_t at = 0;
  const std::vector<std::string_view> components = paths::split_path_components(source->text());
  for (std::size_t i = 0; i < components.size(); ++i) {
    auto found = co_await state::find_child_by_hash(*layer_state, at, fsutil::folded_name_hash(components[i]));
    if (!found || !node::is_real_node(*found)) co_return internal("Invalid subpath");
    at = *found;
    if (i + 1 == components.size()) break;
    auto record = co_await state::get_node(*layer_state, at);
    if (!record) co_return internal("Invalid subpath");
    if ((record->flags & node::flags::Link) != 0) co_return internal("Not supported");
  }
  if (at == 0) co_return internal("Invalid subpath");
  co_return LayerCommitStart{at, std::move(*target)};
}

boost::asio::awaitable<CommitResult<base::Hash>> commit_single_layer(CommitDriverState& driver,
                                                                     std::string layer_path) {
  const CommitRequest& request = driver.request;
  auto message_entry = request.layer_messages.find(layer_path);
  std::string message = message_entry != request.layer_messages.end() ? message_entry->second : request.message;

  auto load_layer_config_awaitable = layer::load_layer_config(*driver.context);
  auto config = co_await std::move(load_layer_config_awaitable);
  if (!config) co_return failed(std::move(config), "Failed to load layer configuration");
  const config::Layer* found = nullptr;
  for (const config::Layer& entry : config->layers) {
    if (entry.target_path == layer_path) {
      found = &entry;
      break;
    }
  }
  if (!found) co_return std::unexpected(LibraryErrorKind::make(error_set::NotALayer{layer_path}));
  const config::Layer entry = *found;

  auto states = co_await layer::load_layer_states(*driver.context, entry);
  if (!states) co_return failed(std::move(states), "Failed to deserialize layer states");
  const base::Hash current = base::Hash{entry.current};
  const base::Hash staged = base::Hash{entry.staged};
  if (staged == base::Hash{} || (!driver.force && staged == current)) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::NothingStaged{}));
  }
  auto anchor = co_await anchor::load_current_anchor(*driver.context);
  if (!anchor) co_return failed(std::move(anchor), "Failed to deserialize current revision anchor");
  const base::AddressContext branch = anchor->context;
  const base::AddressContext event_branch = co_await state::state_branch_id(*states->current);

  // The layer's head of the working copy's branch must still be the layer's current state.
  const base::Hash head = co_await settled_layer_head(*states->context, branch, *states->current, driver.dry_run);
  if (!driver.force && head != base::Hash{} && head != current) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::BranchAdvanced{}));
  }
  auto write_metadata = write_revision_metadata(*states->context, *states->staged, std::move(message), branch,
                                                driver.extra);
  auto metadata = co_await std::move(write_metadata);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));

  auto link_heads = std::make_shared<LinkHeadMoves>();
  auto commit_op = commit_layer_state(driver, entry, *states, std::move(*metadata), branch, link_heads);
  auto committed = co_await std::move(commit_op);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  auto finish = finish_layer_commit(driver, entry, *states, branch, event_branch, *committed, link_heads->take());
  auto finished = co_await std::move(finish);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  co_return committed->address;
}

boost::asio::awaitable<CommitResult<void>> commit_staged_layers(CommitDriverState& driver) {
  const CommitRequest& request = driver.request;
  for (const config::Layer& entry : driver.layers) {
    const base::Hash current = base::Hash{entry.current};
    const base::Hash staged = base::Hash{entry.staged};
    if (staged == base::Hash{} || (!driver.force && staged == current)) continue;
    auto states = co_await layer::load_layer_states(*driver.context, entry);
    if (!states) co_return failed(std::move(states), "Failed to deserialize layer states");
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Committing layer revision, current revision {}, staged revision {}",
                       base::fmt_hash(states->current->state_address()), base::fmt_hash(states->staged->state_address()));
    metadata::MetadataBlob metadata = driver.metadata;
    if (auto message = request.layer_messages.find(entry.target_path); message != request.layer_messages.end()) {
      auto set = metadata::metadata_set_bytes(metadata, metadata::KEY_MESSAGE, message->second);
      if (!set) co_return failed(std::move(set), "Failed to set layer commit message");
    }
    const base::AddressContext event_branch = co_await state::state_branch_id(*states->current);
    (void)co_await settled_layer_head(*states->context, driver.branch, *states->current, driver.dry_run);
    auto link_heads = std::make_shared<LinkHeadMoves>();
    auto commit_op = commit_layer_state(driver, entry, *states, std::move(metadata), driver.branch, link_heads);
    auto committed = co_await std::move(commit_op);
    if (!committed) {
      if (!committed.error().holds<error_set::NothingStaged>()) co_return std::unexpected(std::move(committed.error()));
      base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET, "Layer at {} had nothing to commit, clearing its staged state",
                         entry.target_path);
      if (!driver.dry_run) {
        auto cleared = co_await layer::clear_layer_staged_state(*driver.context, entry.target_path);
        if (!cleared) co_return failed(std::move(cleared), "Failed to clear layer staged state");
      }
      continue;
    }
    auto finish = finish_layer_commit(driver, entry, *states, driver.branch, event_branch, *committed, link_heads->take());
    auto finished = co_await std::move(finish);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
  }
  co_return CommitResult<void>{};
}

}  // namespace kestrine::revision::commit
