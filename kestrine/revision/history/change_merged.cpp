// Whether the last change of a file on one line has been merged into another.
#include <algorithm>
#include <cstring>

#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/metadata/metadata.h"

namespace kestrine::revision::history {
namespace {

using base::LogLevel;

// A delta block is read as a flat run of 12-byte records. Only the first four bytes of each
// record, the node id, are used here; the step passes over the other eight.
constexpr std::size_t kDeltaRecordSize = 12;
// Byte offset, in a file's metadata record, of the address of a state in that file's own history.
// When a revision's own delta does not list the file, the state named here is taken as its last
// change.
constexpr std::size_t kHistoryOffset = 48;
// Byte offset, in the same record, of the other parent's address. A zero hash there means that the
// file's change was not a merge.
constexpr std::size_t kMergeSourceOffset = 80;

std::string hex(const base::Hash& hash) { return base::fmt_hex(hash.bytes); }
std::string branch_text(const base::AddressContext& branch) { return base::fmt_hex(branch.bytes); }

// Copies the bytes out instead of casting a pointer, because an offset into a byte record gives no
// promise of alignment. The offset plus the size of a hash must stay inside the record.
base::Hash hash_at(const node::NodeFileMetadata& record, std::size_t offset) {
  base::Hash out;
  std::memcpy(out.bytes.data(), record.data() + offset, out.bytes.size());
  return out;
}

// Pairs a state's address with its number, so that results can outlive the handle. The handle is
// dereferenced at once and must not be null.
RevisionMark mark_of(const state::RevisionStateHandle& state) {
  return {state->state_address(), state->header().revision};
}

// Zero counts as no file just as NO_NODE does. The look-up below starts at node 0, so an answer of
// 0 is not taken for the file.
bool names_a_file(std::uint32_t node) { return node != 0 && node != node::NO_NODE; }

// The file's node in `state`, none when it is absent or the look-up fails.
boost::asio::awaitable<std::optional<std::uint32_t>> look_up(const state::RevisionStateHandle& state,
                                                             const paths::RepoPath& path, bool& looked_up) {
  auto found = co_await state::lookup_node(*state, 0, path);
  // Tells only that the look-up itself gave an answer. That answer may still be "no file", so
  // callers use this flag for logging and decide by the returned node.
  looked_up = found.has_value();
  if (!found || !names_a_file(*found)) co_return std::nullopt;
  co_return *found;
}

// Whether the revision's own delta block lists `node`; a block that cannot
// be read lists nothing.
boost::asio::awaitable<bool> delta_lists(state::RevisionState& state, std::uint32_t node) {
  auto block = co_await state::read_delta_block(state);
  if (!block) co_return false;
  // The bound tests a whole record, so a short tail is ignored: in a block of 30 bytes the records
  // at 0 and 12 are read, and 24 + 12 = 36 ends the loop.
  for (std::size_t at = 0; at + kDeltaRecordSize <= block->size(); at += kDeltaRecordSize) {
    std::uint32_t id = 0;
    // The id is copied because a record's start need not be aligned for a 32-bit read. It is taken
    // in the machine's own byte order.
    std::memcpy(&id, block->data() + at, sizeof(id));
    if (id == node) co_return true;
  }
  co_return false;
}

// The first parent of `state`, none when it has none; its read failure is the
// caller's error. A parent not older than its child ends a line as well, so
// a damaged history cannot send a walk round in a circle.
boost::asio::awaitable<HistoryResult<state::RevisionStateHandle>> first_parent(
    const repository::RepositoryContext& context, const state::RevisionStateHandle& state) {
  const auto header = state->header();
  // A null handle is a successful answer that means the line ends here, so callers test the handle
  // as well as the error.
  if (base::is_zero_hash(header.parent)) co_return nullptr;
  auto parent = co_await state::read_state_data(context, header.parent);
  if (!parent) co_return std::unexpected(std::move(parent.error()));
  // Numbers must fall strictly: from revision 7 a parent numbered 6 or 4 is returned, while one
  // numbered 7 or 9 ends the line. The loops built on this function depend on that to finish.
  if ((*parent)->header().revision >= header.revision) co_return nullptr;
  co_return std::move(*parent);
}

// Finds the revision in which the source line last changed the file. With a known node it asks the
// head's delta first and then the history field of the file's record. Without one, the file is
// gone from the head, and the walk over first parents looks for the revision that dropped it. Only
// a parent that cannot be read comes back as an error; a file that is not found gives the branch
// point.
boost::asio::awaitable<HistoryResult<RevisionMark>> last_source_change(const repository::RepositoryContext& context,
                                                                       const paths::RepoPath& path,
                                                                       const FileSide& source,
                                                                       const RevisionMark& branch_point) {
  const std::string text(path.text());
  base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "{} find last modified source revision", text);
  if (source.node && names_a_file(*source.node)) {
    const std::uint32_t node = *source.node;
    // The head's own delta has to be asked before the history field is used: if it lists the node,
    // the head itself is the last change, and the field would lead to another state.
    if (co_await delta_lists(*source.state, node)) {
      const auto head = mark_of(source.state);
      base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "{} found last modified revision {} -> {} (HEAD)", text,
                         head.number, hex(head.signature));
      co_return head;
    }
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "{} not modified in HEAD, walk file history", text);
    auto record = co_await state::file_metadata(*source.state, node);
    if (!record) {
      base::kestrine_log(LogLevel::Error, REVISION_LOG_TARGET,
                         "Failed to deserialize file metadata block when searching history for {}", text);
      co_return RevisionMark{};
    }
    const base::Hash history = hash_at(*record, kHistoryOffset);
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "{} node history {}", text, hex(history));
    auto changed = co_await state::read_state_data(context, history);
    if (!changed) {
      base::kestrine_log(LogLevel::Error, REVISION_LOG_TARGET,
                         "Failed to deserialize last modified state when searching history for {}", text);
      co_return RevisionMark{};
    }
    // The record holds only the address, so the state had to be read to learn its number, which
    // the final comparison needs.
    const RevisionMark found{history, (*changed)->header().revision};
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "{} found last modified revision {} -> {}", text,
                       found.number, hex(found.signature));
    co_return found;
  }

  base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                     "Find last modified revision without to state, iterate revisions");
  // Follows first parents from the head until the file appears. Say it exists in revision 5 and is
  // absent from 6, 7 and 8, with 8 as head: the walk looks at 8, 7 and 6, finds the file in 5 and
  // returns 6, the revision that removed it.
  state::RevisionStateHandle current = source.state;
  RevisionMark child = mark_of(current);
  // The bound includes the branch point, so a file that was present there and removed in the very
  // next revision is still found. A null handle, from a line that ends early, stops the loop too.
  while (current && current->header().revision >= branch_point.number) {
    const auto here = mark_of(current);
    bool looked_up = false;
    // A failed look-up and an absent file both give no node, and the walk goes on to the parent in
    // either case.
    auto node = co_await look_up(current, path, looked_up);
    if (looked_up) {
      base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Found {} existing in revision {} - {}", text,
                         hex(here.signature), here.number);
    }
    if (node) {
      base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Last modified {} in parent revision {} - {}", text,
                         hex(child.signature), child.number);
      co_return child;
    }
    // Must be set before the step to the parent, since the answer is the revision just above the
    // one that holds the file.
    child = here;
    auto parent = co_await first_parent(context, current);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    current = std::move(*parent);
  }
  base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                     "Did not find node {} last modified, using branch point revision {} - {}", text,
                     hex(branch_point.signature), branch_point.number);
  // No revision from the head down to the branch point held the file, so the branch point stands
  // in as the last change.
  co_return branch_point;
}

