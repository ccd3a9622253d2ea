// The with-links mode of a sync merge: every link of the working copy whose
// repository can take part is merged inside that repository, one after the
// other, each merge recorded in a checkpoint of the staged anchor so that an
// interrupted run resumes after the last recorded link; then either the
// links' open conflicts are realized under their folders and the conflict
// state anchored, or the repository itself is merged and the links' new pins
// staged beside the pins the merged branch moved. The repository's own merge
// records the merged links and their pins with its start, in the same
// durable step: a run stopped during that merge resumes after them too.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/merge/link_merge.h"

namespace kestrine::revision::merge::detail {

using base::LogLevel;

namespace {


LibraryErrorKind internal(std::string message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message), site));
}

bool is_zero(const base::AddressContext& id) {
  return std::all_of(id.bytes.begin(), id.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A link of the base state with its repository.
struct EligibleLink {
  paths::RepoPath path;
  ContextHandle linked;
  node::Node record;
  base::AddressContext branch;  // the entry's, else the fallback
  state::LinkEntry entry;
};

// A link merged in this run or an earlier one: its new pin.
struct CarriedLink {
  paths::RepoPath path;
  ContextHandle linked;
  node::Node record;  // as the base state holds it (the old pin)
  state::LinkEntry entry;
  base::Hash merged;
};

struct LinkConflict {
  paths::RepoPath path;
  ContextHandle linked;
  node::Node record;
  MergeStartOutcome outcome;
};

boost::asio::awaitable<MergeResult<ContextHandle>> open_linked(const ContextHandle& holding, base::AddressContext id) {
  auto repository = holding->repository();
  if (!repository) co_return std::unexpected(internal("repository context has no repository"));
  auto opening = repository->context(id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return failure(std::move(opened), "opening linked repository");
  co_return std::move(*opened);
}

// The node of a registry entry, checked to be a link node of its repository.
boost::asio::awaitable<MergeResult<node::Node>> link_node_of(state::RevisionState& st, const state::LinkEntry& entry) {
  auto record = co_await state::get_node(st, entry.local_node);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if ((record->flags & node::flags::Link) == 0 || record->address.context != entry.id) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::LinkNotFound{}));
  }
  co_return *record;
}

// The source head of a link's repository: its own branch store's, replaced
// by the remote's when that answers.
boost::asio::awaitable<base::Hash> link_source_head(const repository::RepositoryContext& linked,
                                                    base::AddressContext branch) {
  base::Hash head{};
  if (auto local = co_await branch::load_branch_head(linked, branch)) head = *local;
  if (auto remote = co_await branch::query_remote_branch(linked, branch)) head = *remote;
  co_return head;
}

// The base state read afresh, parented on itself, with the links merged so
// far: their entries in `records` and their new pins set, and the merge
// marks. Stored as the staged anchor and synced before the next link starts.
boost::asio::awaitable<MergeResult<base::Hash>> write_checkpoint(const ContextHandle& context, const base::Hash& base_address,
                                                           const std::vector<state::LinkMergeEntry>& records,
                                                           const std::vector<CarriedLink>& carried) {
  auto reading = state::read_state_data(*context, base_address);
  auto copy = co_await std::move(reading);
  if (!copy) co_return failure(std::move(copy), "deserializing checkpoint state");
  state::RevisionStateHandle checkpoint = std::move(*copy);
  checkpoint->set_parent(base_address, checkpoint->header().revision);
  // The new pins go with the record: a resumed run carries each merged link
  // from the pin the checkpoint holds.
  for (const CarriedLink& link : carried) {
    auto pinning = links::set_link_pin(*checkpoint, link.entry.local_node, link.entry.id, link.merged, link.entry.branch);
    auto pinned = co_await std::move(pinning);
    if (!pinned) co_return failure(std::move(pinned), "serializing checkpoint link merge state");
  }
  auto recording = state::write_link_merge_state(*checkpoint, records);
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return failure(std::move(recorded), "serializing checkpoint link merge state");
  checkpoint->set_merge_conflict_flags();
  auto serializing = state::serialize_state(checkpoint);
  auto serialized = co_await std::move(serializing);
  if (!serialized) co_return failure(std::move(serialized), "serializing checkpoint state");
  auto anchoring = anchor::store_staged_anchor(*context, *serialized);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return failure(std::move(anchored), "storing checkpoint anchor");
  auto flushing = repository::flush_stores(*context);
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return failure(std::move(flushed), "storing checkpoint anchor");
  co_return *serialized;
}

