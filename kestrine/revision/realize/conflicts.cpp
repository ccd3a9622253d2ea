// Conflicts of a merge, cherry-pick or revert: side files, the three-way
// text merge over the working file, and the staged record of the outcome.

#include <set>

#include <fmt/format.h>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/merge/text_merge.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/realize/realize_detail.h"
#include "kestrine/storage/payload_file.h"

namespace kestrine::revision::realize {

using base::LogLevel;
using node::Node;
using stream::NodeChange;
using stream::NodeChangeAction;
using detail::context_of;
using detail::internal;

namespace {

constexpr std::string_view INVALID_CHANGE_DATA = "Invalid change data";

bool has_node(std::uint32_t id) { return id != 0 && id != node::NO_NODE; }
bool has_to_node(const NodeChange& change) { return has_node(change.to.mapping.node); }
bool has_from_node(const NodeChange& change) { return has_node(change.from.mapping.node); }

bool is_file(const Node& record) { return (record.flags & node::flags::File) != 0; }

// One name however its letters are cased: a state holds one node for it.
bool same_name(const paths::RepoPath& a, const paths::RepoPath& b) {
  return a.text() == b.text() || paths::lowercase(a.text()) == paths::lowercase(b.text());
}

// One path inside the other (equal texts included); the empty path holds every path.
bool nested(std::string_view a, std::string_view b) {
  auto inside = [](std::string_view outer, std::string_view inner) {
    if (outer.empty()) return true;
    if (inner.size() < outer.size() || inner.substr(0, outer.size()) != outer) return false;
    return inner.size() == outer.size() || inner[outer.size()] == '/';
  };
  return inside(a, b) || inside(b, a);
}

// The header flags that say the staged state holds open conflicts of `kind`.
RealizeResult<void> mark_conflicts(state::RevisionState& staged, std::uint8_t kind) {
  switch (static_cast<MergeKind>(kind)) {
    case MergeKind::Merge: staged.set_merge_conflict_flags(); return {};
    case MergeKind::CherryPick: staged.set_cherry_pick_conflict_flags(); return {};
    case MergeKind::Revert: staged.set_revert_conflict_flags(); return {};
  }
  return std::unexpected(internal(std::string(INVALID_CHANGE_DATA)));
}

boost::asio::awaitable<RealizeResult<Node>> node_of(const stream::NodeChangeState& side, std::string_view context) {
  auto record = co_await detail::read_side_node(side);
  if (!record) co_return context_of<Node>(std::move(record), context);
  co_return record;
}

boost::asio::awaitable<RealizeResult<void>> stage_node(const MergedPathsRequest& r, Node record,
                                                       const paths::RepoPath& path) {
  auto op = stage::stage_path_from_node(record, path, r.context, r.staged, std::make_shared<stage::StageCounters>(),
                                        nullptr, 0);
  auto staged = co_await std::move(op);
  if (!staged) co_return context_of<void>(std::unexpected(std::move(staged.error())), "Failed to stage change");
  co_return RealizeResult<void>{};
}

// The side files one conflict wrote, each with the identity it was noted
// with once written: the only ones it may remove again.
using WrittenSides = std::vector<std::pair<paths::RepoPath, fs::FileIdentity>>;

// The side file `path` of the file at `beside` holding `side`'s version:
// made and noted first (side_files.h), then written, then noted as written
// (and added to `sides`). False, with nothing made, where that version is no
// file.
boost::asio::awaitable<RealizeResult<bool>> write_side(const MergedPathsRequest& r, const stream::NodeChangeState& side,
                                                       const paths::RepoPath& path, const paths::RepoPath& beside,
                                                       Node* written, WrittenSides& sides) {
  auto record = co_await node_of(side, "Failed deserializing state node block");
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!is_file(*record)) co_return false;
  const repository::RepositoryContext& context = side.mapping.repository ? *side.mapping.repository : *r.context;
  auto reading = fs::stored_side_file_content(context, *record);
  auto coming = co_await std::move(reading);
  if (!coming) co_return std::unexpected(std::move(coming.error()));
  auto making = r.side_names->make(*r.provider, path, beside, *coming);
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made.error()));
  fs::SyncProgressCounters scratch;
  auto synced = co_await fs::sync_node_file(context, *r.provider, path, *record, scratch);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  auto noting = r.side_names->written(*r.provider, path);
  auto noted = co_await std::move(noting);
  if (!noted) co_return std::unexpected(std::move(noted.error()));
  sides.emplace_back(path, *noted);
  if (written) *written = *record;
  co_return true;
}

