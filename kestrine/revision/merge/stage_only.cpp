// A merge that only stages: the driver's path for a linked repository, whose
// files are not its own working tree's but those the link's folder of the
// holding working copy shows. No working file is read or written here; the
// conflicts are staged as the conflict realize would stage them, the merged
// text of a clean pair stored as content of its own.
#include <array>
#include <set>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/commit/link_commit.h"
#include "kestrine/revision/fs/scratch.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/merge/link_merge.h"
#include "kestrine/revision/merge/text_merge.h"
#include "kestrine/revision/stage/stage.h"

namespace kestrine::revision::merge::detail {

using base::LogLevel;
using node::Node;
using stream::NodeChange;
using stream::NodeChangeAction;
namespace stdfs = std::filesystem;

namespace {

// The default argument is evaluated where the call stands, so the traced error names the caller's
// line and not this helper. Pass a site only to report another place.
LibraryErrorKind internal(std::string message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message), site));
}


// Holds no state, so one instance can serve any number of operations; each begin_operation asks
// for its provider anew.
class NoWorkingFilesSource final : public fs::FilesystemOperationSource {
 public:
  boost::asio::awaitable<fs::FsResult<fs::ProviderHandle>> begin_operation() override {
    co_return revision::commit::detail::no_working_files_provider();
  }
};

// Two values mean that a side has no node: 0 and NO_NODE. Both must be tested before a mapping's
// node is read.
bool has_node(std::uint32_t id) { return id != 0 && id != node::NO_NODE; }

// Reads the node record a side of a change points at. Only the state handle is checked here, so
// callers test the node id with has_node first. The record is returned as a copy, which stage_pair
// then changes freely before staging it.
boost::asio::awaitable<MergeResult<Node>> side_node(const stream::NodeChangeState& side) {
  if (!side.mapping.state) co_return std::unexpected(internal("Failed to resolve node in merge revisions"));
  node::BlockCursor cursor;
  auto record = co_await node::read_node_at(cursor, *side.mapping.state, side.mapping.node);
  if (!record) co_return failure(std::move(record), "Failed to resolve node in merge revisions");
  co_return *record;
}

boost::asio::awaitable<MergeResult<void>> stage_record(const ContextHandle& context,
                                                       const state::RevisionStateHandle& staged, Node record,
                                                       const paths::RepoPath& path) {
  // The counters are made for this one call and dropped afterwards, so staging done here does not
  // show up in the caller's progress.
  auto op = stage::stage_path_from_node(record, path, context, staged, std::make_shared<stage::StageCounters>(),
                                        nullptr, 0);
  auto done = co_await std::move(op);
  if (!done) co_return failure(std::move(done), "Failed to stage change");
  co_return MergeResult<void>{};
}

// Removes the scratch files it was given when it goes.
class Scratch {
 public:
  // The error_code overload keeps the destructor from throwing on a failed removal. A name that
  // was reserved but never written is no error either.
  ~Scratch() {
    std::error_code ignored;
    for (const stdfs::path& path : paths_) stdfs::remove(path, ignored);
  }
  void add(const stdfs::path& path) { paths_.push_back(path); }

 private:
  std::vector<stdfs::path> paths_;
};

