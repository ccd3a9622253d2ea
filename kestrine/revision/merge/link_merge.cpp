// The single-link mode of a sync merge: one link, named by its path, is
// checked against the branch being synchronised before it is merged inside
// its own repository; a link that cannot take part is skipped with an event.
#include "kestrine/revision/merge/link_merge.h"

#include <fmt/format.h>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/realize/realize.h"
#include "common/safe_path/safe_path.h"

namespace kestrine::revision::merge::detail {
namespace {

constexpr std::string_view MERGE_LOG_TARGET = "kestrine_revision::branch::merge";


// Without a running call, or with a call that has no relay, the event is dropped silently, so
// callers need no check of their own.
template <class R>
void emit_event(const R& data) {
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) call->relay()->send(api::make_event(data));
}


}  // namespace

std::unexpected<LibraryErrorKind> files_in_the_way(std::unexpected<LibraryErrorKind> failed, std::string_view link_text,
                                                   std::source_location site) {
  // The kind is tested on the error as already wrapped by the caller, so context added on the way
  // does not hide a LocalModifications failure.
  if (!failed.error().holds<error_set::LocalModifications>()) return failed;
  return failure(std::expected<void, LibraryErrorKind>(std::move(failed)),
                 fmt::format("Files under {} differ from the revision the link pins: commit your own edits there, "
                             "or restore the files an interrupted merge of the link left in conflict, then merge again",
                             link_text),
                 site);
}

// `current` must be set, while an absent staged state stays an empty optional.
// check_anchors_unmoved compares against exactly this form.
AnchorsAtStart anchors_at_start(const anchor::AnchoredStates& states) {
  AnchorsAtStart start;
  start.current = states.current->state_address();
  if (states.staged) start.staged = states.staged->state_address();
  return start;
}

// Loads both anchors afresh and compares them with the addresses noted at the start.
// merge_single_link calls it twice: before files are written under the link's folder and again
// just before the staged anchor is stored.
boost::asio::awaitable<MergeResult<void>> check_anchors_unmoved(const repository::RepositoryContext& context,
                                                                const AnchorsAtStart& start, std::uint32_t link_node,
                                                                base::AddressContext link, base::Hash pinned,
                                                                std::string_view link_path) {
  auto loading_current = anchor::load_current_anchor(context);
  auto current = co_await std::move(loading_current);
  if (!current) co_return failure(std::move(current), "Failed to deserialize current revision anchor");
  auto loading_staged = anchor::load_staged_anchor(context);
  auto staged = co_await std::move(loading_staged);
  if (!staged) co_return failure(std::move(staged), "loading staged anchor");
  std::optional<base::Hash> now = *staged;
  // A staged anchor that names the current revision counts as nothing staged. With current A and
  // staged A, `now` becomes empty and matches a start of A with no staged state.
  if (now && *now == current->hash) now.reset();
  if (current->hash == start.current && now == start.staged) co_return MergeResult<void>{};
  // Moved: whether the link's pin is what changed tells the user more.
  const base::Hash shown = now ? *now : current->hash;
  // This only selects the wording. If the state cannot be read, the flag stays false and the
  // general message is used; the function fails in either case.
  bool repinned = false;
  if (auto reading = co_await state::read_state_data(context, shown)) {
    auto entry = co_await state::find_link_entry(**reading, link, link_node);
    // An entry that is gone or cannot be looked up is reported as re-pinned too, not only one
    // whose signature differs.
    repinned = !entry || !*entry || (*entry)->signature != pinned;
  }
  const std::string message =
      repinned ? fmt::format("Link {} was re-pinned by another instance during its merge", link_path)
               : fmt::format("The working copy changed during the merge of link {}", link_path);
  co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidArguments{message}));
}

boost::asio::awaitable<MergeResult<void>> check_link_folder(const repository::RepositoryContext& context,
                                                            const paths::RepoPath& link_path) {
  auto source = fs::filesystem_source_of(context);
  auto beginning = source->begin_operation();
  auto begun = co_await std::move(beginning);
  if (!begun) co_return failure(std::move(begun), fs::START_OPERATION_CONTEXT);
  const fs::ProviderHandle provider = std::move(*begun);
  auto checking = provider->checked_os_path(link_path, true);
  auto checked = co_await std::move(checking);
  // The operation is finished before the check's result is looked at, so a rejected folder does
  // not leave it open. If both fail, the check's error is the one returned.
  auto finished = fs::finalize_fs_operation(*provider);
  if (!checked) co_return failure(std::move(checked), fmt::format("Failed to merge link at {}", link_path.text()));
  if (!finished) co_return failure(std::move(finished), fs::FINISH_OPERATION_CONTEXT);
  co_return MergeResult<void>{};
}