boost::asio::awaitable<MergeResult<std::uint32_t>> stage_carried_pin(const ContextHandle& context,
                                                                     const state::RevisionStateHandle& staged,
                                                                     const CarriedLink& link) {
  links::LinkSubtreeMove move{link.path, link.record, link.record.address.hash, link.merged, link.entry.branch,
                              context,   staged,      link.linked,              false};
  auto moving = links::resolve_link_subtree(std::move(move));
  co_return co_await std::move(moving);
}

// The links merged so far, written into a staged state of the repository's
// own merge as the checkpoint holds them: their new pins and their records,
// so that a run stopped during that merge resumes after them.
boost::asio::awaitable<MergeResult<void>> record_merged_links(state::RevisionState& st, std::vector<CarriedLink> carried,
                                                              std::vector<state::LinkMergeEntry> records) {
  for (const CarriedLink& link : carried) {
    auto pinning = links::set_link_pin(st, link.entry.local_node, link.entry.id, link.merged, link.entry.branch);
    auto pinned = co_await std::move(pinning);
    if (!pinned) co_return failure(std::move(pinned), "recording merged link pins");
  }
  auto recording = state::write_link_merge_state(st, records);
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return failure(std::move(recorded), "serializing link merge state");
  co_return MergeResult<void>{};
}

struct WithLinksRun {
  ContextHandle context;
  SyncMergeArguments arguments;
  state::RevisionStateHandle base;
  base::Hash base_address;
  base::AddressContext branch;
  base::AddressContext fallback_branch;
  state::RevisionStateHandle resumed;  // the staged state of an interrupted run
  AnchorsAtStart anchors;              // what the anchors name, as this run left them
  bool dry = false;
};

// The repository itself merged, the links' new pins staged into the result
// and the other pins reconciled with the merged branch.
boost::asio::awaitable<MergeResult<base::Hash>> merge_with_pins(WithLinksRun& run, std::vector<CarriedLink> carried,
                                                                std::vector<state::LinkMergeEntry> records) {
  MergeStartRequest request;
  request.current_revision = run.base_address;
  request.source_branch = run.branch;
  request.target_branch = run.fallback_branch;
  request.context = run.context;
  request.metadata_keys = run.arguments.key_filter;
  request.merge_revision = run.arguments.merge_revision;
  request.refuse_over_staged_state = false;
  if (!records.empty()) {
    request.record_with_merge = [carried, records](state::RevisionState& st) {
      return record_merged_links(st, carried, records);
    };
  }
  auto starting = merge_start(std::move(request));
  auto merged = co_await std::move(starting);
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  state::RevisionStateHandle staged = merged->staged;
  const LinkMergeStepHook& after = run.arguments.after_link_step;
  if (!run.dry && after && !after(LinkMergeStep::RepositoryMerged, "")) {
    co_return std::unexpected(internal("Link merge stopped"));
  }

  std::vector<std::uint32_t> owned;
  for (const CarriedLink& link : carried) owned.push_back(link.entry.local_node);
  auto reading_base = state::read_state_data(*run.context, merged->diff_base);
  auto base_state = co_await std::move(reading_base);
  if (!base_state) co_return failure(std::move(base_state), "deserializing diff base state");
  auto reading_source = state::read_state_data(*run.context, merged->diff_source);
  auto source_state = co_await std::move(reading_source);
  if (!source_state) co_return failure(std::move(source_state), "deserializing diff source state");
  // A pin both sides moved fails before the merged links are written.
  auto comparing = links::collect_merged_link_pins(run.context, staged, *source_state, *base_state, owned);
  auto compared = co_await std::move(comparing);
  if (!compared) co_return failure(std::move(compared), "comparing link pins with the merged branch");
  if (run.dry) co_return merged->signature;

  for (const CarriedLink& link : carried) {
    auto staging = stage_carried_pin(run.context, staged, link);
    auto pinned = co_await std::move(staging);
    if (!pinned) {
      co_return files_in_the_way(failure(std::move(pinned), fmt::format("staging merged link pin for {}", link.path.text())),
                                 link.path.text());
    }
  }
  auto carrying = links::apply_merged_link_pins(run.context, staged, std::move(*compared), false);
  auto carried_pins = co_await std::move(carrying);
  if (!carried_pins) co_return failure(std::move(carried_pins), "carrying link pins from the merged branch");
  if (!records.empty()) {
    auto recording = state::write_link_merge_state(*staged, records);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return failure(std::move(recorded), "serializing link merge state");
  }
  auto serializing = state::serialize_state(staged);
  auto serialized = co_await std::move(serializing);
  if (!serialized) co_return failure(std::move(serialized), "serializing staged state");
  auto anchoring = anchor::store_staged_anchor(*run.context, *serialized);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return failure(std::move(anchored), "storing staged anchor");
  auto flushing = repository::flush_stores(*run.context);
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return failure(std::move(flushed), "storing staged anchor");
  if (merged->has_conflicts || run.arguments.suppress_commit) co_return *serialized;
  CommitStep commit = library_commit_step(run.context);
  auto committing = auto_commit_merge(commit, std::move(run.arguments.message));
  co_return co_await std::move(committing);
}