// Where the file history walk of the target starts: a revision and the file's
// node, none when the target line holds no such file back to the branch point.
struct WalkStart {
  state::RevisionStateHandle state;
  std::uint32_t node = 0;
};

// A target that still holds the file starts at its own head. Otherwise first parents are followed
// until the file turns up, and an empty optional says that it never did. That is a normal answer,
// which the caller turns into "no merge found"; only an unreadable parent is an error.
boost::asio::awaitable<HistoryResult<std::optional<WalkStart>>> target_walk_start(
    const repository::RepositoryContext& context, const paths::RepoPath& path, const FileSide& target,
    const RevisionMark& branch_point) {
  if (target.node && names_a_file(*target.node)) co_return WalkStart{target.state, *target.node};
  const std::string text(path.text());
  base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                     "Find last merged revision without to state, iterate revisions");
  state::RevisionStateHandle current = target.state;
  // Trails one step behind the walk. It begins equal to the head, so a file found on the first
  // look gives the head itself as the start.
  state::RevisionStateHandle before = target.state;
  while (current) {
    const auto here = mark_of(current);
    bool looked_up = false;
    auto node = co_await look_up(current, path, looked_up);
    if (looked_up) {
      base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Found {} existing in revision {} - {} for last merged",
                         text, hex(here.signature), here.number);
    }
    if (node) {
      const auto start = mark_of(before);
      base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Using {} parent revision {} - {} as last merged start revision",
                         text, hex(start.signature), start.number);
      // The node comes from the revision that holds the file, the state from the one visited just
      // before it.
      co_return WalkStart{before, *node};
    }
    // Tested after the look-up, so the branch point is still examined but nothing older is read:
    // with a branch point at 5, revision 5 is searched and 4 is not loaded.
    if (here.number <= branch_point.number) break;
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                       "Node {} not present in revision {} - {} for last merged start, move to parent", text,
                       hex(here.signature), here.number);
    auto parent = co_await first_parent(context, current);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    // Has to be copied before the next line overwrites the handle.
    before = current;
    current = std::move(*parent);
  }
  base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Did not find node {} last modified, no merged revision",
                     text);
  co_return std::nullopt;
}