// With source "lib/src" and link folder "vendor/x", "lib/src/a/b.txt" becomes "vendor/x/a/b.txt"
// and "lib/src" itself becomes "vendor/x". "lib/srcs/a" gives none, because the prefix must end at
// a slash.
std::optional<paths::RepoPath> map_link_path(const paths::RepoPath& path, const paths::RepoPath& source,
                                             const paths::RepoPath& link_path) {
  const std::string_view text = path.text();
  const std::string_view prefix = source.text();
  std::string_view rest;
  if (prefix.empty()) {
    rest = text;
  } else if (text == prefix) {
    // The length test comes first because it keeps the index into `text` within range. An empty
    // source exposes the whole repository and is handled by the first branch.
    rest = {};
  } else if (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix && text[prefix.size()] == '/') {
    rest = text.substr(prefix.size() + 1);
  } else {
    return std::nullopt;
  }
  std::string mapped(link_path.text());
  std::string_view remaining = rest;
  while (!remaining.empty()) {
    const std::size_t slash = remaining.find('/');
    const std::string_view name = remaining.substr(0, slash);
    // Each name below the source is tested on its own, and one that fails rejects the whole path.
    // The names of `link_path` are not tested here; merge_single_link has check_link_folder do
    // that before the merge starts.
    if (!vellumo::common::safe_path::is_safe_name(name)) return std::nullopt;
    // The separator is left out while `mapped` is empty, so an empty link folder does not produce
    // a leading slash.
    if (!mapped.empty()) mapped += '/';
    mapped += name;
    remaining = slash == std::string_view::npos ? std::string_view{} : remaining.substr(slash + 1);
  }
  return paths::path_from_str(mapped);
}

namespace {

// A change of the linked repository's merge carried over to this working
// copy's paths: the side that has a node (the new one, else the old one)
// placed under the link's folder, a move's old side too when the link shows
// it (else empty). False when the link does not show the change.
bool place_link_change(stream::NodeChange& change, const paths::RepoPath& source, const paths::RepoPath& link_path) {
  const bool to_side = change.to.mapping.node != node::NO_NODE;
  const stream::NodeChangeState& side = to_side ? change.to : change.from;
  auto placed = map_link_path(side.mapping.path, source, link_path);
  // Returns before either path is changed, so a refused change keeps its original paths.
  if (!placed) return false;
  if (change.action == stream::NodeChangeAction::Move) {
    auto old_place = map_link_path(change.from.mapping.path, source, link_path);
    // A move from outside the exposed part has no old place in this working copy, so its old path
    // is emptied while the new one is still shown.
    change.from.mapping.path = old_place ? std::move(*old_place) : paths::empty_path();
  } else {
    // For other actions both sides name one place. The path is copied here because the line after
    // this branch moves it away.
    change.from.mapping.path = *placed;
  }
  change.to.mapping.path = std::move(*placed);
  return true;
}

// Whether the staged state leaves the pair's path in conflict.
boost::asio::awaitable<bool> left_open(state::RevisionState& staged, const ConflictPair& pair) {
  const paths::RepoPath& path = position_path(pair.incoming);
  auto id = co_await state::lookup_node(staged, 0, path);
  // A node that cannot be looked up, for instance because it is gone from the staged state, counts
  // as open, as does an unreadable record below. In doubt a conflict is shown and not dropped.
  if (!id) co_return true;
  auto record = co_await state::get_node(staged, *id);
  // The conflict flag alone means open; together with the resolved flag, or with neither set, the
  // pair is settled and is not realized.
  co_return !record || (node::has_all(record->flags, node::flags::StagedMergeConflict) &&
                        !node::has_all(record->flags, node::flags::StagedMergeResolved));
}

}  // namespace