// Some link's merge left conflicts: the merged links' pins staged into the
// base state, the open conflicts realized under their folders, and the base
// state with the merge marks and the merged links anchored.
boost::asio::awaitable<MergeResult<base::Hash>> anchor_link_conflicts(WithLinksRun& run,
                                                                      const std::vector<CarriedLink>& carried,
                                                                      const std::vector<LinkConflict>& conflicts,
                                                                      const std::vector<state::LinkMergeEntry>& records) {
  run.base->set_parent(run.base_address, run.base->header().revision);
  for (const CarriedLink& link : carried) {
    auto staging = stage_carried_pin(run.context, run.base, link);
    auto pinned = co_await std::move(staging);
    if (!pinned) {
      co_return files_in_the_way(
          failure(std::move(pinned), fmt::format("staging conflict link pin for {}", link.path.text())),
          link.path.text());
    }
  }
  for (const LinkConflict& conflict : conflicts) {
    auto sourcing = links::resolve_link_source_path(conflict.linked, conflict.record);
    auto source = co_await std::move(sourcing);
    if (!source) co_return failure(std::move(source), "resolving the path a conflicted link exposes");
    auto realizing = realize_link_conflicts(run.context, conflict.path, std::move(*source), conflict.outcome);
    auto realized = co_await std::move(realizing);
    if (!realized) co_return failure(std::move(realized), "realizing link conflicts");
  }
  if (!records.empty()) {
    auto recording = state::write_link_merge_state(*run.base, records);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return failure(std::move(recorded), "serializing link merge state");
  }
  run.base->set_merge_conflict_flags();
  auto serializing = state::serialize_state(run.base);
  auto serialized = co_await std::move(serializing);
  if (!serialized) co_return failure(std::move(serialized), "serializing conflict state");
  auto anchoring = anchor::store_staged_anchor(*run.context, *serialized);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return failure(std::move(anchored), "storing conflict anchor");
  auto flushing = repository::flush_stores(*run.context);
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return failure(std::move(flushed), "storing conflict anchor");
  co_return *serialized;
}