// The side file `path` of the file at `beside`, made as write_side makes
// one, by `write` (an empty file; a copy of the working file `from`).
template <typename Write>
boost::asio::awaitable<RealizeResult<void>> write_side_by(const MergedPathsRequest& r, const paths::RepoPath& path,
                                                          const paths::RepoPath& beside,
                                                          std::optional<paths::RepoPath> from, Write write,
                                                          WrittenSides& sides) {
  fs::SideFileContent coming = fs::empty_side_file_content();
  if (from) {
    auto reading = fs::working_side_file_content(*r.provider, *from);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    coming = *read;
  }
  auto making = r.side_names->make(*r.provider, path, beside, coming);
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto writing = write();
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  auto noting = r.side_names->written(*r.provider, path);
  auto noted = co_await std::move(noting);
  if (!noted) co_return std::unexpected(std::move(noted.error()));
  sides.emplace_back(path, *noted);
  co_return RealizeResult<void>{};
}

// The side files this conflict wrote, removed while each still is the very
// file it wrote: a name it chose but wrote nothing at (no version there),
// and whatever came to stand at a name since, stays. Best effort: one that
// will not go stays behind, told in the log.
boost::asio::awaitable<void> remove_side_files(const MergedPathsRequest& r, const WrittenSides& wrote) {
  for (const auto& [side, identity] : wrote) {
    auto removing = fs::remove_side_file_written(*r.provider, side, identity);
    auto removed = co_await std::move(removing);
    if (!removed) {
      base::kestrine_log(LogLevel::Warn, REALIZE_LOG_TARGET, "The side file {} stays: {}", side.text(),
                         removed.error().debug());
    } else if (!*removed) {
      base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "{} is no longer the side file written there: it stays",
                         side.text());
    }
  }
}

// The executable bit of a file both sides hold: where one side changed it
// from the common version, that side's (the bits are one each, so two
// changes of it agree); else this side's. None unless both sides are files.
boost::asio::awaitable<RealizeResult<std::optional<std::uint16_t>>> merged_mode(const ConflictPair& pair) {
  if (!has_to_node(pair.incoming) || !has_to_node(pair.local)) co_return std::nullopt;
  auto theirs = co_await node_of(pair.incoming.to, "Failed to resolve node in merge revisions");
  if (!theirs) co_return std::unexpected(std::move(theirs.error()));
  auto mine = co_await node_of(pair.local.to, "Failed to resolve node in merge revisions");
  if (!mine) co_return std::unexpected(std::move(mine.error()));
  if (!is_file(*theirs) || !is_file(*mine)) co_return std::nullopt;
  const std::uint16_t mine_bit = mine->mode & 1;
  if (!has_from_node(pair.incoming)) co_return mine_bit;
  auto base = co_await node_of(pair.incoming.from, "Failed to resolve node in merge revisions");
  if (!base) co_return std::unexpected(std::move(base.error()));
  if (!is_file(*base)) co_return mine_bit;
  co_return ((theirs->mode ^ base->mode) & 1) != 0 ? static_cast<std::uint16_t>(theirs->mode & 1) : mine_bit;
}

// The side whose content a file both sides changed takes whole: where one
// side left the content as the common version had it (the other changed
// it, or only its executable bit changed), the other side's content stands
// as it is, never merged line by line; both ending at the same content take
// it too. None when both sides changed the content (or either is no file).
enum class WholeSide { Mine, Theirs };
std::optional<WholeSide> whole_file_side(const ConflictPair& pair) {
  const stream::NodeChangeState& theirs = pair.incoming.to;
  const stream::NodeChangeState& mine = pair.local.to;
  auto plain_file = [](const stream::NodeChangeState& side) {
    return has_node(side.mapping.node) && (side.flags & node::flags::Link) == 0 && (side.flags & node::flags::File) != 0;
  };
  if (!plain_file(theirs) || !plain_file(mine)) return std::nullopt;
  if (mine.address.hash == theirs.address.hash) return WholeSide::Mine;
  const stream::NodeChangeState& base = pair.incoming.from;
  if (!plain_file(base)) return std::nullopt;
  if (mine.address.hash == base.address.hash) return WholeSide::Theirs;
  if (theirs.address.hash == base.address.hash) return WholeSide::Mine;
  return std::nullopt;
}