// The merged text of a pair whose trial merge was clean, stored as content
// of the pair's repository: its address and size. None when a version is no
// file or the merge leaves a conflict block after all; the pair then stays
// in conflict.
struct MergedContent {
  base::Address address;
  // Stays 0 for an empty merge result, and the address then keeps its default value.
  std::uint64_t size = 0;
};
// Tells apart three outcomes. An error is returned when a node record cannot be read or the result
// cannot be stored, and it ends the staging. An empty optional covers the rest, such as a failed
// scratch write or an input the text merge refuses, and merely leaves the pair open.
boost::asio::awaitable<MergeResult<std::optional<MergedContent>>> merged_content(const ConflictPair& pair) {
  const NodeChange& theirs = pair.incoming;
  const NodeChange& mine = pair.local;
  // The order matches the first three labels and the file indexes used for the request below. The
  // base is the state the incoming change started from, and the local side comes last.
  const std::array<const stream::NodeChangeState*, 3> sides = {&theirs.to, &theirs.from, &mine.to};
  const std::array<std::string_view, 4> labels = {"theirs", "base", "mine", "merged"};
  Scratch scratch;
  std::array<stdfs::path, 4> files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto made = fsutil::temporary_file_path(labels[i]);
    if (!made) co_return std::optional<MergedContent>{};
    files[i] = std::move(*made);
    // Registered before anything is written, so every early return below also removes the files
    // made up to then.
    scratch.add(files[i]);
  }
  const repository::RepositoryContext* owner = nullptr;
  for (std::size_t i = 0; i < sides.size(); ++i) {
    const stream::NodeChangeState& side = *sides[i];
    if (!side.mapping.repository) co_return std::optional<MergedContent>{};
    // Overwritten on each pass, so after the loop it is the repository of the local side, and the
    // merged text is stored there. The pointer does not own it; the pair's mapping keeps it alive.
    owner = side.mapping.repository.get();
    Node record;  // no node: an empty version
    if (has_node(side.mapping.node)) {
      auto read = co_await side_node(side);
      if (!read) co_return std::unexpected(std::move(read.error()));
      record = *read;
      // A side must carry the File bit and not the Link bit. A folder or a link has no text to
      // merge, so the pair is left in conflict.
      if ((record.flags & node::flags::File) == 0 || (record.flags & node::flags::Link) != 0) {
        co_return std::optional<MergedContent>{};
      }
    }
    fs::ScratchCounters counters;
    auto writing = fs::write_scratch_file(*side.mapping.repository, files[i], record, counters);
    auto written = co_await std::move(writing);
    if (!written) co_return std::optional<MergedContent>{};
  }
  TextMergeRequest request;
  // No root is set on the request, so the four names are taken as operating-system paths, which
  // the scratch files need.
  request.theirs = files[0].string();
  request.base = files[1].string();
  request.mine = files[2].string();
  request.output = files[3].string();
  // Off by default; without it the merge would only report its outcome and there would be no
  // merged text to read back.
  request.write_output = true;
  auto merging = merge_text_files(std::move(request));
  auto merged = co_await std::move(merging);
  // Two different cases end here: the merge failed, or it succeeded and returned true because a
  // conflict block is left. Only a result of false goes on.
  if (!merged || *merged) co_return std::optional<MergedContent>{};
  auto reading = io::read_file(files[3]);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::optional<MergedContent>{};
  MergedContent content;
  // Taken now because the bytes are moved into the store write further down.
  content.size = bytes->size();
  if (content.size == 0) co_return content;  // empty content has no payload
  // The write holds its handle and options by reference until it is awaited:
  // they are named here, not passed as temporaries that end with this line.
  const immutable::StoreHandle store = owner->revision_store();
  const immutable::WriteOptions options = owner->make_write_options();
  auto storing = immutable::write_immutable_content(store, options, std::move(*bytes), owner->id());
  auto stored = co_await std::move(storing);
  if (!stored) co_return failure(std::move(stored), "storing merged text");
  content.address = *stored;
  co_return content;
}

// True when one path lies strictly below the other, whichever way round. "a/b" and "a/b/c" match,
// while "a/b" and "a/bc" do not, since the character after the shared prefix is "c" and not a
// slash. Equal paths give false. The size test comes first and keeps the index in range.
bool nested(std::string_view a, std::string_view b) {
  auto inside = [](std::string_view outer, std::string_view inner) {
    return inner.size() > outer.size() && inner.substr(0, outer.size()) == outer && inner[outer.size()] == '/';
  };
  return inside(a, b) || inside(b, a);
}