// Looks for the newest source revision that was merged into the target's version of the file. It
// steps along the history field of the file's record and not through each parent revision, so it
// visits only states which that field names. Apart from an unreadable parent while the start is
// sought, read failures are logged and do not come back as errors.
boost::asio::awaitable<HistoryResult<std::optional<RevisionMark>>> last_merge_from_source(
    const repository::RepositoryContext& context, const paths::RepoPath& path, const FileSide& source,
    const FileSide& target, const RevisionMark& branch_point) {
  const std::string text(path.text());
  base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "{} find last merged source {} -> target {} revision", text,
                     branch_text(source.branch), branch_text(target.branch));
  auto start = co_await target_walk_start(context, path, target, branch_point);
  if (!start) co_return std::unexpected(std::move(start.error()));
  if (!*start) co_return std::nullopt;
  state::RevisionStateHandle current = (*start)->state;
  const std::uint32_t node = (*start)->node;
  // The branch point itself is not examined. A start at or below it gives no merge at all, without
  // any record being read.
  while (current->header().revision > branch_point.number) {
    const auto here = mark_of(current);
    // One node id is used for the whole walk, so it is applied unchanged to each state the history
    // field leads to.
    auto record = co_await state::file_metadata(*current, node);
    if (!record) {
      base::kestrine_log(LogLevel::Error, REVISION_LOG_TARGET,
                         "Failed to deserialize file metadata block when walking source branch file history");
      co_return std::nullopt;
    }
    const base::Hash history = hash_at(*record, kHistoryOffset);
    const base::Hash other = hash_at(*record, kMergeSourceOffset);
    if (base::is_zero_hash(other)) {
      base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                         "{} revision {} node history {} is not a merge, continue search in branch node history {}",
                         text, here.number, node, hex(history));
    } else {
      base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                         "{} branch {} revision {} node {} history is a merge, {} check if other parent {} is from "
                         "branch {}",
                         text, branch_text(target.branch), here.number, node, hex(here.signature), hex(other),
                         branch_text(source.branch));
      // The record names a revision but not its branch, so the other parent's metadata has to be
      // loaded to tell a merge from the source from a merge of some third branch. If that fails,
      // the walk carries on with older history.
      auto other_state = co_await state::read_state_data(context, other);
      if (!other_state) {
        base::kestrine_log(LogLevel::Error, REVISION_LOG_TARGET, "Failed to deserialize other parent state {}",
                           hex(other));
      } else {
        auto blob = co_await state::read_metadata(context, (*other_state)->metadata_address());
        // Stays empty both when the metadata cannot be read and when it records no branch, so one
        // test below covers both cases.
        std::optional<base::AddressContext> branch;
        if (blob) {
          if (auto recorded = metadata::metadata_branch(*blob)) branch = *recorded;
        }
        if (!branch) {
          base::kestrine_log(LogLevel::Error, REVISION_LOG_TARGET, "Failed to deserialize other parent state metadata");
        } else if (*branch == source.branch) {
          // The mark names the source revision that was merged in, not the target revision that
          // received it. That is what lets its number be compared with the source's last change.
          const RevisionMark merged{other, (*other_state)->header().revision};
          base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "{} revision merged from branch {} revision {} -> {}",
                             text, branch_text(source.branch), merged.number, hex(merged.signature));
          base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                             "{} last merged from source {} into target {} revision {} -> {}", text,
                             branch_text(source.branch), branch_text(target.branch), merged.number,
                             hex(merged.signature));
          co_return merged;
        } else {
          base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "{} revision {} -> {} is NOT a merge from branch {}",
                             text, here.number, hex(here.signature), branch_text(source.branch));
        }
      }
    }
    auto earlier = co_await state::read_state_data(context, history);
    if (!earlier) {
      base::kestrine_log(LogLevel::Error, REVISION_LOG_TARGET,
                         "Failed to deserialize state when walking source branch file history");
      co_return std::nullopt;
    }
    // With a branch point at 5 and the walk at 9, a number of 7 goes on, 4 stops, and 9 or more
    // stops. A number of exactly 5 passes the test, but the loop condition then ends the walk.
    const std::uint64_t number = (*earlier)->header().revision;
    // The history field names an older revision; one that is not older ends
    // the walk like any other damage.
    if (number < branch_point.number || number >= here.number || base::is_zero_hash(history)) {
      base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                         "{} stop iterating revisions, reached revision {} < branch point modified revision {}", text,
                         number, branch_point.number);
      co_return std::nullopt;
    }
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "{} step to revision {} -> {}", text, number,
                       hex(history));
    current = std::move(*earlier);
  }
  co_return std::nullopt;
}

}  // namespace