// The nearest folder above `path` that this side made a file (the staged
// state holds a file there): nothing can be written below it, and the
// conflict is that file's. None when every folder above is one.
boost::asio::awaitable<std::optional<std::pair<paths::RepoPath, std::uint32_t>>> file_above(const MergedPathsRequest& r,
                                                                                           const paths::RepoPath& path) {
  if (!r.staged) co_return std::nullopt;
  for (std::string_view parent = paths::parent_text_or_empty(path.text()); !parent.empty();
       parent = paths::parent_text_or_empty(parent)) {
    paths::RepoPath at = paths::path_from_str(parent);
    auto found = co_await state::lookup_node(*r.staged, 0, at);
    if (!found || !node::is_real_node(*found)) continue;
    auto record = co_await state::get_node(*r.staged, *found);
    if (record && (record->flags & node::flags::Discarded) == 0 && (record->flags & node::flags::File) != 0) {
      co_return std::make_pair(std::move(at), *found);
    }
  }
  co_return std::nullopt;
}

std::string os_text(const MergedPathsRequest& r, const paths::RepoPath& path) {
  auto os = r.provider->os_path(path);
  return os ? os->string() : std::string(path.text());
}

// What stands at the temporary name the merged text of `path` is written
// through, once its merge failed: a temporary of the merge's own is gone by
// then (a failed write removes what it made), so anything there is not the
// merge's. None when nothing stands there.
boost::asio::awaitable<std::optional<std::string>> standing_at_temporary_name(const MergedPathsRequest& r,
                                                                              const paths::RepoPath& path) {
  auto os = r.provider->os_path(path);
  if (!os) co_return std::nullopt;
  const std::filesystem::path temporary = storage::temporary_path_for(*os);
  auto looking = r.provider->calls().symlink_metadata(temporary);
  auto standing = co_await std::move(looking);
  if (!standing) co_return std::nullopt;
  co_return fmt::format("{} stands at the temporary name the merged text of {} is written through",
                        temporary.string(), path.text());
}

}  // namespace