// One pair staged; true when it stays open.
boost::asio::awaitable<MergeResult<bool>> stage_pair(const ContextHandle& context,
                                                     const state::RevisionStateHandle& staged,
                                                     const ConflictPair& pair) {
  const NodeChange& incoming = pair.incoming;
  const NodeChange& local = pair.local;
  const paths::RepoPath& p_in = realize::change_path(incoming);
  const paths::RepoPath& p_loc = realize::change_path(local);
  // The paths decide between three cases: the same path, one path inside the other, and two
  // unrelated places. Since nested is false for equal paths, this test has to catch them itself.
  if (p_in.text() == p_loc.text()) {
    const bool has_local = has_node(local.to.mapping.node);
    if (!has_local && !has_node(incoming.to.mapping.node)) {
      co_return std::unexpected(internal("Unexpected merge conflict of deleted file in both incoming revisions"));
    }
    // The local version is staged when it exists. If the local side deleted the file, the incoming
    // one is staged at the same path, so the conflict still has a node to hang on.
    const stream::NodeChangeState& chosen = has_local ? local.to : incoming.to;
    auto record = co_await side_node(chosen);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Only the two lowest bits of the node's own flags survive; marks it carried from an earlier
    // staging are dropped before the merge mark is set.
    std::uint16_t flags = static_cast<std::uint16_t>((record->flags & 0x3) | node::flags::StagedMerge);
    bool open = true;
    // The mark alone does not close the pair. The merge is run again on the full contents, and
    // only if it yields content is the pair resolved; otherwise it stays open with the local
    // version staged.
    if (has_local && (local.flags & stream::change_flags::ConflictAutomerged) != 0) {
      auto merging = merged_content(pair);
      auto merged = co_await std::move(merging);
      if (!merged) co_return std::unexpected(std::move(merged.error()));
      if (*merged) {
        // Address and size are replaced together, as the record must describe the merged content
        // and no longer the local one.
        record->address = (*merged)->address;
        record->size = (*merged)->size;
        flags |= node::flags::StagedMergeResolved;
        open = false;
      }
    }
    if (open) flags |= node::flags::StagedMergeConflict;
    // The mask clears 0x8000, 0x0100, 0x0040 and 0x0010, then 0x0110 is set again, so the net
    // effect is two bits set and two cleared. Flags of 0x0003 would become 0x0113.
    if (local.action == NodeChangeAction::Move) flags = static_cast<std::uint16_t>((flags & 0x7EAF) | 0x0110);
    record->flags = flags;
    auto done = co_await stage_record(context, staged, *record, p_loc);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return open;
  }
  if (nested(p_in.text(), p_loc.text())) {
    const bool has_local = has_node(local.to.mapping.node);
    if (!has_local && !has_node(incoming.to.mapping.node)) {
      co_return std::unexpected(internal("Unexpected merge conflict of deleted file in both incoming revisions"));
    }
    const stream::NodeChangeState& chosen = has_local ? local.to : incoming.to;
    auto record = co_await side_node(chosen);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Unlike the other two cases, the node's existing flags are all kept and the conflict mark is
    // added to them.
    record->flags |= node::flags::StagedMergeConflict;
    auto done = co_await stage_record(context, staged, *record, p_loc);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return true;
  }
  // A node moved to two places: the incoming place is recorded.
  if (!has_node(incoming.to.mapping.node)) co_return std::unexpected(internal("Invalid change data"));
  auto record = co_await side_node(incoming.to);
  if (!record) co_return std::unexpected(std::move(record.error()));
  record->flags = static_cast<std::uint16_t>((record->flags & 0x3) | node::flags::StagedMergeConflict);
  auto done = co_await stage_record(context, staged, *record, p_in);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return true;
}

}  // namespace

fs::SourceHandle no_working_files_source() { return std::make_shared<NoWorkingFilesSource>(); }

// Needs a progress object as soon as there is one conflict. An error returns at once: pairs
// handled before it remain in the staged state, and the header's conflict flags are not set.
boost::asio::awaitable<MergeResult<void>> stage_open_conflicts(ContextHandle context, state::RevisionStateHandle staged,
                                                               realize::ConflictList conflicts,
                                                               std::shared_ptr<realize::SyncProgressCounters> progress,
                                                               MergeKind kind) {
  if (!conflicts || conflicts->empty()) co_return MergeResult<void>{};
  // The folders above every conflict first, a folder before what is in it.
  std::set<std::string> parents;
  // Climbs from a path to the top and stops at the first folder already in the set, since that
  // folder's own parents were added with it. "a/b/c.txt" adds "a/b" and "a"; a later "a/d.txt"
  // finds "a" and stops.
  auto add = [&](std::string_view path) {
    std::string_view parent = paths::parent_text_or_empty(path);
    while (!parent.empty() && parents.insert(std::string(parent)).second) parent = paths::parent_text_or_empty(parent);
  };
  for (const ConflictPair& pair : *conflicts) {
    add(realize::change_path(pair.local).text());
    add(realize::change_path(pair.incoming).text());
  }
  // The set is sorted and a prefix sorts before anything longer, so "a" is staged before "a/b".
  for (const std::string& parent : parents) {
    // A default node, without the File or Link bit, stands for the folder.
    const Node folder{};
    const paths::RepoPath path = paths::path_from_str(parent);
    auto done = co_await stage_record(context, staged, folder, path);
    if (!done) co_return done;
  }
  bool any_open = false;
  for (const ConflictPair& pair : *conflicts) {
    auto staging = stage_pair(context, staged, pair);
    auto open = co_await std::move(staging);
    if (!open) co_return std::unexpected(std::move(open.error()));
    any_open = any_open || *open;
    (*open ? progress->file_conflict : progress->file_automerge).fetch_add(1);
  }
  // When every pair was merged cleanly the header is left alone, so the staged state is not marked
  // as being in conflict.
  if (any_open) {
    switch (kind) {
      case MergeKind::Merge: staged->set_merge_conflict_flags(); break;
      case MergeKind::CherryPick: staged->set_cherry_pick_conflict_flags(); break;
      case MergeKind::Revert: staged->set_revert_conflict_flags(); break;
    }
  }
  // The number covers all pairs, those merged cleanly included.
  base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Staged {} conflicts without working files", conflicts->size());
  co_return MergeResult<void>{};
}

}  // namespace kestrine::revision::merge::detail