boost::asio::awaitable<MergeResult<base::Hash>> merge_links(WithLinksRun run) {
  const LinkMergeStepHook after_link = run.arguments.after_link_step;
  // 1. The links of the base state that can take part.
  auto listing = run.base->link_list(false);
  auto listed = co_await std::move(listing);
  if (!listed) co_return failure(std::move(listed), "listing links");
  std::vector<EligibleLink> eligible;
  for (const state::LinkEntry& entry : *listed) {
    auto building = links::link_node_source_path(*run.base, entry.local_node);
    auto path = co_await std::move(building);
    if (!path) co_return failure(std::move(path), "resolving link node path");
    auto loading = link_node_of(*run.base, entry);
    auto record = co_await std::move(loading);
    if (!record) co_return failure(std::move(record), "loading link node");
    auto opening = open_linked(run.context, entry.id);
    auto linked = co_await std::move(opening);
    if (!linked) co_return std::unexpected(std::move(linked.error()));
    auto asking = links::link_branch_missing(*linked, entry, run.branch);
    const links::LinkBranchState access = co_await std::move(asking);
    if (access == links::LinkBranchState::AutoFollowDisabled) {
      base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Skipping DisableAutoFollow link at {}", path->text());
      emit_link_skipped(path->text(), entry.id, LINK_SKIPPED_AUTO_FOLLOW_DISABLED);
      continue;
    }
    if (access == links::LinkBranchState::Missing) {
      base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Skipping inaccessible link at {}", path->text());
      emit_link_skipped(path->text(), entry.id, LINK_SKIPPED_INACCESSIBLE);
      continue;
    }
    const base::AddressContext link_branch = is_zero(entry.branch) ? run.fallback_branch : entry.branch;
    eligible.push_back(EligibleLink{std::move(*path), std::move(*linked), *record, link_branch, entry});
  }

  // 2. The links an interrupted run merged, from its staged state.
  std::vector<state::LinkMergeEntry> records;
  std::vector<CarriedLink> carried;
  if (run.resumed) {
    auto reading = state::read_link_merge_state(*run.resumed);
    auto read = co_await std::move(reading);
    if (!read) co_return failure(std::move(read), "deserializing link merge state");
    records = std::move(*read);
    if (!records.empty()) {
      auto staged_listing = run.resumed->link_list(false);
      auto staged_links = co_await std::move(staged_listing);
      if (!staged_links) co_return failure(std::move(staged_links), "listing staged links");
      for (const state::LinkMergeEntry& record : records) {
        auto match = std::find_if(staged_links->begin(), staged_links->end(),
                                  [&](const state::LinkEntry& e) { return e.local_node == record.node; });
        if (match == staged_links->end()) continue;
        auto building = links::link_node_source_path(*run.resumed, match->local_node);
        auto path = co_await std::move(building);
        if (!path) co_return failure(std::move(path), "resolving staged link node path");
        // The node as the base state holds it: the old pin, on disk.
        auto loading = link_node_of(*run.base, record.link);
        auto node_record = co_await std::move(loading);
        if (!node_record) co_return failure(std::move(node_record), "loading staged link node");
        auto opening = open_linked(run.context, match->id);
        auto linked = co_await std::move(opening);
        if (!linked) co_return std::unexpected(std::move(linked.error()));
        carried.push_back(CarriedLink{std::move(*path), std::move(*linked), *node_record, record.link, match->signature});
      }
    }
  }

  // 3. Each link merged in its own repository, one after the other.
  bool any_conflicts = false;
  std::vector<LinkConflict> conflicts;
  std::set<std::uint32_t> unrealized;  // link nodes whose merge conflicts are not realized yet
  for (const EligibleLink& link : eligible) {
    const std::string text(link.path.text());
    const std::uint32_t node_id = link.entry.local_node;
    if (std::any_of(records.begin(), records.end(), [&](const state::LinkMergeEntry& r) { return r.node == node_id; })) {
      base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Resuming: skipping already-merged link at {}", text);
      continue;
    }
    const base::Hash pinned = link.record.address.hash;
    auto heading = link_source_head(*link.linked, run.branch);
    const base::Hash head = co_await std::move(heading);
    if (head != base::Hash{} && head == pinned) {
      base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Skipping link at {} — pin already matches source branch",
                         text);
      emit_link_skipped(text, link.entry.id, LINK_SKIPPED_PIN_MATCHES_SOURCE);
      continue;
    }
    auto comparing = links::link_has_content_divergence(link.linked, head, run.branch, pinned, link.branch);
    const bool diverged = co_await std::move(comparing);
    if (!diverged) {
      base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Skipping link at {} — no content divergence", text);
      emit_link_skipped(text, link.entry.id, LINK_SKIPPED_NO_CONTENT_DIVERGENCE);
      continue;
    }
    auto reading = state::read_state_data(*link.linked, pinned);
    auto pinned_state = co_await std::move(reading);
    if (!pinned_state) co_return failure(std::move(pinned_state), "deserializing eligible link state");
    auto checking = check_link_folder(*run.context, link.path);
    auto folder = co_await std::move(checking);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    MergeStartRequest request;
    request.current_revision = pinned;
    request.source_branch = run.branch;
    request.target_branch = link.branch;
    request.context = link.linked;
    request.metadata_keys = run.arguments.key_filter;
    request.stage_only = true;
    request.refuse_over_staged_state = false;
    auto starting = merge_start(std::move(request));
    auto started = co_await std::move(starting);
    if (!started) co_return failure(std::move(started), fmt::format("merging link {}", text));
    if (after_link && !after_link(LinkMergeStep::Merged, text)) co_return std::unexpected(internal("Link merge stopped"));
    if (!run.dry) {
      auto unmoved_checking = check_anchors_unmoved(*run.context, run.anchors, node_id, link.entry.id, pinned, text);
      auto unmoved = co_await std::move(unmoved_checking);
      if (!unmoved) co_return std::unexpected(std::move(unmoved.error()));
    }
    if (started->has_conflicts) {
      any_conflicts = true;
      if (!run.dry && started->conflicts) {
        conflicts.push_back(LinkConflict{link.path, link.linked, link.record, *started});
      }
    }
    if (run.dry) continue;
    records.push_back(state::LinkMergeEntry{node_id, 0, link.entry});
    carried.push_back(CarriedLink{link.path, link.linked, link.record, link.entry, started->signature});
    // A link whose merge left conflicts is kept out of the checkpoints: its
    // conflicts exist only in this run until they are realized with the
    // conflict anchor, so a run stopped before that merges it again (its
    // merge only stages) instead of carrying a pin whose conflicts no file shows.
    if (started->has_conflicts) unrealized.insert(node_id);
    std::vector<state::LinkMergeEntry> durable_records;
    std::vector<CarriedLink> durable_carried;
    for (const state::LinkMergeEntry& record : records) {
      if (!unrealized.contains(record.node)) durable_records.push_back(record);
    }
    for (const CarriedLink& merged_link : carried) {
      if (!unrealized.contains(merged_link.entry.local_node)) durable_carried.push_back(merged_link);
    }
    if (!durable_records.empty()) {
      auto writing = write_checkpoint(run.context, run.base_address, durable_records, durable_carried);
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(std::move(written.error()));
      run.anchors.staged = *written;
    }
    if (after_link && !after_link(LinkMergeStep::Checkpointed, text)) {
      co_return std::unexpected(internal("Link merge stopped"));
    }
  }

  if (!any_conflicts || run.dry) {
    auto pinning = merge_with_pins(run, std::move(carried), std::move(records));
    co_return co_await std::move(pinning);
  }
  auto anchoring = anchor_link_conflicts(run, carried, conflicts, records);
  co_return co_await std::move(anchoring);
}

}  // namespace