boost::asio::awaitable<RealizeResult<void>> realize_conflicts(const MergedPathsRequest& r, ConflictPair pair) {
  const NodeChange& incoming = pair.incoming;
  const NodeChange& local = pair.local;
  const paths::RepoPath p_in = change_path(incoming);
  const paths::RepoPath p_loc = change_path(local);
  const bool filtered = r.filter && !p_loc.empty() && filter::path_is_filtered_out(*r.filter, p_loc, false, 2);
  bool unresolved = !filtered;
  bool text_merged = false;
  std::uint64_t event_size = 0;

  auto above = co_await file_above(r, p_loc);
  if (above && !filtered) {
    // A change inside a folder this side replaced by a file: the conflict is that file's.
    base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "Merge conflict of {} inside the file {}", p_loc.text(),
                       above->first.text());
    auto marked_file = co_await state::update_node_flags(*r.staged, above->second, node::flags::StagedMergeConflict, true);
    if (!marked_file) co_return context_of<void>(std::unexpected(std::move(marked_file.error())), "Failed to stage change");
    auto marked = mark_conflicts(*r.staged, r.kind);
    if (!marked) co_return marked;
    r.progress->file_conflict.fetch_add(1);
    detail::emit_sync_file(above->first.text(), 0, local.action, true);
    co_return RealizeResult<void>{};
  }
  if (same_name(p_in, p_loc)) {
    // A content conflict. Two spellings of one name (both sides made it, or
    // re-cased it, otherwise) are one file, written under this side's
    // spelling and never merged: which spelling stays is the user's decision.
    const bool spelling_clash = has_to_node(local) && has_to_node(incoming) && p_in.text() != p_loc.text();
    const paths::RepoPath& place = has_to_node(local) ? p_loc : p_in;
    auto moded = co_await merged_mode(pair);
    if (!moded) co_return std::unexpected(std::move(moded.error()));
    const std::optional<std::uint16_t> mode = *moded;
    const std::optional<WholeSide> whole = filtered || spelling_clash ? std::nullopt : whole_file_side(pair);
    if (whole) {
      // One side's content stands whole: nothing to merge, no side file.
      if (*whole == WholeSide::Theirs) {
        auto record = co_await node_of(incoming.to, "Failed deserializing state node block");
        if (!record) co_return std::unexpected(std::move(record.error()));
        // Their content reaches the path already carrying the bit the merge keeps.
        if (mode && *mode <= 1) record->mode = static_cast<std::uint16_t>((record->mode & ~1) | *mode);
        fs::SyncProgressCounters scratch;
        const repository::RepositoryContext& context =
            incoming.to.mapping.repository ? *incoming.to.mapping.repository : *r.context;
        auto written = co_await fs::sync_node_file_recording_mtime(context, *r.provider, p_loc, *record, scratch);
        if (!written) co_return std::unexpected(std::move(written.error()));
        event_size = record->size;
      }
      if (mode) {
        auto set = co_await r.provider->set_file_mode(p_loc, static_cast<std::uint8_t>(*mode));
        if (!set) co_return std::unexpected(std::move(set.error()));
      }
      unresolved = false;
    } else if (!filtered) {
      // Each side file under the first name of the rule where nothing of
      // the user's stands: what is there is never written over or removed.
      auto theirs_named = co_await r.side_names->choose(*r.provider, place, SIDE_FILE_THEIRS);
      if (!theirs_named) co_return std::unexpected(std::move(theirs_named.error()));
      auto base_named = co_await r.side_names->choose(*r.provider, place, SIDE_FILE_BASE);
      if (!base_named) co_return std::unexpected(std::move(base_named.error()));
      auto mine_named = co_await r.side_names->choose(*r.provider, place, SIDE_FILE_MINE);
      if (!mine_named) co_return std::unexpected(std::move(mine_named.error()));
      const paths::RepoPath& theirs = *theirs_named;
      const paths::RepoPath& base = *base_named;
      const paths::RepoPath& mine = *mine_named;
      WrittenSides wrote;
      bool theirs_written = false;
      if (has_to_node(incoming)) {
        Node record;
        auto written = co_await write_side(r, incoming.to, theirs, place, &record, wrote);
        if (!written) co_return std::unexpected(std::move(written.error()));
        theirs_written = *written;
        if (theirs_written) event_size = record.size;
      }
      if (has_to_node(local)) {
        const std::string conflict_os = os_text(r, p_in);
        // The text test never fails: an unreadable file counts as binary.
        bool text = false;
        if (theirs_written && !spelling_clash) text = co_await r.provider->looks_like_text(p_loc);
        if (text) {
          if (has_from_node(incoming)) {
            auto written = co_await write_side(r, incoming.from, base, place, nullptr, wrote);
            if (!written) co_return std::unexpected(std::move(written.error()));
          } else {
            const auto empty = [&] { return r.provider->create_empty_file(base); };
            auto emptying = write_side_by(r, base, place, std::nullopt, empty, wrote);
            auto emptied = co_await std::move(emptying);
            if (!emptied) co_return emptied;
          }
          const auto copy = [&] { return r.provider->copy_file(p_loc, mine); };
          auto copying = write_side_by(r, mine, place, p_loc, copy, wrote);
          auto copied = co_await std::move(copying);
          if (!copied) {
            co_return error_set::with_context_fmt<LibraryErrorKind>(std::move(copied), "Failed to sync file {}",
                                                                    mine.text());
          }
          if (!r.discard_side_files && !r.context->has_write_access()) {
            co_return std::unexpected(LibraryErrorKind::make(error_set::WriteRequired{}));
          }
          merge::TextMergeRequest merge_request;
          merge_request.root = r.provider->root();
          merge_request.base = std::string(base.text());
          merge_request.mine = std::string(mine.text());
          merge_request.theirs = std::string(theirs.text());
          merge_request.output = std::string(p_loc.text());
          merge_request.write_output = true;
          merge_request.write_record = r.provider->write_record();
          // The merged text is a new file: it reaches the path carrying the bit the merge keeps.
          if (mode && *mode <= 1) merge_request.executable = *mode == 1;
          auto op = merge::merge_text_files(std::move(merge_request));
          auto merged = co_await std::move(op);
          if (merged && mode) {
            auto set = co_await r.provider->set_file_mode(p_loc, static_cast<std::uint8_t>(*mode));
            if (!set) co_return std::unexpected(std::move(set.error()));
          }
          if (merged && !*merged) {
            text_merged = true;
            unresolved = false;
            (void)io::faults::step_fault(io::faults::FileStep::MergedText);
            co_await remove_side_files(r, wrote);
          } else if (merged) {
            base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET,
                               "Merged as text with conflict markers, base {}, mine {}, theirs {}: {}", base.text(),
                               p_loc.text(), theirs.text(), conflict_os);
          } else if (auto in_the_way = co_await standing_at_temporary_name(r, p_loc)) {
            // Something not the merge's own stands where the merged text is
            // written first: it stays, and the merge is refused naming it.
            co_return std::unexpected(
                fs::filesystem_provider_error(io::IoError::custom(io::IoErrorKind::AlreadyExists, *in_the_way)));
          } else {
            base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET,
                               "Merge as text failed base {}, mine {}, theirs {} - fallback to binary file conflict to "
                               "{}: {}",
                               base.text(), p_loc.text(), theirs.text(), conflict_os, merged.error().debug());
          }
        } else {
          base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET, "Merge identified binary file for unresolved conflict: {}",
                             conflict_os);
          if (has_from_node(incoming)) {
            auto written = co_await write_side(r, incoming.from, base, place, nullptr, wrote);
            if (!written) co_return std::unexpected(std::move(written.error()));
          }
        }
      }
      if (r.discard_side_files) co_await remove_side_files(r, wrote);
    }
    if (r.staged) {
      const stream::NodeChangeState* chosen = nullptr;
      if ((filtered && has_to_node(incoming)) || (whole && *whole == WholeSide::Theirs)) {
        chosen = &incoming.to;
      } else if (has_to_node(local)) {
        chosen = &local.to;
      } else if (!has_to_node(incoming)) {
        base::kestrine_log(LogLevel::Error, REALIZE_LOG_TARGET,
                           "Unexpected merge conflict of deleted file in both incoming revisions");
        co_return std::unexpected(internal(std::string(INVALID_CHANGE_DATA)));
      } else {
        chosen = &incoming.to;
      }
      auto record = co_await node_of(*chosen, "Failed to resolve node in merge revisions");
      if (!record) co_return std::unexpected(std::move(record.error()));
      if (filtered) event_size = record->size;
      if (!filtered && unresolved && !has_to_node(local)) {
        auto removed = co_await r.provider->remove_path(p_loc);
        if (!removed) co_return std::unexpected(std::move(removed.error()));
      }
      std::uint16_t flags = static_cast<std::uint16_t>((record->flags & 0x3) |
                                                       (filtered ? node::flags::StagedMergeTheirs : node::flags::StagedMerge));
      if (unresolved) flags |= node::flags::StagedMergeConflict;
      if (text_merged) flags |= node::flags::StagedMergeResolved;
      if (local.action == NodeChangeAction::Move) flags = static_cast<std::uint16_t>((flags & 0x7EAF) | 0x0110);
      Node staged = *record;
      staged.flags = flags;
      if (mode && (chosen == &local.to || whole)) staged.mode = static_cast<std::uint16_t>((staged.mode & ~1) | *mode);
      auto done = co_await stage_node(r, staged, place);
      if (!done) co_return done;
      if (unresolved) {
        auto marked = mark_conflicts(*r.staged, r.kind);
        if (!marked) co_return marked;
      }
    }
  } else if (nested(p_in.text(), p_loc.text())) {
    base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "Merge overlapping paths {} and {}", p_in.text(), p_loc.text());
    if (r.staged) {
      if (!has_to_node(local) && !has_to_node(incoming)) {
        base::kestrine_log(LogLevel::Error, REALIZE_LOG_TARGET,
                           "Unexpected merge conflict of deleted file in both incoming revisions");
        co_return std::unexpected(internal(std::string(INVALID_CHANGE_DATA)));
      }
      auto record = co_await node_of(has_to_node(local) ? local.to : incoming.to, "Failed to resolve node in merge revisions");
      if (!record) co_return std::unexpected(std::move(record.error()));
      Node staged = *record;
      staged.flags |= node::flags::StagedMergeConflict;
      auto done = co_await stage_node(r, staged, p_loc);
      if (!done) co_return done;
      auto marked = mark_conflicts(*r.staged, r.kind);
      if (!marked) co_return marked;
    }
  } else {
    base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET, "Merge divergent move conflict: source {} vs target {}",
                       p_in.text(), p_loc.text());
    if (r.staged) {
      if (!has_to_node(incoming)) {
        base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET, "Divergent move conflict with no valid source node");
        co_return std::unexpected(internal(std::string(INVALID_CHANGE_DATA)));
      }
      auto record = co_await node_of(incoming.to, "Failed to resolve node in merge revisions");
      if (!record) co_return std::unexpected(std::move(record.error()));
      if (!r.discard_side_files && is_file(*record)) {
        fs::SyncProgressCounters scratch;
        const repository::RepositoryContext& context =
            incoming.to.mapping.repository ? *incoming.to.mapping.repository : *r.context;
        auto written = co_await fs::sync_node_file_recording_mtime(context, *r.provider, p_in, *record, scratch);
        if (!written) co_return std::unexpected(std::move(written.error()));
      }
      Node staged = *record;
      staged.flags = static_cast<std::uint16_t>((record->flags & 0x3) | node::flags::StagedMergeConflict);
      auto done = co_await stage_node(r, staged, p_in);
      if (!done) co_return done;
      auto marked = mark_conflicts(*r.staged, r.kind);
      if (!marked) co_return marked;
    }
  }

  (unresolved ? r.progress->file_conflict : r.progress->file_automerge).fetch_add(1);
  detail::emit_sync_file(p_loc.text(), event_size, local.action, true);
  co_return RealizeResult<void>{};
}