// Filters and maps the conflict pairs, writes them in one filesystem operation and announces them
// afterwards. The returned paths are those of this working copy, not of the linked repository.
boost::asio::awaitable<MergeResult<std::vector<std::string>>> realize_link_conflicts(ContextHandle context,
                                                                                    paths::RepoPath link_path,
                                                                                    paths::RepoPath source,
                                                                                    const MergeStartOutcome& merged) {
  std::vector<std::string> shown;
  if (!merged.conflicts) co_return shown;
  auto kept = std::make_shared<std::vector<ConflictPair>>();
  for (const ConflictPair& pair : *merged.conflicts) {
    const bool open = co_await left_open(*merged.staged, pair);
    if (!open) continue;
    ConflictPair mapped = pair;
    // Both sides must have a place under the link's folder; if either has none, the pair is left
    // out of the written list and of the returned paths.
    if (!place_link_change(mapped.incoming, source, link_path) || !place_link_change(mapped.local, source, link_path)) {
      base::kestrine_log(base::LogLevel::Debug, MERGE_LOG_TARGET,
                         "Conflict at {} is outside what the link at {} exposes, not realized",
                         position_path(pair.incoming).text(), link_path.text());
      continue;
    }
    // The path is copied out before the next line moves `mapped` into the list.
    shown.emplace_back(position_path(mapped.incoming).text());
    kept->push_back(std::move(mapped));
  }
  // With no pair left, no filesystem operation is opened and no event is sent.
  if (kept->empty()) co_return shown;
  realize::MergedPathsRequest request;
  request.context = context;
  request.base = merged.base_state;
  request.incoming = merged.source_state;
  request.local = merged.target_state;
  request.conflicts = std::move(kept);
  // Their side files are noted as the link's merge's: a run cut short and
  // run again finds its own where it left them.
  if (merged.staged) {
    const state::StateHeader header = merged.staged->header();
    request.side_file_merge = fs::SideFileMerge{header.parent, header.other_parent};
  }
  auto body = [request](fs::ProviderHandle provider) -> boost::asio::awaitable<fs::FsResult<bool>> {
    // The lambda is not mutable, so its captured request is const. The provider, known only once
    // the operation has begun, goes into a copy.
    realize::MergedPathsRequest on_disk = request;
    on_disk.provider = std::move(provider);
    auto realizing = realize::realize_merged_paths(std::move(on_disk));
    auto realized = co_await std::move(realizing);
    if (!realized) co_return std::unexpected(std::move(realized.error()));
    co_return true;
  };
  auto writing = fs::with_filesystem_operation<bool>(fs::filesystem_source_of(*context), std::move(body),
                                                    context->dot_kestrine_folder());
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Events follow only after the whole write has succeeded, so a failed run does not announce
  // files that may not be there.
  for (const std::string& path : shown) {
    api::KestrineBranchMergeConflictFileEventData file{};
    file.path = base::KestrineString::make(path);
    emit_event(file);
  }
  co_return shown;
}

