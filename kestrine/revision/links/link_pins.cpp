// Link pin merging and the two questions a merge asks about a linked
// repository: whether its remote lacks a branch, and whether two of its
// revisions differ in content.
#include <algorithm>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/links/resolve_detail.h"

namespace kestrine::revision::links {

using base::LogLevel;
using detail::internal;
using detail::failure;
using detail::LOG_TARGET;

namespace {

// In a link entry the zero branch identifier means that the link follows its parent's branch.
bool is_zero(const base::AddressContext& id) {
  return std::all_of(id.bytes.begin(), id.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// `path` fills two places in the message, the location of the conflict and the command suggested
// to the user, so the argument order must follow the placeholders.
LibraryErrorKind pin_conflict(std::string_view path, std::string_view kind, const base::Hash& current,
                              const base::Hash& incoming) {
  return internal(fmt::format(
      "Link pin conflict at {} ({}): this branch pins {}, the merged branch pins {}. Resolving a link pin conflict in "
      "place is not supported yet. Set the row you want with `kestrine link update {} --pin <revision>`, commit, and "
      "merge again",
      path, kind, base::fmt_hash(current), base::fmt_hash(incoming), path));
}

}  // namespace

// A three-way merge of pins that only collects changes and writes nothing. With base A, current A
// and incoming B the link moves to B; with base A, current B and incoming A this side's B stays
// and nothing is recorded; with base A, current B and incoming C it is a conflict. The first
// conflict or failed read ends the call, and no partial list is returned.
boost::asio::awaitable<LinkResult<std::vector<PinChange>>> collect_merged_link_pins(
    ContextHandle context, state::RevisionStateHandle current, state::RevisionStateHandle incoming,
    state::RevisionStateHandle base, std::vector<std::uint32_t> owned) {
  auto list = co_await current->link_list(false);
  if (!list) co_return failure(std::move(list), "Failed to list links");
  std::vector<PinChange> changes;
  for (const state::LinkEntry& entry : *list) {
    // `owned` holds node numbers of the current state; their pins are settled elsewhere, and a
    // change collected here as well would move them a second time.
    if (std::find(owned.begin(), owned.end(), entry.local_node) != owned.end()) {
      base::kestrine_log(LogLevel::Debug, LOG_TARGET, "Link node {} pin is owned by its own merge, leaving it",
                         entry.local_node);
      continue;
    }
    auto path = co_await detail::safe_node_path(*current, entry.local_node);
    if (!path) co_return failure(std::move(path), "Failed resolving link node path");
    auto record = co_await state::get_node(*current, entry.local_node);
    if (!record) co_return failure(std::move(record), "Failed deserializing state");
    // An entry whose node is no link node of its repository is no entry of it.
    if ((record->flags & node::flags::Link) == 0 || record->address.context != entry.id) {
      co_return failure(LinkResult<void>(std::unexpected(LibraryErrorKind::make(error_set::LinkNotFound{}))),
                        "Failed to find link");
    }
    const std::string text(path->text());
    auto finding = find_link_node_at_path(context, incoming, *path);
    auto theirs = co_await std::move(finding);
    if (!theirs) co_return std::unexpected(std::move(theirs.error()));
    // The incoming side has no link at this path, so it offers no pin and this side's link stays.
    if (!*theirs) continue;
    // Pins are revisions within one repository, so pins of two different repositories cannot be
    // merged with each other.
    if ((*theirs)->record.address.context != record->address.context) {
      base::kestrine_log(LogLevel::Debug, LOG_TARGET, "Link {} points at another repository on the incoming side",
                         text);
      continue;
    }
    const base::Hash current_pin = record->address.hash;
    const base::Hash incoming_pin = (*theirs)->record.address.hash;
    // Equal pins need no base, even if both sides moved away from it in the same way. Below this
    // line the two pins are known to differ.
    if (current_pin == incoming_pin) continue;
    // The incoming pin should come with the incoming branch; this side's branch remains when the
    // incoming state gives no entry, and a failed lookup counts as no entry.
    base::AddressContext branch = entry.branch;
    auto incoming_entry = co_await state::find_link_entry(*incoming, entry.id, (*theirs)->node);
    if (incoming_entry && *incoming_entry) branch = (*incoming_entry)->branch;
    if (is_zero(branch)) {
      base::kestrine_log(LogLevel::Debug, LOG_TARGET,
                         "Link {} follows the parent branch, leaving its pin to its own merge", text);
      continue;
    }
    PinChange change{text, entry.local_node, *record, current_pin, incoming_pin, branch};
    // Without a base state there is no telling which side moved, so the incoming pin is taken and
    // no conflict can arise.
    if (!base) {
      changes.push_back(std::move(change));
      continue;
    }
    auto finding_base = find_link_node_at_path(context, base, *path);
    auto in_base = co_await std::move(finding_base);
    if (!in_base) co_return std::unexpected(std::move(in_base.error()));
    // The base state exists but has no link here, so both sides added one, and their pins are
    // already known to differ.
    if (!*in_base) co_return std::unexpected(pin_conflict(text, "add/add, no common base", current_pin, incoming_pin));
    const base::Hash base_pin = (*in_base)->record.address.hash;
    // This side has not moved since the base, so the incoming pin can be taken without losing a
    // change.
    if (base_pin == current_pin) {
      // Reached when this side has moved. If the base equals the incoming pin, only this side
      // moved and its pin is kept silently; otherwise both moved, to different pins.
      changes.push_back(std::move(change));
    } else if (base_pin != incoming_pin) {
      co_return std::unexpected(pin_conflict(text, "flag change", current_pin, incoming_pin));
    }
  }
  co_return changes;
}

// Applies the changes one after another to the same `staged` state, each through a full subtree
// move. The first failure ends the loop and returns only the error; moves finished before it stay
// in `staged`, and in the working files unless `skip_working_copy` is set.
boost::asio::awaitable<LinkResult<std::vector<AppliedPin>>> apply_merged_link_pins(ContextHandle holding,
                                                                                  state::RevisionStateHandle staged,
                                                                                  std::vector<PinChange> changes,
                                                                                  bool skip_working_copy) {
  std::vector<AppliedPin> applied;
  for (PinChange& change : changes) {
    paths::RepoPath path = paths::path_from_str(change.path);
    auto linked = co_await detail::open_linked_context(holding, change.node.address.context);
    if (!linked) co_return std::unexpected(std::move(linked.error()));
    base::kestrine_log(LogLevel::Info, LOG_TARGET, "Link {} pin {} -> {} from merged branch", change.path,
                       base::fmt_hash(change.current_pin), base::fmt_hash(change.incoming_pin));
    // The members are filled by position, so this list must keep the order in which
    // `LinkSubtreeMove` declares them. Parts of `change` are copied and not moved, because its
    // path and pins are used again for the result.
    LinkSubtreeMove move{path,    change.node, change.current_pin, change.incoming_pin, change.branch,
                         holding, staged,      std::move(*linked), skip_working_copy};
    auto resolve_link_subtree_awaitable = resolve_link_subtree(std::move(move));
    auto moved = co_await std::move(resolve_link_subtree_awaitable);
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    applied.push_back(AppliedPin{change.path, change.current_pin, change.incoming_pin});
  }
  co_return applied;
}

// Answers with a state and never with an error. Missing therefore also covers a remote that cannot
// be reached or a query that failed, not just a branch known to be absent.
boost::asio::awaitable<LinkBranchState> link_branch_missing(ContextHandle linked, state::LinkEntry entry,
                                                            base::AddressContext branch) {
  // Tested first, so a link with auto-follow disabled costs no connection to the remote.
  if ((entry.link_value & LINK_DISABLE_AUTO_FOLLOW) != 0) co_return LinkBranchState::AutoFollowDisabled;
  auto connecting = repository::connection(*linked);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return LinkBranchState::Missing;
  auto asking = branch::query_remote_branch(*linked, branch);
  auto answer = co_await std::move(asking);
  co_return answer ? LinkBranchState::Present : LinkBranchState::Missing;
}

namespace {

// Whether the trees of two revisions of one repository hold different
// content: a diff of the two whole states that finds any change.
boost::asio::awaitable<LinkResult<bool>> trees_differ(ContextHandle linked, base::Hash source, base::Hash current) {
  // Equal hashes name the same state, so the answer is known without reading or comparing
  // anything.
  if (source == current) co_return false;
  auto reading_source = state::read_state_data(*linked, source);
  auto from = co_await std::move(reading_source);
  if (!from) co_return std::unexpected(std::move(from.error()));
  auto reading_current = state::read_state_data(*linked, current);
  auto to = co_await std::move(reading_current);
  if (!to) co_return std::unexpected(std::move(to.error()));
  // Both sides start at node 0 with an empty path, so the diff covers the whole trees and not just
  // the subtree that a link shows.
  auto looking_from = diff::lookup_node_side(linked, *from, paths::empty_path(), 0);
  auto from_side = co_await std::move(looking_from);
  auto looking_to = diff::lookup_node_side(linked, *to, paths::empty_path(), 0);
  auto to_side = co_await std::move(looking_to);
  auto diffing = diff::diff_sides_sorted(std::move(from_side), std::move(to_side), paths::empty_path(), linked, 0);
  auto changes = co_await std::move(diffing);
  if (!changes) co_return std::unexpected(std::move(changes.error()));
  co_return !changes->empty();
}

}  // namespace

// The two branch identifiers serve only the log message; the comparison rests on the two revisions
// alone.
boost::asio::awaitable<bool> link_has_content_divergence(ContextHandle linked, base::Hash source,
                                                         base::AddressContext source_branch, base::Hash current,
                                                         base::AddressContext current_branch) {
  auto comparing = trees_differ(linked, source, current);
  auto differ = co_await std::move(comparing);
  // Only a comparison that succeeded is passed on, be it true or false.
  if (differ) co_return *differ;
  base::kestrine_log(LogLevel::Warn, LOG_TARGET,
                     "link_has_content_divergence: diff3 failed for repo {}, source revision {} on branch {}, current "
                     "revision {} on branch {}. Assuming divergence. Cause: {}",
                     base::fmt_context(linked->id()), base::fmt_hash(source), base::fmt_context(source_branch),
                     base::fmt_hash(current), base::fmt_context(current_branch), differ.error().display());
  // The result has no room for an error, so a failed comparison is logged as a warning and counted
  // as a difference; answering false would claim equal content that nobody has compared.
  co_return true;
}

}  // namespace kestrine::revision::links