namespace {

boost::asio::awaitable<RealizeResult<void>> stage_conflict_parents(const MergedPathsRequest& r) {
  std::set<std::string> parents;
  auto add = [&](std::string_view path) {
    std::string_view parent = paths::parent_text_or_empty(path);
    while (!parent.empty() && parents.insert(std::string(parent)).second) parent = paths::parent_text_or_empty(parent);
  };
  for (const ConflictPair& pair : *r.conflicts) {
    add(change_path(pair.local).text());
    // A change inside this side's path (a folder this side replaced) has its conflict staged at this side's path.
    if (!nested(change_path(pair.incoming).text(), change_path(pair.local).text()) &&
        !same_name(change_path(pair.incoming), change_path(pair.local))) {
      add(change_path(pair.incoming).text());
    }
  }
  for (const std::string& parent : parents) {  // sorted: a folder before what is inside it
    const Node folder{};
    auto repo_path = paths::path_from_str(parent);
    // A folder this side made a file stays the file: the conflict below it is the file's.
    auto found = co_await state::lookup_node(*r.staged, 0, repo_path);
    if (found && node::is_real_node(*found)) {
      auto record = co_await state::get_node(*r.staged, *found);
      if (record && (record->flags & node::flags::File) != 0) continue;
    }
    auto done = co_await stage_node(r, folder, std::move(repo_path));
    if (!done) co_return done;
  }
  co_return RealizeResult<void>{};
}

boost::asio::awaitable<RealizeResult<void>> realize_merged_paths_body(const MergedPathsRequest& r) {
  if (r.staged) {
    auto staged = co_await stage_conflict_parents(r);
    if (!staged) co_return staged;
  }
  base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET, "Realize {} conflicts", r.conflicts->size());
  stage::RecursionTasks tasks;
  std::optional<LibraryErrorKind> failure;
  auto fold = [&](stage::RecursionTasks::Outcome outcome) {
    auto result = stage::joined_result(std::move(outcome), RECURSION_TASK_FAILED);
    if (!result && !failure) failure = std::move(result.error());
  };
  for (const ConflictPair& pair : *r.conflicts) {
    if (failure) break;
    tasks.spawn([](MergedPathsRequest request, ConflictPair conflict) -> boost::asio::awaitable<stage::StageResult<void>> {
      auto realize_conflicts_awaitable = realize_conflicts(request, std::move(conflict));
      co_return co_await std::move(realize_conflicts_awaitable);
    }(r, pair));
    while (auto done = tasks.try_take()) fold(std::move(*done));
    while (tasks.running() > MAX_OUTSTANDING_CHECK_TASKS) fold(co_await tasks.take());
  }
  while (tasks.running() > 0) fold(co_await tasks.take());
  if (failure) co_return std::unexpected(std::move(*failure));
  base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET, "Merged paths realized");
  emit_sync_progress(*r.progress);
  co_return RealizeResult<void>{};
}

}  // namespace

boost::asio::awaitable<RealizeResult<void>> realize_merged_paths(MergedPathsRequest request) {
  ProgressReporter reporter(request.progress, *request.clock);
  const auto call = api::ExecutionContext::try_current();
  const bool dry = call && call->globals().dry_run != 0;
  if (request.context && request.conflicts && !request.conflicts->empty() && !dry) {
    // Side files go by the working copy's record of them (side_files.h); a
    // dry run writes no record.
    // The notes name the merge: the revisions of its record of writes, or
    // those the caller gives.
    fs::SideFileMerge merge = request.side_file_merge;
    if (!merge.named() && request.provider && request.provider->write_record()) {
      const fs::WriteRecordHeader& header = request.provider->write_record()->header();
      merge = fs::SideFileMerge{header.from, header.to};
    }
    auto opening = fs::SideFileNames::open(*request.context, merge);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    request.side_names = std::move(*opened);
  }
  auto result = co_await realize_merged_paths_body(request);
  co_await reporter.stop();
  co_return result;
}

}  // namespace kestrine::revision::realize