// Compares two revisions of the source: the last one that changed the file, and the last one
// merged into the target. The branch point bounds both searches and must not be null.
boost::asio::awaitable<HistoryResult<ChangeMerged>> check_change_merged(const repository::RepositoryContext& context,
                                                                        const paths::RepoPath& path,
                                                                        const FileSide& source, const FileSide& target,
                                                                        const state::RevisionStateHandle& branch_point) {
  const RevisionMark point = mark_of(branch_point);
  const std::string text(path.text());
  auto modified = co_await last_source_change(context, path, source, point);
  if (!modified) co_return std::unexpected(std::move(modified.error()));
  base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "{} last modified source {} revision {} -> {}", text,
                     branch_text(source.branch), modified->number, hex(modified->signature));
  auto merged = co_await last_merge_from_source(context, path, source, target, point);
  if (!merged) co_return std::unexpected(std::move(merged.error()));

  ChangeMerged out;
  out.last_modified = *modified;
  // The outer value is already known to be good; this tests the optional inside it. When it is
  // empty, the other fields of the result keep their defaults.
  if (!*merged) {
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                       "Final change merge check for {} is UNMERGED - no merged revision found", text);
    co_return out;
  }
  out.last_merged = **merged;
  // An equal number counts as merged, because the merge took in the very revision that made the
  // change. A last change at 12 is covered by a merge of 12 or 15, but not by one of 10.
  out.merged = out.last_modified.number <= out.last_merged.number;
  if (out.merged) {
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                       "Final change check for {} is MERGED - last source merged revision {}, last source modified "
                       "revision {}",
                       text, out.last_merged.number, out.last_modified.number);
  } else {
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                       "Final change merge check for {} is UNMERGED - last source merged revision {}, last source "
                       "modified revision {}",
                       text, out.last_merged.number, out.last_modified.number);
  }
  co_return out;
}

}  // namespace kestrine::revision::history