boost::asio::awaitable<MergeResult<base::Hash>> merge_with_links(ContextHandle context, base::AddressContext branch,
                                                                 SyncMergeArguments arguments,
                                                                 anchor::AnchoredStates states) {
  WithLinksRun run;
  run.context = context;
  run.base = states.current;
  run.base_address = states.current->state_address();
  run.branch = branch;
  run.fallback_branch = states.branch;
  run.dry = call_dry_run();
  run.anchors = anchors_at_start(states);
  const bool merging = states.staged && (states.staged->header().flags &
                                         (state::HEADER_MERGE | state::HEADER_CHERRY_PICK | state::HEADER_REVERT)) != 0;
  if (merging) {
    auto reading = state::read_link_merge_state(*states.staged);
    auto records = co_await std::move(reading);
    if (!records) co_return failure(std::move(records), "deserializing link merge state");
    if (records->empty()) co_return std::unexpected(internal(std::string(MERGE_WITH_STAGED_STATE)));
    run.resumed = states.staged;
  } else {
    base::Hash head;
    if (auto loaded = co_await branch::load_branch_head(*context, branch)) head = *loaded;
    auto carrying = store_merge_carry(*context, head, run.base_address, states.staged);
    auto carried = co_await std::move(carrying);
    if (!carried) co_return std::unexpected(std::move(carried.error()));
    auto free = co_await check_no_merge_in_progress(*context);
    if (!free) co_return std::unexpected(std::move(free.error()));
  }
  run.arguments = std::move(arguments);
  auto merging_links = merge_links(std::move(run));
  co_return co_await std::move(merging_links);
}

}  // namespace kestrine::revision::merge::detail