// Merges in the linked repository first, then moves the files and the pin in the working copy, and
// stores the staged anchor near the end. A skipped link and a dry run return the address of the
// state it started from. Conflicts or a suppressed commit return the new staged state, and
// otherwise the result is that of the commit. `arguments.link` must hold a value.
boost::asio::awaitable<MergeResult<base::Hash>> merge_single_link(ContextHandle context, base::AddressContext branch,
                                                                  SyncMergeArguments arguments,
                                                                  anchor::AnchoredStates states) {
  const std::string link_text = *arguments.link;
  // Noted before `base_state` is touched, so the later checks compare against what the anchors
  // named when the merge began.
  const AnchorsAtStart start = anchors_at_start(states);
  auto free = co_await check_no_merge_in_progress(*context);
  if (!free) co_return std::unexpected(std::move(free.error()));
  state::RevisionStateHandle base_state = states.staged;
  if (!base_state) {
    base_state = states.current;
    // With nothing staged, the current state itself takes the staged changes. Its own address
    // becomes its parent, so that what is serialized later descends from the current revision.
    // `base_state` and `states.current` are then the same object.
    base_state->set_parent(base_state->state_address(), base_state->header().revision);
  }
  const base::Hash base_address = base_state->state_address();

  const paths::RepoPath link_path = paths::path_from_str(link_text);
  auto finding = links::find_link_at_path(context, base_state, link_path);
  auto found = co_await std::move(finding);
  if (!found) co_return failure(std::move(found), fmt::format("link not found: {}", link_text));
  const links::LinkAtPath link = std::move(*found);

  auto asking = links::link_branch_missing(link.linked, link.entry, branch);
  const links::LinkBranchState access = co_await std::move(asking);
  // Disabled auto-follow fails the call, whereas a branch missing in the linked repository,
  // handled next, is reported by an event and counts as success.
  if (access == links::LinkBranchState::AutoFollowDisabled) {
    co_return std::unexpected(
        LibraryErrorKind(error_set::traced_error(fmt::format("Link {} has auto-follow disabled", link_text))));
  }
  if (access == links::LinkBranchState::Missing) {
    emit_link_skipped(link_text, link.linked->id(), LINK_SKIPPED_INACCESSIBLE);
    co_return base_address;
  }

  // An entry without a branch of its own takes the working copy's branch. The result is both the
  // target of the merge and one side of the divergence test.
  const base::AddressContext link_branch =
      link.entry.branch == base::AddressContext{} ? states.branch : link.entry.branch;
  base::Hash source_head{};
  if (auto local = co_await branch::load_branch_head(*link.linked, branch)) source_head = *local;
  // The remote head replaces the local one when both are found. A failed lookup is not an error:
  // if neither gives a head, the divergence test is skipped and the merge is attempted.
  if (auto remote = co_await branch::query_remote_branch(*link.linked, branch)) source_head = *remote;
  const base::Hash pinned = link.record.address.hash;
  if (source_head != base::Hash{}) {
    auto comparing = links::link_has_content_divergence(link.linked, source_head, branch, pinned, link_branch);
    const bool diverged = co_await std::move(comparing);
    if (!diverged) {
      base::kestrine_log(base::LogLevel::Debug, MERGE_LOG_TARGET,
                         "Skipping link merge at {} — no content divergence between source and current", link_text);
      emit_link_skipped(link_text, link.linked->id(), LINK_SKIPPED_NO_CONTENT_DIVERGENCE);
      co_return base_address;
    }
  }
  auto reading = state::read_state_data(*link.linked, pinned);
  // The loaded state is not used again. Reading it makes an unreadable pin fail here, before the
  // linked repository's merge starts.
  auto pinned_state = co_await std::move(reading);
  if (!pinned_state) co_return failure(std::move(pinned_state), "deserializing link state");
  // A link of a linked repository: its holders up to the working copy are
  // re-pinned with it, and the working copy's own link on the way is what
  // another instance could have moved meanwhile.
  const bool nested_link = link.holding->id() != context->id();
  std::optional<NestedLinkWalk> nesting;
  // For a link held directly, the guard values describe the link itself. For one at "libs/a/sub/b"
  // inside the link "libs/a", they are replaced by those of "libs/a", the only one of the two that
  // the working copy's state records.
  std::uint32_t guard_node = link.node;
  base::AddressContext guard_link = link.linked->id();
  base::Hash guard_pin = link.record.address.hash;
  if (nested_link) {
    auto walking = walk_to_nested_link(context, base_state, link, link_path);
    auto walked = co_await std::move(walking);
    if (!walked) co_return std::unexpected(std::move(walked.error()));
    nesting = std::move(*walked);
    const links::LinkHop& outermost = nesting->walk.hops.front();
    // Copied out of the walk, because `nesting` is moved into the pin request later while the
    // second anchor check still needs these values.
    guard_node = outermost.node;
    guard_link = outermost.link;
    guard_pin = outermost.signature;
  }
  // The link's folder must be a real folder (or missing) before the linked
  // repository's merge records anything: a link planted there would carry
  // the merged files out of the working copy.
  auto checking = check_link_folder(*context, link_path);
  auto folder = co_await std::move(checking);
  if (!folder) co_return std::unexpected(std::move(folder.error()));

  // The merge inside the linked repository only stages: its files are those
  // this working copy shows under the link's folder, written below.
  MergeStartRequest request;
  // The merge starts from the revision the link pins, so commits made on the link's branch since
  // then do not by themselves become its starting point.
  request.current_revision = pinned;
  request.source_branch = branch;
  request.target_branch = link_branch;
  request.context = link.linked;
  request.metadata_keys = arguments.key_filter;
  request.stage_only = true;
  request.refuse_over_staged_state = false;
  auto starting = merge_start(std::move(request));
  auto started = co_await std::move(starting);
  if (!started) co_return failure(std::move(started), fmt::format("merging link {}", link_text));
  // The hook is optional, and returning false ends the run. It comes before the dry-run test, so
  // it is called on a dry run too; at this point the working copy's files have not been written.
  if (arguments.after_link_step && !arguments.after_link_step(LinkMergeStep::Merged, link_text)) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Link merge stopped")));
  }
  // A dry run goes through the linked repository's merge, so its failures still surface, but it
  // stops before the working copy's files, staged state or anchor are touched.
  if (call_dry_run()) co_return base_address;
  // Another instance may have moved the working copy on meanwhile: nothing
  // of this merge is written over what it did.
  auto unmoved_checking = check_anchors_unmoved(*context, start, guard_node, guard_link, guard_pin, link_text);
  auto unmoved = co_await std::move(unmoved_checking);
  if (!unmoved) co_return std::unexpected(std::move(unmoved.error()));
  const base::Hash new_pin = started->signature;

  // The new pin onto the working copy: the files that differ between the
  // two pins are verified and written under the link's folder, and the link
  // node is staged with the new pin.
  std::uint32_t staged_node = link.node;
  if (!nested_link) {
    links::LinkSubtreeMove move{link_path,        link.record, pinned,      new_pin, link.entry.branch,
                                context,          base_state,  link.linked, false};
    auto moving = links::resolve_link_subtree(std::move(move));
    auto moved = co_await std::move(moving);
    if (!moved) co_return files_in_the_way(failure(std::move(moved), fmt::format("staging link pin for {}", link_text)),
                                           link_text);
    // The node reported by the move is kept, and not assumed to equal `link.node`, because the
    // link merge record below must name the staged one.
    staged_node = *moved;
  } else {
    NestedLinkPin nested{context, base_state, states.current, link_path, link, std::move(*nesting), pinned, new_pin};
    auto staging = stage_nested_link_pin(std::move(nested));
    auto staged = co_await std::move(staging);
    if (!staged) co_return files_in_the_way(std::unexpected(std::move(staged.error())), link_text);
  }

  // Conflicts are written only after the link's files have moved to the new pin. Written earlier,
  // they would differ from the old pin and stop that move as local modifications.
  if (started->has_conflicts) {
    auto sourcing = links::resolve_link_source_path(link.linked, link.record);
    auto source = co_await std::move(sourcing);
    if (!source) co_return failure(std::move(source), "resolving the path a conflicted link exposes");
    auto realizing = realize_link_conflicts(context, link_path, std::move(*source), *started);
    auto realized = co_await std::move(realizing);
    if (!realized) co_return failure(std::move(realized), "realizing link conflicts");
  }
  // Stopping here leaves the new files on disk while the staged anchor still names the old state,
  // as an interruption at this point would.
  if (arguments.after_link_step && !arguments.after_link_step(LinkMergeStep::FilesWritten, link_text)) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Link merge stopped")));
  }

  // A nested link's record went into its holder, whose node it names.
  if (!nested_link) {
    // `link.entry` is the entry as found before the new pin was staged, so the record keeps the
    // link's state from before the merge.
    const std::vector<state::LinkMergeEntry> record{state::LinkMergeEntry{staged_node, 0, link.entry}};
    auto recording = state::write_link_merge_state(*base_state, record);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return failure(std::move(recorded), "serializing link merge state");
  }
  // The flags and the record above must be set before the state is serialized, or the stored state
  // would lack them.
  if (started->has_conflicts) base_state->set_merge_conflict_flags();
  auto serializing = state::serialize_state(base_state);
  auto serialized = co_await std::move(serializing);
  if (!serialized) co_return failure(std::move(serialized), "serializing staged state");
  // The first check may be long past by now, as files were written in between. If an anchor has
  // moved, the state just serialized is left without an anchor and the other instance's anchor
  // stands.
  auto recheck = check_anchors_unmoved(*context, start, guard_node, guard_link, guard_pin, link_text);
  auto still = co_await std::move(recheck);
  if (!still) co_return std::unexpected(std::move(still.error()));
  // The anchor is stored after the state it names, so it cannot point at a state that failed to
  // serialize. The stores are flushed before success is reported or the commit begins.
  auto anchoring = anchor::store_staged_anchor(*context, *serialized);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return failure(std::move(anchored), "storing staged anchor");
  auto flushing = repository::flush_stores(*context);
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return failure(std::move(flushed), "storing staged anchor");

  // A conflicted merge waits for its resolution, so it is not committed even when the caller did
  // not suppress the commit.
  if (started->has_conflicts || arguments.suppress_commit) co_return *serialized;
  CommitStep commit = library_commit_step(context);
  auto committing = auto_commit_merge(commit, std::move(arguments.message));
  co_return co_await std::move(committing);
}

void emit_link_skipped(std::string_view path, const base::AddressContext& repository, std::uint8_t reason) {
  auto call = api::ExecutionContext::try_current();
  if (!call || !call->relay()) return;
  api::KestrineBranchMergeLinkSkippedEventData data{};
  data.linkPath = base::KestrineString::make(std::string(path));
  data.repository = repository;
  data.reason = reason;
  call->relay()->send(api::make_event(data));
}

// Outside a running call the answer is false, so the merge then writes for real.
bool call_dry_run() {
  auto call = api::ExecutionContext::try_current();
  return call && call->globals().dry_run != 0;
}

}  // namespace kestrine::revision::merge::detail
