// A merge stopped before its end (the process killed while it wrote the
// working files) is finished by the next commit: every file the merge had
// still to write is written again from the stored revisions before the
// commit takes the working files.
#include "kestrine/revision/commit/merge_finish.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrine/base/log.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/path_at.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/commit/commit_errors.h"
#include "kestrine/revision/commit/conflict_markers.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/linked_way.h"
#include "kestrine/revision/fs/side_files.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/merge/text_merge.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/storage/fragment_store.h"
#include "kestrine/storage/payload_file.h"

namespace kestrine::revision::commit {
namespace {

using base::LogLevel;
using detail::failed;
using state::RevisionState;
using state::RevisionStateHandle;
using stream::NodeChange;
using stream::NodeChangeAction;

constexpr std::string_view FINISH_CONTEXT = "Failed to finish the merge a stop interrupted";

bool is_plain_file(const node::Node& record) {
  return (record.flags & node::flags::File) != 0 && (record.flags & node::flags::Link) == 0;
}

// Whether some node of the state carries a merge's staged marks: the merge's
// own staged state, which it stores once it wrote every working file.
boost::asio::awaitable<CommitResult<bool>> holds_merged_node(RevisionState& state) {
  auto limit = co_await state.node_slot_limit();
  if (!limit) co_return failed(std::move(limit), FINISH_CONTEXT);
  std::vector<std::uint32_t> folders{0};
  std::uint64_t visited = 0;
  while (!folders.empty()) {
    const std::uint32_t folder = folders.back();
    folders.pop_back();
    auto children = co_await state::list_child_ids(state, folder);
    if (!children) co_return failed(std::move(children), FINISH_CONTEXT);
    for (std::uint32_t id : *children) {
      if (++visited > *limit) co_return detail::internal("Node tree has a cycle");
      auto record = co_await state::get_node(state, id);
      if (!record) co_return failed(std::move(record), FINISH_CONTEXT);
      if ((record->flags & node::flags::Discarded) != 0) continue;
      if (node::has_all(record->flags, node::flags::StagedMerge)) co_return true;
      if ((record->flags & (node::flags::File | node::flags::Link)) == 0) folders.push_back(id);
    }
  }
  co_return false;
}

// The node at `path` in `state`, when there is one.
boost::asio::awaitable<std::optional<node::Node>> node_at(RevisionState& state, const paths::RepoPath& path) {
  auto found = co_await state::lookup_node(state, 0, path);
  if (!found || !node::is_real_node(*found)) co_return std::nullopt;
  auto record = co_await state::get_node(state, *found);
  if (!record || (record->flags & node::flags::Discarded) != 0) co_return std::nullopt;
  co_return *record;
}

bool has_node_id(std::uint32_t id) { return node::is_real_node(id); }

// `path` with each name the state holds along it spelled as the state
// spells it (one name whatever its letter case); the rest as given.
boost::asio::awaitable<paths::RepoPath> spelled_in(RevisionState& state, const paths::RepoPath& path) {
  std::string out;
  std::uint32_t at = 0;
  bool held = true;
  for (std::string_view component : paths::split_path_components(path.text())) {
    std::string name(component);
    if (held) {
      auto child = co_await state::find_child_by_hash(state, at, fsutil::folded_name_hash(component));
      held = child.has_value();
      if (held) {
        auto stored = co_await state::node_name_by_id(state, *child);
        held = stored && !stored->empty();
        if (held) {
          name = std::move(*stored);
          at = *child;
        }
      }
    }
    if (!out.empty()) out += '/';
    out += name;
  }
  co_return paths::path_from_str(out);
}

bool same_content(const node::Node& a, const node::Node& b) {
  return a.size == b.size && a.address.hash == b.address.hash && ((a.mode ^ b.mode) & 1) == 0;
}

// The revision both parents descend from, as the merge found it; none when
// it cannot be found.
boost::asio::awaitable<std::optional<base::Hash>> merge_base(const repository::RepositoryContext& context,
                                                             RevisionState& theirs, const base::Hash& first,
                                                             const base::Hash& second) {
  auto current = co_await anchor::load_current_anchor(context);
  if (!current) co_return std::nullopt;
  base::AddressContext source_branch = current->context;
  if (theirs.metadata_address() != base::Hash{}) {
    auto blob = co_await branch::load_metadata(context, theirs.metadata_address());
    if (blob) {
      auto named = metadata::metadata_branch(*blob);
      if (named && *named != base::AddressContext{}) source_branch = *named;
    }
  }
  auto found = co_await history::find_diff_base(context, source_branch, second, current->context, first);
  if (!found || *found == base::Hash{}) {
    base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET, "No common revision of {} and {} for the stopped merge: {}",
                       base::fmt_hash(first), base::fmt_hash(second), found ? "none" : found.error().debug());
    co_return std::nullopt;
  }
  co_return *found;
}

// What the stopped merge's record of writes says it placed and removed:
// the newest placing of each path with the identity of the file it placed.
struct MergeWrites {
  std::map<std::string, fs::FileIdentity> placed;
  // The paths of `placed` whose newest placing is confirmed as run (its
  // rename put the file there: fs::PLACING_CONFIRMED_MARK). Only these can
  // have been removed by the user since: a placing noted without its
  // confirmation may never have run (the record read may be an older copy,
  // cut before the withdrawal of a placing that failed, or another working
  // copy's), and once its temporary is gone nothing on disk tells.
  std::set<std::string> confirmed;
  // Every placing noted, an earlier one of a path too (a stopped write of it
  // may have left its file at the placing name, whatever wrote the path
  // after), each path where the folder moves noted after it took it.
  std::vector<std::pair<std::string, fs::FileIdentity>> placings;
  std::set<std::string> removed;  // a file removed, or a tree (everything below it)
  // The folders it made, each with the identity it had once made (a making
  // noted with nothing of what it made is none of them).
  std::map<std::string, fs::FileIdentity> made_folders;
  // Where a placed file may still stand when its placing did not run: the
  // temporaries noted (a write killed before its rename) and the paths files
  // were noted removed from (a move killed before its rename), each with
  // the identity noted.
  std::vector<std::pair<std::string, fs::FileIdentity>> temporaries;
  // Each temporary's birth time where its note holds one (in the order of
  // `temporaries`): an inode freed during the merge may be given to another
  // file, the user's, which only its birth time tells apart.
  std::vector<std::optional<std::uint64_t>> temporary_births;
  std::vector<std::pair<std::string, fs::FileIdentity>> moved_from;
  // The folders noted moved (old path, new path): one whose move did not
  // run still stands at its old path.
  struct FolderMove {
    std::string from;
    std::string to;
  };
  std::vector<FolderMove> folder_moves;
};

// `path` once the folder `from` is moved to `to`; none when it is not at or below `from`.
std::optional<std::string> moved_along(std::string_view path, std::string_view from, std::string_view to) {
  if (path == from) return std::string(to);
  if (path.size() > from.size() && path.substr(0, from.size()) == from && path[from.size()] == '/') {
    return std::string(to) + std::string(path.substr(from.size()));
  }
  return std::nullopt;
}

// The notes at or below a folder the merge moved, put where the move took
// them: a file it placed in the folder before it moved it is at its new
// path now, and known there by its identity (the move keeps it).
void follow_folder_move(MergeWrites& writes, std::string_view from, std::string_view to) {
  const auto follow = [&](std::map<std::string, fs::FileIdentity>& notes) {
    std::map<std::string, fs::FileIdentity> out;
    for (auto& [path, identity] : notes) {
      auto moved = moved_along(path, from, to);
      out[moved ? *moved : path] = identity;
    }
    notes = std::move(out);
  };
  follow(writes.placed);
  follow(writes.made_folders);
  std::set<std::string> confirmed;
  for (const std::string& path : writes.confirmed) {
    auto moved = moved_along(path, from, to);
    confirmed.insert(moved ? *moved : path);
  }
  writes.confirmed = std::move(confirmed);
  for (auto& [path, identity] : writes.placings) {
    if (auto moved = moved_along(path, from, to)) path = std::move(*moved);
  }
  std::set<std::string> removed;
  for (const std::string& path : writes.removed) {
    auto moved = moved_along(path, from, to);
    removed.insert(moved ? *moved : path);
  }
  writes.removed = std::move(removed);
}

// The notes of `notes` at or below `path` dropped: what a removal of the
// tree took away is no longer the operation's placing.
void forget_below(std::map<std::string, fs::FileIdentity>& notes, std::string_view path) {
  for (auto it = notes.begin(); it != notes.end();) {
    it = moved_along(it->first, path, path) ? notes.erase(it) : std::next(it);
  }
}

struct Finish {
  std::shared_ptr<repository::RepositoryContext> context;
  fs::ProviderHandle provider;
  std::filesystem::path root;
  RevisionStateHandle staged;
  std::uint64_t taken = 0;
  std::uint64_t merged = 0;
  std::vector<std::string> conflicts;
  MergeWrites writes;
  // The first pass only looks: the paths the merge had still to write that
  // hold something else now, none of it touched.
  bool looking = false;
  std::vector<std::string> obstacles;
  // The folders the other side re-cased where this side kept the common
  // spelling: this side's path of each, and the other side's name for it.
  std::map<std::string, std::string> respelled_folders;
  // The side-file names the commit takes: the first of the rule where
  // nothing stands, or where a side file the stopped merge placed still does.
  std::shared_ptr<fs::SideFileNames> side_names = std::make_shared<fs::SideFileNames>();
  // The stopped merge: the two parents its records name.
  fs::SideFileMerge merge{};
  // What the merge wrote and the user removed since the stop: left removed,
  // and told.
  std::vector<std::string> removed_since{};
  // A folder the merge made and the user removed since, where the merge
  // still writes inside (the folder, the path): the commit is refused.
  std::vector<std::pair<std::string, std::string>> removed_above{};
  // The same for a folder of this side's (one that stood before the merge)
  // that the user removed since: writing inside would make it again, with
  // the rest of what it held committed as removed.
  std::vector<std::pair<std::string, std::string>> removed_own_above{};
  // A folder (this side's, or one the merge made) the user renamed in letter
  // case only since the stop, where the merge still writes inside (the
  // merge's path of it, the path it stands at): made again for the write, the
  // folder would stand under two spellings, so the commit is refused, once
  // for each such folder.
  std::vector<std::pair<std::string, std::string>> respelled_above{};
  // What stands at the temporary name of a path the commit writes and is no
  // temporary of the merge's (another write's, or a copy of one): the write
  // would be refused there, so the commit is, before anything is written.
  std::vector<std::string> foreign_temporaries{};
  // The entries spelled otherwise beside each folder of this side's that
  // stands (by its path on disk), listed once however many paths lie below.
  std::map<std::string, std::vector<std::string>> spelled_beside{};
  // The same for each folder of this side's found missing: the spellings
  // standing in its place, listed once however many paths lie below.
  std::map<std::string, std::vector<std::string>> spelled_instead{};
  // The paths the stopped merge's record names (a temporary, a move's old
  // path, a folder's, a placing) that are no path of plain names below the
  // root, or have a link on their way: nothing is looked at or removed by
  // them, and each is told once, with why. Filled by the looks, which take
  // the finish as it stands.
  mutable std::set<std::string> unwalked_seen{};
  mutable std::vector<std::string> unwalked{};
  mutable std::size_t unwalked_untold = 0;
};

// How many paths refused of the record are told by name; the rest by their count.
constexpr std::size_t MAX_UNWALKED_TOLD = 16;

// Told once each path, the first few by name (cut to a bounded length) and the rest by their count.
void tell_unwalked(const Finish& finish, const std::string& text, const std::string& why) {
  if (!finish.unwalked_seen.insert(text).second) return;
  constexpr std::size_t shown = 1024;
  const std::string path = text.size() <= shown ? text : fmt::format("{}... ({} bytes)", text.substr(0, shown), text.size());
  const std::string told = fmt::format("{} ({})", path, why);
  base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET,
                     "A path the stopped merge noted could not be walked to, left: {}", told);
  if (finish.unwalked.size() < MAX_UNWALKED_TOLD) {
    finish.unwalked.push_back(told);
    return;
  }
  ++finish.unwalked_untold;
  const std::string more = fmt::format("and {} more", finish.unwalked_untold);
  if (finish.unwalked_untold == 1) {
    finish.unwalked.push_back(more);
  } else {
    finish.unwalked.back() = more;
  }
}

// Where a path the stopped merge's record names stands in the working tree:
// only a path of plain names (paths::plain_path_refusal, judged before any
// system call) with no link on the folders of its way (fs::linked_way: the
// record may be damaged, or the user put a link there since). None, and the
// path told, otherwise: nothing is looked at or removed by it.
boost::asio::awaitable<std::optional<std::filesystem::path>> recorded_os_path(const Finish& finish,
                                                                              const std::string& text) {
  using Found = std::optional<std::filesystem::path>;
  if (const std::optional<std::string_view> refusal = paths::plain_path_refusal(text)) {
    tell_unwalked(finish, text, std::string(*refusal));
    co_return Found();
  }
  auto walking = [root = finish.root, text]() { return fs::link_on_way_blocking(root, text, false); };
  auto walk = io::run_blocking<io::IoResult<std::optional<fs::LinkOnWay>>>(std::move(walking));
  auto walked = co_await std::move(walk);
  if (!walked) {
    tell_unwalked(finish, text, walked.error().to_string());
    co_return Found();
  }
  if (*walked) {
    tell_unwalked(finish, text, fmt::format("a link on its way: {} to {}", (*walked)->path, (*walked)->target));
    co_return Found();
  }
  auto os = finish.provider->os_path(paths::path_from_str(text));
  if (!os) co_return Found();
  co_return Found(std::move(*os));
}

// The side file of `path` with `suffix` the commit writes (side_files.h).
boost::asio::awaitable<CommitResult<paths::RepoPath>> side_path(Finish& finish, const paths::RepoPath& path,
                                                                std::string_view suffix) {
  auto choosing = finish.side_names->choose(*finish.provider, path, suffix);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return failed(std::move(chosen), fmt::format("Failed to name a side file of {}", path.text()));
  co_return std::move(*chosen);
}

// The record of the stopped merge's writes, read when it is that merge's
// (its header names the two parents); none read: the merge wrote nothing.
boost::asio::awaitable<MergeWrites> load_merge_writes(const repository::RepositoryContext& context,
                                                      const state::StateHeader& header) {
  MergeWrites out;
  auto dot = context.dot_kestrine_path();
  if (!dot) co_return out;
  auto loading = fs::load_write_record(*dot / std::string(fs::MERGE_WRITE_RECORD_NAME));
  auto loaded = co_await std::move(loading);
  const fs::WriteRecordHeader expected{fs::MERGE_WRITES, header.parent, header.other_parent};
  if (!loaded || !*loaded || (*loaded)->header != expected) {
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET,
                       "No record of the stopped merge's writes: every path it had to write is unwritten");
    co_return out;
  }
  for (const fs::RecordedWrite& write : (*loaded)->writes) {
    if (write.step == fs::WriteStep::Placed) {
      out.placed[write.path] = write.identity;
      if (write.confirmed) {
        out.confirmed.insert(write.path);
      } else {
        out.confirmed.erase(write.path);
      }
      out.placings.emplace_back(write.path, write.identity);
      out.removed.erase(write.path);
      out.made_folders.erase(write.path);
    } else if (write.step == fs::WriteStep::Removed || write.step == fs::WriteStep::RemovedTree) {
      out.removed.insert(write.path);
      out.placed.erase(write.path);
      out.confirmed.erase(write.path);
      out.made_folders.erase(write.path);
      if (write.step == fs::WriteStep::RemovedTree) {
        forget_below(out.placed, write.path);
        forget_below(out.made_folders, write.path);
        std::erase_if(out.confirmed, [&](const std::string& path) { return moved_along(path, write.path, write.path).has_value(); });
      }
      out.moved_from.emplace_back(write.path, write.identity);
    } else if (write.step == fs::WriteStep::MovedFolder) {
      follow_folder_move(out, write.source, write.path);
      out.folder_moves.push_back({write.source, write.path});
    } else if (fs::names_folder_made(write)) {
      out.made_folders[write.path] = write.identity;
      out.removed.erase(write.path);
      out.placed.erase(write.path);
      out.confirmed.erase(write.path);
    } else if (write.step == fs::WriteStep::Temporary) {
      out.temporaries.emplace_back(write.path, write.identity);
      out.temporary_births.push_back(fs::noted_birth_time(write));
    }
  }
  co_return out;
}

// The stopped merge's record of writes, gone on with (its notes kept) for
// the writes of the commit that finishes it; a new one where none of that
// merge stands (a merge that recorded none).
boost::asio::awaitable<CommitResult<fs::WriteRecordHandle>> begin_finishing_record(
    const repository::RepositoryContext& context, const state::StateHeader& header) {
  auto dot = context.dot_kestrine_path();
  if (!dot) co_return failed(std::move(dot), FINISH_CONTEXT);
  const fs::WriteRecordHeader expected{fs::MERGE_WRITES, header.parent, header.other_parent};
  const bool sync_notes = context.make_read_options().flush_file;
  auto beginning = fs::WriteRecord::begin(*dot / std::string(fs::MERGE_WRITE_RECORD_NAME), expected, sync_notes, true);
  auto begun = co_await std::move(beginning);
  if (!begun) {
    co_return std::unexpected(error_set::LibraryErrorKind(error_set::foreign_into_internal(
        begun.error(), "Failed to go on with the record of the stopped merge's writes", std::source_location::current())));
  }
  co_return std::move(*begun);
}

// Whether a folder (not a link) stands at `path`.
boost::asio::awaitable<bool> folder_at(const Finish& finish, const paths::RepoPath& path) {
  auto looking = finish.provider->node_file_info(path);
  auto info = co_await std::move(looking);
  co_return info && info->kind == fs::FileKind::Directory;
}

// Where `path` stands in the working tree now: each name this side holds
// spelled as this side spells it, but a folder the other side re-cased
// under the other side's name where that is the folder on disk (the merge,
// or the commit finishing it, moved it there). The checks look there, and
// the writes go there, as the merge's own writes went.
boost::asio::awaitable<paths::RepoPath> located(const Finish& finish, RevisionState& mine_state,
                                                const paths::RepoPath& path) {
  const paths::RepoPath mine = co_await spelled_in(mine_state, path);
  if (finish.respelled_folders.empty()) co_return mine;
  std::string own;  // this side's spelling so far
  std::string now;  // the spelling on disk so far
  for (std::string_view component : paths::split_path_components(mine.text())) {
    own += (own.empty() ? "" : "/") + std::string(component);
    std::string name(component);
    const auto respelled = finish.respelled_folders.find(own);
    if (respelled != finish.respelled_folders.end()) {
      const std::string prefix = now.empty() ? std::string() : now + "/";
      const paths::RepoPath here = paths::path_from_str(prefix + name);
      const paths::RepoPath there = paths::path_from_str(prefix + respelled->second);
      const bool unmoved = co_await folder_at(finish, here);
      bool moved = false;
      if (!unmoved) moved = co_await folder_at(finish, there);
      if (moved) name = respelled->second;
    }
    now += (now.empty() ? "" : "/") + name;
  }
  co_return paths::path_from_str(now);
}

// `path` with its last name the other side's (`leaf`), the folders above as they stand.
boost::asio::awaitable<paths::RepoPath> located_as(const Finish& finish, RevisionState& mine_state,
                                                   const paths::RepoPath& path, std::string_view leaf) {
  const std::string_view parent = paths::parent_text_or_empty(path.text());
  if (parent.empty()) co_return paths::path_from_str(std::string(leaf));
  const paths::RepoPath parent_path = paths::path_from_str(std::string(parent));
  const paths::RepoPath folder = co_await located(finish, mine_state, parent_path);
  co_return paths::path_from_str(std::string(folder.text()) + "/" + std::string(leaf));
}

// Whether what stands at `path` is the stopped merge's own doing: the very
// file it placed there (device, inode, size, time as noted before the
// write), or nothing where it removed the path or a folder above it.
boost::asio::awaitable<bool> written_by_merge(const Finish& finish, const paths::RepoPath& path) {
  auto os = finish.provider->os_path(path);
  if (!os) co_return false;
  auto looking = io::symlink_metadata(*os);
  auto standing = co_await std::move(looking);
  if (!standing) {
    for (std::string_view at = path.text(); !at.empty(); at = paths::parent_text_or_empty(at)) {
      if (finish.writes.removed.count(std::string(at)) != 0) co_return true;
    }
    co_return false;
  }
  const auto placed = finish.writes.placed.find(std::string(path.text()));
  co_return placed != finish.writes.placed.end() && standing->is_file() &&
      fs::identity_of(*standing) == placed->second;
}

// Whether anything stands at `os` (a look that fails other than for a
// missing path counts: it proves nothing gone).
boost::asio::awaitable<bool> anything_at(const std::filesystem::path& os) {
  auto looking = io::symlink_metadata(os);
  auto standing = co_await std::move(looking);
  co_return standing || !io::is_absent(standing.error());
}

// Whether the file the merge noted placing at `os` (of `identity`) may still
// be where it stood before the placing: under the temporary name its write
// went through, or that write's placing name (a stop before the rename into
// place), or at the path a move of it was noted from (a stop before the
// move). The note goes before the step, so a note alone proves no placing.
// Anything standing at one of these names counts, not only the very file
// noted: a copy of the working copy holds the merge's temporary as another
// file, under the temporary name or the placing name (which carries the
// inode noted, not the copy's), and a placing not known to have run is
// never taken for the user's removal.
boost::asio::awaitable<bool> placing_not_run(const Finish& finish, const std::filesystem::path& os,
                                             const fs::FileIdentity& identity) {
  const std::filesystem::path temporary = storage::temporary_path_for(os);
  std::vector<std::filesystem::path> written{temporary};
  for (const auto& [text, noted] : finish.writes.temporaries) {
    if (noted.device != identity.device || noted.inode != identity.inode) continue;
    auto reaching = recorded_os_path(finish, text);
    auto at = co_await std::move(reaching);
    if (at) written.push_back(std::move(*at));
  }
  std::vector<std::filesystem::path> where = written;
  const io::psync::FileIdentityPair made{identity.device, identity.inode};
  for (const std::filesystem::path& at : written) where.push_back(io::psync::placing_path_of(at, made));
  for (const std::filesystem::path& at : where) {
    const bool there = co_await anything_at(at);
    if (there) co_return true;
  }
  // A move's old path holding anything (the file, or its copy): the move is
  // not known to have run.
  for (const auto& [text, noted] : finish.writes.moved_from) {
    if (!(noted == identity)) continue;
    auto reaching = recorded_os_path(finish, text);
    auto at = co_await std::move(reaching);
    if (!at) continue;
    auto looking_back = io::symlink_metadata(*at);
    auto there = co_await std::move(looking_back);
    if (there || !io::is_absent(there.error())) co_return true;
  }
  co_return false;
}

// The names of the entries in the folder at `os` spelled as `name` in other
// letter case (a temporary left out), folders only where `folders` is set,
// every one that stands, however many stand side by side. Each entry so
// spelled is looked at as the folder is read, none held beyond those
// answered, so a folder of any size is read through once. A folder that
// cannot be read, or an entry so spelled that cannot be looked at, fails
// naming the folder: what it holds is not known to be nothing.
boost::asio::awaitable<CommitResult<std::vector<std::string>>> spelled_otherwise(const std::filesystem::path& os,
                                                                                std::string_view name, bool folders) {
  const std::uint64_t folded = fsutil::folded_name_hash(name);
  const std::string given(name);
  auto unseen = std::make_shared<std::optional<io::IoError>>();
  std::function<bool(std::string_view)> left_out = [folded, given, folders, os, unseen](std::string_view entry) {
    if (entry == given || entry.ends_with(storage::TEMPORARY_FILE_SUFFIX) || fsutil::folded_name_hash(entry) != folded) {
      return true;
    }
    struct stat st {};
    if (::lstat((os / std::string(entry)).c_str(), &st) != 0) {
      const int error = errno;
      if (error != ENOENT && !*unseen) *unseen = io::IoError::from_errno(error);
      return true;  // gone since the read: nothing of it stands
    }
    return folders && !S_ISDIR(st.st_mode);
  };
  auto listing = io::read_dir_names_up_to(os, io::kDirNamesLimit, std::move(left_out));
  auto listed = co_await std::move(listing);
  if (!listed || *unseen) {
    const io::IoError why = listed ? **unseen : listed.error();
    co_return std::unexpected(error_set::LibraryErrorKind(error_set::foreign_into_internal(
        why, fmt::format("Failed to search {} for the spellings of {}", os.string(), given),
        std::source_location::current())));
  }
  co_return std::move(*listed);
}

// The entries standing at `path` with some name along it spelled in other
// letter case (each folder above as the first folder so spelled, the last
// name every way it stands), as paths of the working tree; none where every
// name stands as spelled (an entry beside it spelled otherwise is another
// entry, the user's) or none stands otherwise.
boost::asio::awaitable<CommitResult<std::vector<std::filesystem::path>>> standing_respelled(
    const Finish& finish, const paths::RepoPath& path) {
  std::vector<std::filesystem::path> out;
  std::filesystem::path at = finish.root;
  bool respelled = false;
  const std::vector<std::string_view> names = paths::split_path_components(path.text());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const std::string name(names[i]);
    auto looking = io::symlink_metadata(at / name);
    auto standing = co_await std::move(looking);
    if (!last && standing && standing->is_dir()) {
      at /= name;
      continue;
    }
    auto finding = spelled_otherwise(at, name, !last);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found.error()));
    const std::vector<std::string>& others = *found;
    if (!last) {
      if (others.empty()) co_return out;
      at /= others.front();
      respelled = true;
      continue;
    }
    if (!respelled && standing) co_return out;  // it stands as spelled: another spelling beside it is another entry
    if (standing) out.push_back(at / name);
    for (const std::string& other : others) out.push_back(at / other);
  }
  co_return out;
}

// Whether the stopped merge wrote `path` (the file it placed there, or the
// folder it made) and nothing stands there now: removed since the stop,
// by the user, whose removal it is. A placing or a folder's move noted but
// not known to have run (its file or folder may still be where it stood)
// wrote nothing there; nor did a placing whose confirmation is not read
// (MergeWrites::confirmed): the path is then one still to write.
boost::asio::awaitable<bool> removed_since_written(const Finish& finish, const paths::RepoPath& path) {
  const std::string text(path.text());
  const auto placed = finish.writes.placed.find(text);
  const bool made = finish.writes.made_folders.count(text) != 0;
  if (placed == finish.writes.placed.end() && !made) co_return false;
  auto os = finish.provider->os_path(path);
  if (!os) co_return false;
  auto looking = io::symlink_metadata(*os);
  auto standing = co_await std::move(looking);
  if (standing || standing.error().kind() != io::IoErrorKind::NotFound) co_return false;
  for (const MergeWrites::FolderMove& move : finish.writes.folder_moves) {
    if (!moved_along(text, move.to, move.from)) continue;
    auto reaching = recorded_os_path(finish, move.from);
    auto from = co_await std::move(reaching);
    if (!from) continue;
    // A folder still at the old path (that one, or its copy): the move is
    // not known to have run.
    auto looking_back = io::symlink_metadata(*from);
    auto there = co_await std::move(looking_back);
    if (there && there->is_dir()) co_return false;
  }
  if (placed == finish.writes.placed.end()) co_return true;
  if (finish.writes.confirmed.count(text) == 0) co_return false;
  const bool unplaced = co_await placing_not_run(finish, *os, placed->second);
  co_return !unplaced;
}

// Whether the stopped merge noted placing a file at `path` without its
// confirmation, and nothing stands there now: the placing may never have
// run, or it ran and the user removed the file since; nothing tells which.
boost::asio::awaitable<bool> unconfirmed_placing_gone(const Finish& finish, const paths::RepoPath& path) {
  const std::string text(path.text());
  if (finish.writes.placed.count(text) == 0 || finish.writes.confirmed.count(text) != 0) co_return false;
  auto os = finish.provider->os_path(path);
  if (!os) co_return false;
  auto looking = io::symlink_metadata(*os);
  auto standing = co_await std::move(looking);
  co_return !standing && standing.error().kind() == io::IoErrorKind::NotFound;
}

// The folders above `path`, outermost first (views into its text).
std::vector<std::string_view> folders_above_outermost_first(const paths::RepoPath& path) {
  std::vector<std::string_view> above;
  for (std::string_view at = paths::parent_text_or_empty(path.text()); !at.empty();
       at = paths::parent_text_or_empty(at)) {
    above.push_back(at);
  }
  return {above.rbegin(), above.rend()};
}

// Whether what the stopped merge wrote at `path` stands under another
// spelling of a name along it (the user renamed the file, or a folder above
// it, in letter case only): the very file it placed, or the very folder it
// made.
boost::asio::awaitable<CommitResult<bool>> written_respelled(const Finish& finish, const paths::RepoPath& path) {
  const std::string text(path.text());
  const auto placed = finish.writes.placed.find(text);
  const auto made = finish.writes.made_folders.find(text);
  if (placed == finish.writes.placed.end() && made == finish.writes.made_folders.end()) co_return false;
  auto finding = standing_respelled(finish, path);
  auto found_standing = co_await std::move(finding);
  if (!found_standing) co_return std::unexpected(std::move(found_standing.error()));
  for (const std::filesystem::path& os : *found_standing) {
    if (placed != finish.writes.placed.end()) {
      auto looking = io::symlink_metadata(os);
      auto found = co_await std::move(looking);
      if (found && found->is_file() && fs::identity_of(*found) == placed->second) co_return true;
      continue;
    }
    auto identifying = io::run_blocking<std::optional<fs::FileIdentity>>([os] { return fs::folder_identity_blocking(os); });
    const std::optional<fs::FileIdentity> now = co_await std::move(identifying);
    if (now && fs::same_folder(made->second, *now)) co_return true;
  }
  co_return false;
}

// What stands in place of a folder above a path the merge still writes:
// nothing (the user removed it since the stop), something other than a
// folder (a link, a file the user put in its place: a write below would be
// refused there), or the folder under another spelling (the user renamed it
// in letter case only: made again as the merge spells it, the one folder
// would stand under two names).
struct FolderAbove {
  enum class Kind : std::uint8_t { Removed, InTheWay, Respelled };
  Kind kind = Kind::Removed;
  std::string folder;   // the merge's path of it
  std::string on_disk;  // where it stands (Respelled), or where the entry in the way does
  // Respelled: every spelling it stands under, sorted (`on_disk` the first).
  std::vector<std::string> spellings{};
};

// The outermost folder above `path` that the stopped merge made and the
// user removed since, or renamed in letter case only; none where there is
// none.
boost::asio::awaitable<CommitResult<std::optional<FolderAbove>>> removed_folder_above(const Finish& finish,
                                                                                      const paths::RepoPath& path) {
  const std::vector<std::string_view> above = folders_above_outermost_first(path);
  for (auto it = above.begin(); it != above.end(); ++it) {
    const auto made = finish.writes.made_folders.find(std::string(*it));
    if (made == finish.writes.made_folders.end()) continue;
    const paths::RepoPath folder = paths::path_from_str(*it);
    const bool removed = co_await removed_since_written(finish, folder);
    if (!removed) continue;
    auto finding = standing_respelled(finish, folder);
    auto found_standing = co_await std::move(finding);
    if (!found_standing) co_return std::unexpected(std::move(found_standing.error()));
    for (const std::filesystem::path& os : *found_standing) {
      // Only the very folder it made, renamed: another one spelled so (the
      // user's, made after removing the merge's) leaves it removed.
      auto identifying = io::run_blocking<std::optional<fs::FileIdentity>>([os] { return fs::folder_identity_blocking(os); });
      const std::optional<fs::FileIdentity> now = co_await std::move(identifying);
      if (!now || !fs::same_folder(made->second, *now)) continue;
      const std::string on_disk = std::filesystem::relative(os, finish.root).generic_string();
      co_return FolderAbove{FolderAbove::Kind::Respelled, std::string(*it), on_disk};
    }
    co_return FolderAbove{FolderAbove::Kind::Removed, std::string(*it), std::string(*it)};
  }
  co_return std::optional<FolderAbove>();
}

// Whether a folder above `path` stands under another spelling of its name
// (renamed in letter case only).
boost::asio::awaitable<CommitResult<bool>> folder_above_respelled(const Finish& finish, const paths::RepoPath& path) {
  const std::string_view parent = paths::parent_text_or_empty(path.text());
  if (parent.empty()) co_return false;
  const paths::RepoPath folder = paths::path_from_str(parent);  // held while the look below runs
  auto finding = standing_respelled(finish, folder);
  auto found_standing = co_await std::move(finding);
  if (!found_standing) co_return std::unexpected(std::move(found_standing.error()));
  for (const std::filesystem::path& os : *found_standing) {
    auto looking = io::symlink_metadata(os);
    auto found = co_await std::move(looking);
    if (found && found->is_dir()) co_return true;
  }
  co_return false;
}

// Whether the stopped merge wrote `path` and the user removed it since: in
// the pass that writes, noted to be told. Left as the user left it. What it
// wrote standing under another spelling (renamed in letter case only) is
// left as it stands too, and is no removal to tell. Missing below a folder
// so renamed, it is no removal either (its placing may still be to come,
// its file in that folder under its temporary name): it is looked at as a
// path still to write, which the folder's spelling refuses. A placing with
// no confirmation read whose very file (the identity noted) stands under
// another spelling did run: only its rename gives that file the path's name,
// the temporary's name differing from it in more than letter case. It is
// left as it stands too, where it would otherwise be taken for a write still
// due and refused at the folder's spelling.
boost::asio::awaitable<CommitResult<bool>> left_removed(Finish& finish, const paths::RepoPath& path) {
  const bool removed = co_await removed_since_written(finish, path);
  if (!removed) {
    const bool unproven = co_await unconfirmed_placing_gone(finish, path);
    if (!unproven) co_return false;
    auto respelling = written_respelled(finish, path);
    auto respelled = co_await std::move(respelling);
    if (!respelled) co_return std::unexpected(std::move(respelled.error()));
    co_return *respelled;
  }
  auto respelling = written_respelled(finish, path);
  auto respelled = co_await std::move(respelling);
  if (!respelled) co_return std::unexpected(std::move(respelled.error()));
  if (*respelled) co_return true;
  auto respelling_above = folder_above_respelled(finish, path);
  auto below_respelled = co_await std::move(respelling_above);
  if (!below_respelled) co_return std::unexpected(std::move(below_respelled.error()));
  if (*below_respelled) co_return false;
  if (!finish.looking) finish.removed_since.emplace_back(path.text());
  co_return true;
}

// Whether this side holds a folder at `text` (each name matched whatever
// its letter case, as the working tree may spell it).
boost::asio::awaitable<bool> holds_folder(RevisionState& mine_state, std::string_view text) {
  std::uint32_t at = 0;
  for (std::string_view component : paths::split_path_components(text)) {
    auto child = co_await state::find_child_by_hash(mine_state, at, fsutil::folded_name_hash(component));
    if (!child || !node::is_real_node(*child)) co_return false;
    at = *child;
  }
  if (at == 0) co_return false;
  auto record = co_await state::get_node(mine_state, at);
  co_return record && (record->flags & node::flags::Discarded) == 0 &&
      (record->flags & (node::flags::File | node::flags::Link)) == 0;
}

// The folders of this side's above `path` (this side's spelling) that do not
// stand as the merge left them: each one renamed in letter case only, from
// the outermost down (the walk goes on below it under the spelling on disk),
// and then the outermost one that is removed or has something else in its
// place, or that stands with entries spelled otherwise beside it (each told
// as in the way). None where every folder above stands alone, or where the
// first missing one is none of this side's (one the other side adds, the
// merge still to make).
boost::asio::awaitable<CommitResult<std::vector<FolderAbove>>> own_folders_above(Finish& finish,
                                                                                 RevisionState& mine_state,
                                                                                 const paths::RepoPath& path) {
  std::vector<FolderAbove> out;
  std::string disk;  // the folders walked, as they stand on disk
  for (std::string_view at : folders_above_outermost_first(path)) {
    const std::string_view leaf = paths::path_file_name(at);  // a view into `path`, alive throughout
    const std::string here = disk.empty() ? std::string(leaf) : disk + "/" + std::string(leaf);
    auto os = finish.provider->os_path(paths::path_from_str(here));
    if (!os) break;
    auto looking = io::symlink_metadata(*os);
    auto standing = co_await std::move(looking);
    if (standing) {
      if (standing->is_dir()) {
        // Another spelling of it beside it (a folder the user made, or this
        // side's renamed while a new one took its name): written inside, the
        // folder would stand under two spellings, and which holds this side's
        // files the commit cannot tell. In the way, as the merge itself takes
        // such an entry.
        auto holding_here = holds_folder(mine_state, at);
        const bool own = co_await std::move(holding_here);
        if (own) {
          auto listed = finish.spelled_beside.find(here);
          if (listed == finish.spelled_beside.end()) {
            const std::filesystem::path parent = disk.empty() ? finish.root : finish.root / disk;
            auto finding_beside = spelled_otherwise(parent, leaf, true);
            auto found = co_await std::move(finding_beside);
            if (!found) co_return std::unexpected(std::move(found.error()));
            std::sort(found->begin(), found->end());
            listed = finish.spelled_beside.emplace(here, std::move(*found)).first;
          }
          const std::vector<std::string>& beside = listed->second;
          if (!beside.empty()) {
            for (const std::string& other : beside) {
              const std::string there = disk.empty() ? other : disk + "/" + other;
              out.push_back({FolderAbove::Kind::InTheWay, std::string(at), there});
            }
            break;
          }
        }
        disk = here;
        continue;
      }
      out.push_back({FolderAbove::Kind::InTheWay, std::string(at), here});
      break;
    }
    if (standing.error().kind() != io::IoErrorKind::NotFound) {
      disk = here;  // a look that fails proves nothing gone: the folders below it are looked at
      continue;
    }
    auto holding = holds_folder(mine_state, at);
    const bool own = co_await std::move(holding);
    if (!own) break;
    auto listed = finish.spelled_instead.find(here);
    if (listed == finish.spelled_instead.end()) {
      const std::filesystem::path parent = disk.empty() ? finish.root : finish.root / disk;
      auto finding = spelled_otherwise(parent, leaf, true);
      auto found_spelled = co_await std::move(finding);
      if (!found_spelled) co_return std::unexpected(std::move(found_spelled.error()));
      listed = finish.spelled_instead.emplace(here, std::move(*found_spelled)).first;
    }
    std::vector<std::string> spelled = listed->second;
    if (spelled.empty()) {
      out.push_back({FolderAbove::Kind::Removed, std::string(at), here});
      break;
    }
    // Every spelling that stands is told, in an order that does not hang on the listing's.
    std::sort(spelled.begin(), spelled.end());
    std::vector<std::string> spellings;
    for (const std::string& other : spelled) spellings.push_back(disk.empty() ? other : disk + "/" + other);
    disk = spellings.front();
    out.push_back({FolderAbove::Kind::Respelled, std::string(at), disk, std::move(spellings)});
    // Under two spellings or more, which one holds this side's files is the user's to say: nothing below is looked at.
    if (out.back().spellings.size() > 1) break;
  }
  co_return out;
}

// A folder renamed in letter case only above a path the merge still writes:
// noted once for the folder, whatever the merge still writes below it.
void note_respelled(Finish& finish, const FolderAbove& above) {
  const auto told = std::find_if(finish.respelled_above.begin(), finish.respelled_above.end(),
                                 [&](const auto& entry) { return entry.first == above.folder; });
  if (told != finish.respelled_above.end()) return;
  std::string on_disk = above.on_disk;
  for (std::size_t i = 1; i < above.spellings.size(); ++i) on_disk += ", " + above.spellings[i];
  finish.respelled_above.emplace_back(above.folder, std::move(on_disk));
}

// What stands spelled in other letter case in place of the outermost folder
// above `path` that does not stand, where that folder is none of this
// side's (one the merge still makes, or one whose making it noted without
// what it made): made as the merge spells it, it would stand beside that
// entry under a second spelling, and the commit could then read neither.
// Its path in the working tree; none where nothing stands so.
boost::asio::awaitable<CommitResult<std::optional<std::string>>> spelled_otherwise_in_the_way(
    const Finish& finish, RevisionState& mine_state, const paths::RepoPath& path) {
  std::string walked;
  for (std::string_view at : folders_above_outermost_first(path)) {
    const std::string_view leaf = paths::path_file_name(at);  // a view into `path`, alive throughout
    const std::filesystem::path parent = walked.empty() ? finish.root : finish.root / walked;
    auto looking = io::symlink_metadata(parent / std::string(leaf));
    auto standing = co_await std::move(looking);
    if (standing) {
      if (!standing->is_dir()) co_return std::optional<std::string>();  // told as in the way where it is written
      walked = std::string(at);
      continue;
    }
    if (standing.error().kind() != io::IoErrorKind::NotFound) co_return std::optional<std::string>();
    auto holding = holds_folder(mine_state, at);
    const bool own = co_await std::move(holding);
    if (own) co_return std::optional<std::string>();  // this side's folder under another spelling: its own looks decide
    auto finding = spelled_otherwise(parent, leaf, false);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(walked.empty() ? found->front() : walked + "/" + found->front());
  }
  co_return std::optional<std::string>();
}

// In the pass that looks, a path the merge still writes below a folder it
// made, or one of this side's, that the user removed since or renamed in
// letter case only: noted, to refuse the commit.
boost::asio::awaitable<CommitResult<void>> look_above(Finish& finish, RevisionState& mine_state,
                                                       const paths::RepoPath& path) {
  if (!finish.looking) co_return CommitResult<void>{};
  // This side's folder first: one the merge made inside it went with it,
  // and it is this side's the user has to make again.
  auto finding_own = own_folders_above(finish, mine_state, path);
  auto own = co_await std::move(finding_own);
  if (!own) co_return std::unexpected(std::move(own.error()));
  bool respelled = false;
  for (const FolderAbove& above : *own) {
    if (above.kind == FolderAbove::Kind::Respelled) {
      respelled = true;
      note_respelled(finish, above);
    } else if (above.kind == FolderAbove::Kind::InTheWay) {
      // Named once, as a path changed since the stop is.
      if (std::find(finish.obstacles.begin(), finish.obstacles.end(), above.on_disk) == finish.obstacles.end()) {
        finish.obstacles.push_back(above.on_disk);
      }
      co_return CommitResult<void>{};
    } else {
      finish.removed_own_above.emplace_back(above.folder, path.text());
      co_return CommitResult<void>{};
    }
  }
  // The folders the merge made below a re-cased one are looked at once it is renamed back.
  if (respelled) co_return CommitResult<void>{};
  auto finding = removed_folder_above(finish, path);
  auto found_folder = co_await std::move(finding);
  if (!found_folder) co_return std::unexpected(std::move(found_folder.error()));
  const std::optional<FolderAbove>& folder = *found_folder;
  if (!folder) {
    auto finding_other = spelled_otherwise_in_the_way(finish, mine_state, path);
    auto found_other = co_await std::move(finding_other);
    if (!found_other) co_return std::unexpected(std::move(found_other.error()));
    const std::optional<std::string>& other = *found_other;
    if (other && std::find(finish.obstacles.begin(), finish.obstacles.end(), *other) == finish.obstacles.end()) {
      finish.obstacles.push_back(*other);
    }
    co_return CommitResult<void>{};
  }
  if (folder->kind == FolderAbove::Kind::Respelled) {
    note_respelled(finish, *folder);
  } else {
    finish.removed_above.emplace_back(folder->folder, path.text());
  }
  co_return CommitResult<void>{};
}

// Whether a temporary noted in the stopped merge's record has this device
// and inode and, where its note holds one, this birth time.
bool noted_temporary(const Finish& finish, std::uint64_t device, std::uint64_t inode,
                     std::optional<std::uint64_t> born) {
  for (std::size_t i = 0; i < finish.writes.temporaries.size(); ++i) {
    const fs::FileIdentity& noted = finish.writes.temporaries[i].second;
    if (io::psync::same_made(noted.device, noted.inode, finish.writes.temporary_births[i], device, inode, born)) {
      return true;
    }
  }
  return false;
}

// In the pass that looks, what stands at the temporary name a write of
// `path` goes through, when it is not a temporary of the merge's (the very
// file its record noted): noted by its whole name, to refuse the commit.
boost::asio::awaitable<void> look_at_temporary(Finish& finish, const paths::RepoPath& path) {
  if (!finish.looking) co_return;
  auto os = finish.provider->os_path(path);
  if (!os) co_return;
  const std::filesystem::path temporary = storage::temporary_path_for(*os);
  auto looking = io::symlink_metadata(temporary);
  auto standing = co_await std::move(looking);
  if (!standing && io::is_absent(standing.error())) co_return;
  if (standing && standing->is_file()) {
    const fs::FileIdentity identity = fs::identity_of(*standing);
    // The stat data tells no birth time: asked of the entry at the name, through its folder (a
    // path past the system's length limit is reached a part at a time).
    auto asking = [temporary]() -> std::optional<std::uint64_t> {
      auto at = io::PathAt::of(temporary);
      if (!at) return std::nullopt;
      return io::psync::birth_time_at(at->folder(), at->name());
    };
    auto asked = io::run_blocking<std::optional<std::uint64_t>>(std::move(asking));
    const std::optional<std::uint64_t> born = co_await std::move(asked);
    if (noted_temporary(finish, identity.device, identity.inode, born)) co_return;
  }
  finish.foreign_temporaries.push_back(temporary.string());
}

// What a placing of the stopped merge's that stopped between its two
// renames left at its placing name (beside its temporary, named from the
// file's inode), which no longer has anywhere to go once the commit wrote
// the paths: the file the record noted placing is removed (any placing
// noted, an earlier one of a path written again after too), known by the
// whole identity noted (a device and an inode alone may be a new file's,
// the inode given again). Anything else at such a name (the user's, or a
// copy's file of another identity) stays, and is named.
boost::asio::awaitable<CommitResult<void>> settle_placing_names(Finish& finish) {
  struct Leftover {
    std::filesystem::path placing;
    // Each file noted that may stand there (the inode given again to a later write's).
    std::vector<fs::FileIdentity> identities;
    std::string of;  // the path it was written for
  };
  std::vector<Leftover> leftovers;
  std::map<std::filesystem::path, std::size_t> seen;
  // Under the temporary name of its path, or the one its write was noted
  // making (a name drawn beside it).
  struct Noted {
    const std::string* at;
    const fs::FileIdentity* identity;
    const std::string* of;
    bool beside_path;
  };
  std::vector<Noted> noted_names;
  for (const auto& [text, identity] : finish.writes.placings) {
    noted_names.push_back({&text, &identity, &text, true});
    for (const auto& [noted_at, noted] : finish.writes.temporaries) {
      if (noted.device == identity.device && noted.inode == identity.inode) {
        noted_names.push_back({&noted_at, &identity, &text, false});
      }
    }
  }
  for (const Noted& noted : noted_names) {
    // Reached as the record's paths are, or not at all: nothing is removed by a path refused.
    auto reaching = recorded_os_path(finish, *noted.at);
    auto at = co_await std::move(reaching);
    if (!at) continue;
    const fs::FileIdentity& identity = *noted.identity;
    const std::filesystem::path temporary = noted.beside_path ? storage::temporary_path_for(*at) : *at;
    std::filesystem::path placing = io::psync::placing_path_of(temporary, {identity.device, identity.inode});
    // A name too long for the placing form: that rename went in one step.
    if (placing.filename().native().size() > NAME_MAX) continue;
    const auto [at_seen, fresh] = seen.emplace(placing, leftovers.size());
    if (fresh) {
      leftovers.push_back({std::move(placing), {identity}, *noted.of});
    } else {
      leftovers[at_seen->second].identities.push_back(identity);
    }
  }
  for (const Leftover& leftover : leftovers) {
    auto looking = io::symlink_metadata(leftover.placing);
    auto standing = co_await std::move(looking);
    if (!standing && io::is_absent(standing.error())) continue;
    auto removing = [placing = leftover.placing, identities = leftover.identities]() {
      return io::psync::remove_file_if(placing, [&identities](const struct stat& st) {
        if (!S_ISREG(st.st_mode)) return false;
        const fs::FileIdentity now = fs::identity_of(io::file_info_from_stat(st, true));
        return std::find(identities.begin(), identities.end(), now) != identities.end();
      });
    };
    auto removal = io::run_blocking<io::IoResult<bool>>(std::move(removing));
    auto removed = co_await std::move(removal);
    if (!removed) {
      co_return std::unexpected(error_set::LibraryErrorKind(error_set::foreign_into_internal(
          removed.error(), fmt::format("Failed to remove {}", leftover.placing.string()),
          std::source_location::current())));
    }
    if (*removed) continue;
    auto looking_again = io::symlink_metadata(leftover.placing);
    auto still = co_await std::move(looking_again);
    if (still || !io::is_absent(still.error())) {
      base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET,
                         "A file not the operation's stands at the placing name of {}, kept: {}", leftover.of,
                         leftover.placing.filename().string());
    }
  }
  co_return CommitResult<void>{};
}

// Whether the working tree at `path` still holds `mine` (none: nothing there).
boost::asio::awaitable<bool> still_holds(const Finish& finish, const paths::RepoPath& path,
                                         const std::optional<node::Node>& mine) {
  auto info = co_await finish.provider->node_file_info(path);
  if (!info) co_return false;
  if (!mine) co_return info->kind == fs::FileKind::None;
  if (info->kind != fs::FileKind::File || info->size != mine->size) co_return false;
  if (mine->size == 0) co_return true;
  storage::FileHashes hashes;
  auto comparing = file_times::compare_with_stored_content(finish.root, finish.context->revision_store(), path, hashes,
                                                           mine->address, mine->size);
  auto compared = co_await std::move(comparing);
  co_return compared && *compared == file_times::ContentComparison::Same;
}

boost::asio::awaitable<CommitResult<void>> stage_merged(Finish& finish, node::Node record, std::uint16_t flags,
                                                        const paths::RepoPath& path) {
  // The folders above it first, from the top down, as the merge stages what it adds.
  std::vector<std::string_view> parents;
  for (std::string_view parent = paths::parent_text_or_empty(path.text()); !parent.empty();
       parent = paths::parent_text_or_empty(parent)) {
    parents.push_back(parent);
  }
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    auto parent_path = paths::path_from_str(*it);
    auto found = co_await state::lookup_node(*finish.staged, 0, parent_path);
    if (found && node::is_real_node(*found)) continue;
    node::Node folder;
    folder.flags = node::flags::StagedMerge;
    auto staging = stage::stage_path_from_node(folder, parent_path, finish.context, finish.staged,
                                               std::make_shared<stage::StageCounters>(), nullptr, 0);
    auto staged_folder = co_await std::move(staging);
    if (!staged_folder) co_return failed(std::move(staged_folder), fmt::format("Failed to stage the folder {}", *it));
  }
  record.flags = static_cast<std::uint16_t>((record.flags & node::flags::File) | flags);
  auto op = stage::stage_path_from_node(record, path, finish.context, finish.staged,
                                        std::make_shared<stage::StageCounters>(), nullptr, 0);
  auto staged = co_await std::move(op);
  if (!staged) co_return failed(std::move(staged), fmt::format("Failed to stage the merged file {}", path.text()));
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<void>> write_version(Finish& finish, const paths::RepoPath& path,
                                                         const node::Node& record) {
  fs::SyncProgressCounters counters;
  auto written = co_await fs::sync_node_file(*finish.context, *finish.provider, path, record, counters);
  if (!written) co_return failed(std::move(written), fmt::format("Failed to write {}", path.text()));
  co_return CommitResult<void>{};
}

// The side files one file's merge wrote, each with the identity it had once
// written: the only ones it removes again.
using WrittenSides = std::vector<std::pair<paths::RepoPath, fs::FileIdentity>>;

// The side file `side` of the file at `beside`, as the merge writes one
// (side_files.h): made and noted before it has its name, written by `write`,
// then noted as written (and added to `sides`, where given).
template <typename Write>
boost::asio::awaitable<CommitResult<void>> write_side_file(Finish& finish, const paths::RepoPath& side,
                                                           const paths::RepoPath& beside,
                                                           const fs::SideFileContent& coming, Write write,
                                                           WrittenSides* sides = nullptr) {
  auto making = finish.side_names->make(*finish.provider, side, beside, coming);
  auto made = co_await std::move(making);
  if (!made) co_return failed(std::move(made), fmt::format("Failed to write {}", side.text()));
  auto writing = write();
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  auto noting = finish.side_names->written(*finish.provider, side);
  auto noted = co_await std::move(noting);
  if (!noted) co_return failed(std::move(noted), fmt::format("Failed to write {}", side.text()));
  if (sides) sides->emplace_back(side, *noted);
  co_return CommitResult<void>{};
}

// The side file `side` of the file at `beside` holding `record`'s content.
boost::asio::awaitable<CommitResult<void>> write_side_version(Finish& finish, const paths::RepoPath& side,
                                                              const paths::RepoPath& beside, const node::Node& record,
                                                              WrittenSides* sides = nullptr) {
  auto reading = fs::stored_side_file_content(*finish.context, record);
  auto coming = co_await std::move(reading);
  if (!coming) co_return failed(std::move(coming), fmt::format("Failed to write {}", side.text()));
  const auto write = [&] { return write_version(finish, side, record); };
  auto writing = write_side_file(finish, side, beside, *coming, write, sides);
  co_return co_await std::move(writing);
}

// The side files beside a file both sides made alike, once the working file
// holds that version (a merged text with nothing to merge); a file edited
// since keeps them.
boost::asio::awaitable<CommitResult<void>> remove_clean_side_files(Finish& finish, const paths::RepoPath& path,
                                                                   const node::Node& both) {
  const bool holds = co_await still_holds(finish, path, both);
  if (!holds) co_return CommitResult<void>{};
  // The stopped merge's own, by the records: never what the user has at such a name.
  auto loading = fs::WrittenSideFiles::load(*finish.context, finish.merge);
  const std::shared_ptr<const fs::WrittenSideFiles> written = co_await std::move(loading);
  auto removing = written->remove_of(*finish.provider, path);
  co_await std::move(removing);
  co_return CommitResult<void>{};
}

// Both sides changed the file: the three versions merged as text over the
// working file, as the merge does it. A clean merge leaves no side file; one
// with conflict blocks (or a file that is no text) keeps them and is staged
// as an open conflict, which the commit then reports.
boost::asio::awaitable<CommitResult<void>> merge_both(Finish& finish, const paths::RepoPath& path,
                                                      const node::Node& mine, const node::Node& theirs,
                                                      const std::optional<node::Node>& base) {
  // The executable bit a side changed from the common version is that
  // side's; else this side's stays (the merge keeps the same).
  node::Node merged_record = mine;
  if (base && ((theirs.mode ^ base->mode) & 1) != 0) {
    merged_record.mode = static_cast<std::uint16_t>((mine.mode & ~1) | (theirs.mode & 1));
  }
  // Content only one side changed is that side's whole, as the merge takes
  // it: never merged line by line.
  const bool mine_content_is_base = base && mine.address.hash == base->address.hash;
  const bool theirs_content_is_base = base && theirs.address.hash == base->address.hash;
  if (mine_content_is_base || theirs_content_is_base || mine.address.hash == theirs.address.hash) {
    node::Node whole = mine;
    if (mine_content_is_base && !theirs_content_is_base) {
      // Their content reaches the path already carrying the merged bit.
      whole = theirs;
      whole.mode = merged_record.mode;
      auto written = co_await write_version(finish, path, whole);
      if (!written) co_return written;
    }
    whole.mode = merged_record.mode;
    auto moded = co_await finish.provider->set_file_mode(path, static_cast<std::uint8_t>(whole.mode & 1));
    if (!moded) co_return failed(std::move(moded), fmt::format("Failed to set the mode of {}", path.text()));
    ++finish.taken;
    co_return co_await stage_merged(finish, whole, node::flags::StagedMerge, path);
  }
  auto theirs_named = co_await side_path(finish, path, realize::SIDE_FILE_THEIRS);
  if (!theirs_named) co_return std::unexpected(std::move(theirs_named.error()));
  auto base_named = co_await side_path(finish, path, realize::SIDE_FILE_BASE);
  if (!base_named) co_return std::unexpected(std::move(base_named.error()));
  auto mine_named = co_await side_path(finish, path, realize::SIDE_FILE_MINE);
  if (!mine_named) co_return std::unexpected(std::move(mine_named.error()));
  const paths::RepoPath& theirs_path = *theirs_named;
  const paths::RepoPath& base_path = *base_named;
  const paths::RepoPath& mine_path = *mine_named;
  WrittenSides wrote;
  auto writing_theirs = write_side_version(finish, theirs_path, path, theirs, &wrote);
  auto wrote_theirs = co_await std::move(writing_theirs);
  if (!wrote_theirs) co_return wrote_theirs;
  if (base) {
    auto writing_base = write_side_version(finish, base_path, path, *base, &wrote);
    auto wrote_base = co_await std::move(writing_base);
    if (!wrote_base) co_return wrote_base;
  } else {
    const auto empty = [&]() -> boost::asio::awaitable<CommitResult<void>> {
      auto made = co_await finish.provider->create_empty_file(base_path);
      if (!made) co_return failed(std::move(made), fmt::format("Failed to write {}", base_path.text()));
      co_return CommitResult<void>{};
    };
    const fs::SideFileContent no_bytes = fs::empty_side_file_content();  // held while the side file is written
    auto emptying = write_side_file(finish, base_path, path, no_bytes, empty, &wrote);
    auto emptied = co_await std::move(emptying);
    if (!emptied) co_return emptied;
  }
  bool clean = false;
  const bool text = co_await finish.provider->looks_like_text(path);
  if (text) {
    const auto copy = [&]() -> boost::asio::awaitable<CommitResult<void>> {
      auto copy_file_awaitable = finish.provider->copy_file(path, mine_path);
      auto copied = co_await std::move(copy_file_awaitable);
      if (!copied) co_return failed(std::move(copied), fmt::format("Failed to write {}", mine_path.text()));
      co_return CommitResult<void>{};
    };
    auto reading = fs::working_side_file_content(*finish.provider, path);
    auto coming = co_await std::move(reading);
    if (!coming) co_return failed(std::move(coming), fmt::format("Failed to write {}", mine_path.text()));
    auto copying = write_side_file(finish, mine_path, path, *coming, copy, &wrote);
    auto copied = co_await std::move(copying);
    if (!copied) co_return copied;
    merge::TextMergeRequest request;
    request.root = finish.root;
    request.base = std::string(base_path.text());
    request.mine = std::string(mine_path.text());
    request.theirs = std::string(theirs_path.text());
    request.output = std::string(path.text());
    request.write_output = true;
    request.write_record = finish.provider->write_record();
    // The merged text is a new file: it reaches the path carrying the bit the merge keeps.
    request.executable = (merged_record.mode & 1) != 0;
    auto op = merge::merge_text_files(std::move(request));
    auto merged = co_await std::move(op);
    if (merged) {
      clean = !*merged;
      auto moded = co_await finish.provider->set_file_mode(path, static_cast<std::uint8_t>(merged_record.mode & 1));
      if (!moded) co_return failed(std::move(moded), fmt::format("Failed to set the mode of {}", path.text()));
    } else {
      // A version that is no text in full (or a merge that could not run) is
      // the conflict the merge leaves: the working file stays this side's.
      base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Merge as text of {} failed, the conflict stays: {}",
                         path.text(), merged.error().debug());
    }
  }
  if (clean) {
    // Only the side files written here, while each is the very file written:
    // whatever came to stand at a name since stays.
    for (const auto& [side, identity] : wrote) {
      auto removing = fs::remove_side_file_written(*finish.provider, side, identity);
      auto removed = co_await std::move(removing);
      if (!removed) {
        base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET, "The side file {} stays: {}", side.text(),
                           removed.error().debug());
      }
    }
    ++finish.merged;
    co_return co_await stage_merged(finish, merged_record, node::flags::StagedMergeResolved, path);
  }
  finish.conflicts.emplace_back(path.text());
  finish.staged->set_merge_conflict_flags();
  co_return co_await stage_merged(finish, merged_record, node::flags::StagedMergeConflict, path);
}

// A file one side deleted and the other changed: the conflict as the merge
// stages it. The changed side's version goes beside the path under `suffix`
// (the other side's as "~theirs" when this side deleted the file, the common
// revision's as "~base" when this side changed it), and `record` is staged
// in conflict: the commit stops on it until it is decided.
boost::asio::awaitable<CommitResult<void>> stage_modify_delete(Finish& finish, const paths::RepoPath& path,
                                                               std::string_view suffix, const node::Node& side,
                                                               const node::Node& record) {
  auto named = co_await side_path(finish, path, suffix);
  if (!named) co_return std::unexpected(std::move(named.error()));
  const paths::RepoPath& beside = *named;
  auto writing = write_side_version(finish, beside, path, side);
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return wrote;
  finish.conflicts.emplace_back(path.text());
  finish.staged->set_merge_conflict_flags();
  co_return co_await stage_merged(finish, record, node::flags::StagedMergeConflict, path);
}

// The folder standing at `path`, where the other side puts a file, staged
// in conflict on the nearest node at or above it that the staged state holds.
boost::asio::awaitable<CommitResult<void>> stage_folder_in_the_way(Finish& finish, const paths::RepoPath& path) {
  for (std::string_view walk = path.text(); !walk.empty(); walk = paths::parent_text_or_empty(walk)) {
    const paths::RepoPath at = paths::path_from_str(walk);
    auto found = co_await state::lookup_node(*finish.staged, 0, at);
    if (!found || !node::is_real_node(*found)) continue;
    auto flagged = co_await state::update_node_flags(*finish.staged, *found, node::flags::StagedMergeConflict, true);
    if (!flagged) co_return failed(std::move(flagged), FINISH_CONTEXT);
    finish.conflicts.emplace_back(walk);
    finish.staged->set_merge_conflict_flags();
    co_return CommitResult<void>{};
  }
  co_return CommitResult<void>{};
}

// A folder the other side deleted (or replaced by a file) that this side
// kept as the common revision holds it: once the files the merge deletes in
// it are gone, the folder goes too, as the merge removes it; anything left
// in it (an edit since, a file of the user's) keeps it.
boost::asio::awaitable<CommitResult<void>> finish_folder_deletion(Finish& finish, RevisionState& mine_state,
                                                                  RevisionState* base_state, const NodeChange& change) {
  if (!base_state) co_return CommitResult<void>{};
  const paths::RepoPath& path = change.from.mapping.path;
  auto mine_read = co_await state::get_node(mine_state, change.from.mapping.node);
  if (!mine_read) co_return failed(std::move(mine_read), FINISH_CONTEXT);
  if ((mine_read->flags & (node::flags::File | node::flags::Link)) != 0) co_return CommitResult<void>{};
  std::optional<node::Node> base = co_await node_at(*base_state, path);
  if (!base || (base->flags & (node::flags::File | node::flags::Link)) != 0) co_return CommitResult<void>{};
  const paths::RepoPath on_disk = co_await located(finish, mine_state, path);
  auto os = finish.provider->os_path(on_disk);
  if (!os) co_return CommitResult<void>{};
  auto looking = finish.provider->calls().symlink_metadata(*os);
  auto standing = co_await std::move(looking);
  if (!standing || !standing->is_dir()) co_return CommitResult<void>{};
  auto listing = io::read_dir_names(*os);
  auto listed = co_await std::move(listing);
  if (!listed || !listed->empty()) co_return CommitResult<void>{};  // not empty: what is in it stays
  // Noted before it goes, as the merge notes its own removals: a take-back
  // then tells the folder this commit removed from one the user removed.
  if (const fs::WriteRecordHandle& record = finish.provider->write_record()) {
    fs::RecordedWrite removal{fs::WriteStep::Removed, std::string(on_disk.text()), {}, fs::identity_of(*standing)};
    auto noting = record->note(std::move(removal));
    auto noted = co_await std::move(noting);
    if (!noted) {
      co_return std::unexpected(error_set::LibraryErrorKind(error_set::foreign_into_internal(
          noted.error(), fmt::format("Failed to note the removal of {}", on_disk.text()), std::source_location::current())));
    }
  }
  auto removing = finish.provider->calls().remove_dir(*os);
  auto removed = co_await std::move(removing);
  if (!removed) co_return CommitResult<void>{};  // filled since: what is in it stays
  auto found = co_await state::lookup_node(*finish.staged, 0, path);
  if (!found || !node::is_real_node(*found)) co_return CommitResult<void>{};
  auto op = stage::mark_node_deleted(finish.context, finish.staged, path, *found, node::flags::StagedMerge,
                                     std::make_shared<stage::StageCounters>(), nullptr);
  auto deleted = co_await std::move(op);
  if (!deleted) co_return failed(std::move(deleted), fmt::format("Failed to stage the deletion of {}", path.text()));
  ++finish.taken;
  co_return CommitResult<void>{};
}

// One file the two parents hold otherwise. Only a file whose working copy
// still holds the first parent's version (or nothing, where the first parent
// has none) is one the merge did not reach: a file it wrote, or one edited
// since, is left to the commit as it stands.
boost::asio::awaitable<CommitResult<void>> finish_file(Finish& finish, RevisionState& mine_state,
                                                       RevisionState& theirs_state, RevisionState* base_state,
                                                       const NodeChange& change) {
  // Written where this side holds the names, under its spelling (a folder
  // the other side re-cased under the other side's once it is moved).
  const paths::RepoPath path = co_await located(finish, mine_state, change.to.mapping.path);
  auto theirs_read = co_await state::get_node(theirs_state, change.to.mapping.node);
  if (!theirs_read) co_return failed(std::move(theirs_read), FINISH_CONTEXT);
  const node::Node theirs = *theirs_read;
  if (!is_plain_file(theirs)) co_return CommitResult<void>{};
  std::optional<node::Node> mine;
  if (change.action == NodeChangeAction::Keep) {
    auto mine_read = co_await state::get_node(mine_state, change.from.mapping.node);
    if (!mine_read) co_return failed(std::move(mine_read), FINISH_CONTEXT);
    if (!is_plain_file(*mine_read)) co_return CommitResult<void>{};
    mine = *mine_read;
  }
  if (mine && same_content(*mine, theirs)) {
    // Both sides made the same file (added alike): the merge's text merge of
    // it can only have ended cleanly, so side files standing beside it are
    // that merge's, which the kill kept from removing them.
    if (finish.looking) co_return CommitResult<void>{};
    co_return co_await remove_clean_side_files(finish, path, *mine);
  }
  bool reached = !(co_await still_holds(finish, path, mine));
  if (!reached && !mine) {
    // Nothing of this side's there, yet a link, a pipe or a device may
    // stand at the path (none of them a file nor a folder): the user's,
    // never written over.
    auto os = finish.provider->os_path(path);
    reached = !os || co_await anything_at(*os);
  }
  std::optional<node::Node> base;
  if (base_state) base = co_await node_at(*base_state, path);
  if (base && !is_plain_file(*base)) base.reset();
  // A name the other side re-cased is a change of it too.
  bool recased_there = false;
  if (base) {
    const paths::RepoPath base_spelling = co_await spelled_in(*base_state, change.to.mapping.path);
    recased_there = paths::path_file_name(base_spelling) != paths::path_file_name(change.to.mapping.path);
  }
  if (base && same_content(*base, theirs) && !recased_there) co_return CommitResult<void>{};  // only this side changed it
  // The merge wrote it and the user removed it since the stop: the user's
  // removal, which the commit takes as it takes an edit since; never the
  // merge's version written again.
  auto removing = left_removed(finish, path);
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  if (*removed) co_return CommitResult<void>{};
  const bool mine_is_base = base_state && (mine ? base && same_content(*base, *mine) : !base);
  // Gone where the merge noted placing the other side's version with no
  // confirmation that the placing ran: this side's version, which the merge
  // would have replaced by the other side's whole, is no longer there to
  // look at, and the file the merge may have placed is no proof of a removal.
  // Written again, as a path still to write: a file the user did remove
  // comes back where it can be seen, where taken for removed the other
  // side's change would be lost unseen. A file both sides changed is no
  // version to write whole: it stays in the way, named.
  if (reached && mine && mine_is_base) {
    const bool unproven = co_await unconfirmed_placing_gone(finish, path);
    if (unproven) reached = false;
  }
  // Still to write below a folder the merge made that the user removed:
  // written, it would make the folder again; left out, the other side's file
  // would be lost. The user decides.
  if (!reached) {
    auto looking_above = look_above(finish, mine_state, path);
    auto looked_above = co_await std::move(looking_above);
    if (!looked_above) co_return looked_above;
    auto looking_at_temporary = look_at_temporary(finish, path);
    co_await std::move(looking_at_temporary);
  }
  if (finish.looking) {
    // The tree no longer holds this side's version, and not because the
    // merge wrote the path: the user changed it since the merge stopped, as
    // an edit or an untracked file would stand in a merge's way before it
    // starts. Committed as it stands, it would be taken for the other
    // side's change; written over, the user's bytes would be lost.
    // The other side's very bytes standing there are the merge's outcome
    // whoever put them (an untracked file the merge adopted as it is).
    if (reached && !(co_await written_by_merge(finish, path)) && !(co_await still_holds(finish, path, theirs))) {
      auto standing = co_await finish.provider->node_file_info(path);
      const bool folder = standing && standing->kind == fs::FileKind::Directory;
      if (!folder) finish.obstacles.emplace_back(path.text());
    }
    co_return CommitResult<void>{};
  }
  if (!mine) {
    // This side's folder still stands where the other side puts a file:
    // what is left in it (an edit, a file of the user's) keeps the file out,
    // and the path is the conflict the commit stops on, never a folder
    // committed in the other side's file's place.
    auto standing = co_await finish.provider->node_file_info(path);
    if (standing && standing->kind == fs::FileKind::Directory) {
      co_return co_await stage_folder_in_the_way(finish, path);
    }
  }
  if (!mine && base) {
    // This side deleted the file the other side changed: never the other
    // side's version taken as it stands, but the conflict the merge leaves.
    co_return co_await stage_modify_delete(finish, path, realize::SIDE_FILE_THEIRS, theirs, theirs);
  }
  if (reached) {
    // The merge wrote it: with its conflict blocks, it is the open conflict
    // the merge would have staged, never a file to commit as it stands.
    if (!mine || mine_is_base) co_return CommitResult<void>{};
    auto os = finish.provider->os_path(path);
    if (!os) co_return CommitResult<void>{};
    auto scanning = file_has_conflict_markers(*os);
    auto markers = co_await std::move(scanning);
    if (!markers || !*markers) co_return CommitResult<void>{};
    finish.conflicts.emplace_back(path.text());
    finish.staged->set_merge_conflict_flags();
    co_return co_await stage_merged(finish, *mine, node::flags::StagedMergeConflict, path);
  }
  if (mine_is_base || !mine) {
    // The other side's version, as the merge writes a change only it made
    // (an added file the first parent does not hold included).
    auto written = co_await write_version(finish, path, theirs);
    if (!written) co_return written;
    ++finish.taken;
    co_return co_await stage_merged(finish, theirs, node::flags::StagedMerge, path);
  }
  co_return co_await merge_both(finish, path, *mine, theirs, base);
}

// A file the other side deleted. One the first parent kept as the common
// revision holds it: the merge deletes it; one whose working copy still holds
// that version is deleted now, as the merge would have. One the first parent
// changed is the conflict the merge stages for it.
boost::asio::awaitable<CommitResult<void>> finish_deletion(Finish& finish, RevisionState& mine_state,
                                                           RevisionState* base_state, const NodeChange& change) {
  if (!base_state) co_return CommitResult<void>{};
  const paths::RepoPath& path = change.from.mapping.path;
  auto mine_read = co_await state::get_node(mine_state, change.from.mapping.node);
  if (!mine_read) co_return failed(std::move(mine_read), FINISH_CONTEXT);
  if (!is_plain_file(*mine_read)) co_return CommitResult<void>{};
  const std::optional<node::Node> mine = *mine_read;
  std::optional<node::Node> base = co_await node_at(*base_state, path);
  if (!base || !is_plain_file(*base)) co_return CommitResult<void>{};
  // A name this side re-cased is a change of it too.
  const paths::RepoPath base_spelling = co_await spelled_in(*base_state, path);
  if (!same_content(*base, *mine) || paths::path_file_name(base_spelling) != paths::path_file_name(path)) {
    co_return co_await stage_modify_delete(finish, path, realize::SIDE_FILE_BASE, *base, *mine);
  }
  const paths::RepoPath on_disk = co_await located(finish, mine_state, path);
  const bool unreached = co_await still_holds(finish, on_disk, mine);
  if (!unreached) co_return CommitResult<void>{};
  auto found = co_await state::lookup_node(*finish.staged, 0, path);
  if (!found || !node::is_real_node(*found)) co_return CommitResult<void>{};
  auto removed = co_await finish.provider->remove_path(on_disk);
  if (!removed) co_return failed(std::move(removed), fmt::format("Failed to delete {}", path.text()));
  auto op = stage::mark_node_deleted(finish.context, finish.staged, path, *found, node::flags::StagedMerge,
                                     std::make_shared<stage::StageCounters>(), nullptr);
  auto deleted = co_await std::move(op);
  if (!deleted) co_return failed(std::move(deleted), fmt::format("Failed to stage the deletion of {}", path.text()));
  ++finish.taken;
  co_return CommitResult<void>{};
}

// The staged node at `mine_path` (a name this commit moved to the other
// side's spelling) renamed `leaf` and marked as the merge's.
boost::asio::awaitable<CommitResult<void>> respell_staged(Finish& finish, const paths::RepoPath& mine_path,
                                                          std::string_view leaf) {
  auto found = co_await state::lookup_node(*finish.staged, 0, mine_path);
  if (!found || !node::is_real_node(*found)) co_return CommitResult<void>{};
  auto renamed = co_await state::rename_node(*finish.staged, *found, leaf);
  if (!renamed) co_return failed(std::move(renamed), FINISH_CONTEXT);
  auto flagged = co_await state::update_node_flags(*finish.staged, *found, node::flags::StagedMerge, true);
  if (!flagged) co_return failed(std::move(flagged), FINISH_CONTEXT);
  ++finish.taken;
  co_return CommitResult<void>{};
}

// The other side's name for the folder at `mine_path` when the other side
// re-cased it and this side kept the common revision's spelling; none else.
boost::asio::awaitable<std::optional<std::string>> respelled_by_other_side(RevisionState* base_state,
                                                                          const paths::RepoPath& mine_path,
                                                                          const paths::RepoPath& theirs_path) {
  if (!base_state) co_return std::nullopt;
  std::optional<node::Node> base = co_await node_at(*base_state, mine_path);
  if (!base || (base->flags & (node::flags::File | node::flags::Link)) != 0) co_return std::nullopt;
  const paths::RepoPath base_spelling = co_await spelled_in(*base_state, mine_path);
  if (base_spelling.text() != mine_path.text() || base_spelling.text() == theirs_path.text()) co_return std::nullopt;
  co_return std::string(paths::path_file_name(theirs_path));
}

// A folder the other side re-cased (this side kept the common revision's
// spelling): a stop before the merge's rename of it leaves it under the old
// spelling, and it is moved to the new one now, while nothing stands there.
// Something standing there that the merge did not move (a folder or file of
// the user's made since the stop) is in the way of the move.
boost::asio::awaitable<CommitResult<void>> finish_folder_respelled(Finish& finish, RevisionState& mine_state,
                                                                   RevisionState* base_state,
                                                                   const paths::RepoPath& mine_path,
                                                                   const paths::RepoPath& theirs_path) {
  auto respelling = respelled_by_other_side(base_state, mine_path, theirs_path);
  const std::optional<std::string> leaf = co_await std::move(respelling);
  if (!leaf) co_return CommitResult<void>{};
  const paths::RepoPath from = co_await located(finish, mine_state, mine_path);
  const paths::RepoPath to = co_await located_as(finish, mine_state, mine_path, *leaf);
  if (from.text() == to.text()) co_return CommitResult<void>{};  // moved already
  auto looking_here = finish.provider->node_file_info(from);
  auto here = co_await std::move(looking_here);
  if (!here || here->kind != fs::FileKind::Directory) co_return CommitResult<void>{};
  auto looking_there = finish.provider->node_file_info(to);
  auto there = co_await std::move(looking_there);
  if (!there) co_return CommitResult<void>{};
  if (finish.looking) {
    if (there->kind != fs::FileKind::None) finish.obstacles.emplace_back(to.text());
    co_return CommitResult<void>{};
  }
  if (there->kind != fs::FileKind::None) co_return CommitResult<void>{};
  auto moving = finish.provider->rename_path(from, to);
  auto moved = co_await std::move(moving);
  if (!moved) co_return failed(std::move(moved), fmt::format("Failed to move {} to {}", from.text(), to.text()));
  // The staged folder takes the new name as well: what is staged below it
  // is then where the working tree holds it.
  auto respelling_staged = respell_staged(finish, mine_path, *leaf);
  auto staged_respelled = co_await std::move(respelling_staged);
  if (!staged_respelled) co_return staged_respelled;
  base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Moved the folder {} to the other side's spelling {}",
                     from.text(), to.text());
  co_return CommitResult<void>{};
}

// A file the two parents spell otherwise. Both made it (the common revision
// has none): the conflict the merge leaves, the other side's version beside
// it. This side re-cased it: the other side's change of it is finished under
// this side's spelling. The other side's re-casing is the merge's rename: a
// stop before it ran leaves this side's file under the old spelling, which
// is moved to the new one now (while it still holds this side's version and
// nothing stands there); once it ran, the file is left as it stands. Looked
// at first as every path the merge still writes is: this side's file changed
// since the stop where the rename is still to come, or a file at the new
// spelling that is not the one the merge moved there (nor the other side's
// bytes), is the user's and refuses the commit.
boost::asio::awaitable<CommitResult<void>> finish_respelled(Finish& finish, RevisionState& mine_state,
                                                            RevisionState& theirs_state, RevisionState* base_state,
                                                            const NodeChange& change) {
  const paths::RepoPath& mine_path = change.from.mapping.path;
  const paths::RepoPath& theirs_path = change.to.mapping.path;
  auto theirs_read = co_await state::get_node(theirs_state, change.to.mapping.node);
  if (!theirs_read) co_return failed(std::move(theirs_read), FINISH_CONTEXT);
  auto mine_read = co_await state::get_node(mine_state, change.from.mapping.node);
  if (!mine_read) co_return failed(std::move(mine_read), FINISH_CONTEXT);
  const std::uint16_t kinds = node::flags::File | node::flags::Link;
  if ((theirs_read->flags & kinds) == 0 && (mine_read->flags & kinds) == 0) {
    co_return co_await finish_folder_respelled(finish, mine_state, base_state, mine_path, theirs_path);
  }
  if (!is_plain_file(*theirs_read) || !is_plain_file(*mine_read)) co_return CommitResult<void>{};
  std::optional<node::Node> base;
  paths::RepoPath base_spelling;
  if (base_state) {
    base = co_await node_at(*base_state, mine_path);
    if (base) base_spelling = co_await spelled_in(*base_state, mine_path);
  }
  if (!base) {
    if (finish.looking) co_return CommitResult<void>{};  // its side file takes a name of its own
    co_return co_await stage_modify_delete(finish, mine_path, realize::SIDE_FILE_THEIRS, *theirs_read, *mine_read);
  }
  if (paths::path_file_name(base_spelling) != paths::path_file_name(theirs_path)) {
    if (paths::path_file_name(base_spelling) != paths::path_file_name(mine_path)) co_return CommitResult<void>{};
    if (!same_content(*base, *theirs_read)) co_return CommitResult<void>{};
    const paths::RepoPath from = co_await located(finish, mine_state, mine_path);
    const std::string_view their_name = paths::path_file_name(theirs_path);
    const paths::RepoPath to = co_await located_as(finish, mine_state, mine_path, their_name);
    auto looking = finish.provider->node_file_info(to);
    auto there = co_await std::move(looking);
    if (!there) co_return CommitResult<void>{};
    const std::optional<node::Node> mine = *mine_read;
    if (there->kind != fs::FileKind::None) {
      if (finish.looking) {
        // The rename ran: what stands there is the file it moved, unless the
        // user wrote it since (or made it beside this side's file).
        const bool moved_there = co_await written_by_merge(finish, to);
        auto looking_here = finish.provider->node_file_info(from);
        auto here = co_await std::move(looking_here);
        const bool left_here = here && here->kind != fs::FileKind::None;
        bool theirs_there = false;
        if (!moved_there && !left_here) theirs_there = co_await still_holds(finish, to, *theirs_read);
        if (!moved_there && !theirs_there) finish.obstacles.emplace_back(to.text());
      }
      co_return CommitResult<void>{};
    }
    // The merge moved it and the user removed it since the stop: left removed.
    auto removing = left_removed(finish, to);
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    if (*removed) co_return CommitResult<void>{};
    auto holding = still_holds(finish, from, mine);
    const bool unmoved = co_await std::move(holding);
    if (!unmoved) {
      if (finish.looking) finish.obstacles.emplace_back(from.text());
      co_return CommitResult<void>{};
    }
    if (finish.looking) co_return CommitResult<void>{};
    auto moving = finish.provider->rename_path(from, to);
    auto moved = co_await std::move(moving);
    if (!moved) co_return failed(std::move(moved), fmt::format("Failed to move {} to {}", from.text(), to.text()));
    auto respelling_staged = respell_staged(finish, mine_path, their_name);
    auto staged_respelled = co_await std::move(respelling_staged);
    if (!staged_respelled) co_return staged_respelled;
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Moved {} to the other side's spelling {}", from.text(),
                       to.text());
    co_return CommitResult<void>{};
  }
  NodeChange under_mine = change;
  under_mine.action = NodeChangeAction::Keep;
  under_mine.to.mapping.path = mine_path;
  co_return co_await finish_file(finish, mine_state, theirs_state, base_state, under_mine);
}

// One path inside the other by whole components, or the same path.
// Names are one whatever their letter case: compared lower-cased.
bool at_or_inside(std::string_view a_text, std::string_view b_text) {
  const std::string a = paths::lowercase(a_text), b = paths::lowercase(b_text);
  auto inside = [](std::string_view outer, std::string_view inner) {
    return inner.size() > outer.size() && inner.substr(0, outer.size()) == outer && inner[outer.size()] == '/';
  };
  return a == b || inside(a, b) || inside(b, a);
}
bool same_name(std::string_view a, std::string_view b) { return a == b || paths::lowercase(a) == paths::lowercase(b); }

bool plain_or_absent(const std::optional<node::Node>& record) { return !record || is_plain_file(*record); }

bool is_folder(const node::Node& record) { return (record.flags & (node::flags::File | node::flags::Link)) == 0; }

boost::asio::awaitable<CommitResult<std::vector<NodeChange>>> side_changes(const Finish& finish,
                                                                          const RevisionStateHandle& from_state,
                                                                          const RevisionStateHandle& to_state) {
  auto diffing = diff::diff_states_sorted(finish.context, from_state, to_state);
  auto changes = co_await std::move(diffing);
  if (!changes) co_return failed(std::move(changes), FINISH_CONTEXT);
  co_return std::move(*changes);
}

const paths::RepoPath& position_of(const NodeChange& change) {
  return change.action == NodeChangeAction::Delete ? change.from.mapping.path : change.to.mapping.path;
}

// The conflicts of the shapes the file steps below do not take: a path both
// sides changed where one of the three versions is a folder (a file made a
// folder, or a folder a file), and a change inside a folder the other side
// deleted or replaced. Each is staged in conflict as the merge stages it: on
// this side's node at the path, else the nearest one above it, else (this
// side has nothing there) the other side's; the commit then stops on it.
// Answers the paths, which the file steps leave alone.
boost::asio::awaitable<CommitResult<std::vector<std::string>>> stage_structural_conflicts(
    Finish& finish, const RevisionStateHandle& mine, const RevisionStateHandle& theirs, const RevisionStateHandle& base) {
  std::vector<std::string> out;
  if (!base) co_return out;
  auto incoming = co_await side_changes(finish, base, theirs);
  if (!incoming) co_return std::unexpected(std::move(incoming.error()));
  auto local = co_await side_changes(finish, base, mine);
  if (!local) co_return std::unexpected(std::move(local.error()));
  // The files each side deleted, by file id: an addition of one of them is its move.
  auto deleted_ids = [](const std::vector<NodeChange>& side) {
    std::set<base::AddressContext> out;
    for (const NodeChange& c : side) {
      if (c.action == NodeChangeAction::Delete && c.from.address.context != base::AddressContext{}) {
        out.insert(c.from.address.context);
      }
    }
    return out;
  };
  const std::set<base::AddressContext> incoming_deleted = deleted_ids(*incoming);
  const std::set<base::AddressContext> local_deleted = deleted_ids(*local);
  for (const NodeChange& in : *incoming) {
    const std::string at(position_of(in).text());
    bool covered = false;
    for (const std::string& done : out) covered = covered || at_or_inside(at, done);
    if (covered) continue;
    // The change of this side it meets: not one that agrees with it (both
    // deleting, or a deletion inside what the other took away or replaced)
    // and not a file only added inside a folder the other deleted (inside
    // one the other made a file it has no place, and meets that file).
    const NodeChange* partner = nullptr;
    for (const NodeChange& l : *local) {
      if (partner || !at_or_inside(at, position_of(l).text())) continue;
      const std::string_view l_at = position_of(l).text();
      if (!has_node_id(in.to.mapping.node) && !has_node_id(l.to.mapping.node)) continue;
      if (!same_name(at, l_at)) {
        const bool inner_is_incoming = at.size() > l_at.size();
        const NodeChange& inner = inner_is_incoming ? in : l;
        const NodeChange& outer = inner_is_incoming ? l : in;
        if (!has_node_id(inner.to.mapping.node)) continue;
        // Inside a folder the other side holds there, a change has its place.
        if (has_node_id(outer.to.mapping.node) && (outer.to.flags & (node::flags::File | node::flags::Link)) == 0) continue;
        if (inner.action == NodeChangeAction::Add && !has_node_id(outer.to.mapping.node) &&
            !(inner_is_incoming ? incoming_deleted : local_deleted).count(inner.to.address.context)) {
          continue;
        }
      }
      partner = &l;
    }
    if (!partner) continue;
    const std::string local_at(position_of(*partner).text());
    const paths::RepoPath path = paths::path_from_str(at);
    if (same_name(at, local_at)) {
      std::optional<node::Node> b = co_await node_at(*base, path);
      std::optional<node::Node> m = co_await node_at(*mine, path);
      std::optional<node::Node> t = co_await node_at(*theirs, path);
      if (plain_or_absent(b) && plain_or_absent(m) && plain_or_absent(t)) continue;  // the file steps' own
      // A folder both sides hold: what each put inside is a path of its own.
      if (m && t && is_folder(*m) && is_folder(*t)) continue;
      // Both sides ended alike: the same kind, content and executable bit.
      if (m && t && (m->flags & (node::flags::File | node::flags::Link)) == (t->flags & (node::flags::File | node::flags::Link)) &&
          m->address.hash == t->address.hash && ((m->mode ^ t->mode) & 1) == 0) {
        continue;
      }
    }
    // Where the conflict is staged: this side's path when it lies inside the
    // other's, its nearest node at or above otherwise.
    const std::string inner_at = at.size() >= local_at.size() ? at : local_at;
    std::string mark_at = inner_at;
    std::optional<std::uint32_t> marked;
    for (std::string_view walk = inner_at; !walk.empty() && !marked; walk = paths::parent_text_or_empty(walk)) {
      const paths::RepoPath candidate = paths::path_from_str(walk);
      auto found = co_await state::lookup_node(*finish.staged, 0, candidate);
      if (found && node::is_real_node(*found)) {
        marked = *found;
        mark_at = std::string(walk);
      }
    }
    if (marked) {
      auto flagged = co_await state::update_node_flags(*finish.staged, *marked, node::flags::StagedMergeConflict, true);
      if (!flagged) co_return failed(std::move(flagged), FINISH_CONTEXT);
    } else if (has_node_id(in.to.mapping.node)) {
      auto record = co_await state::get_node(*theirs, in.to.mapping.node);
      if (!record) co_return failed(std::move(record), FINISH_CONTEXT);
      auto staged = co_await stage_merged(finish, *record, node::flags::StagedMergeConflict, path);
      if (!staged) co_return std::unexpected(std::move(staged.error()));
      mark_at = at;
    } else {
      continue;
    }
    finish.staged->set_merge_conflict_flags();
    finish.conflicts.push_back(mark_at);
    out.push_back(at);
    if (local_at != at) out.push_back(local_at);
  }
  co_return out;
}

// A folder the other side added where this side has none: the merge makes
// it, and one the other side left empty is that side's change all the same.
// A folder the common revision holds there is this side's change (deleted,
// or made a file): the merge keeps it so, and so does this. A stop before
// the merge made an added folder leaves nothing there, and it is made now;
// a folder standing there is the merge's (or the same folder the user made).
// Anything else standing there (a file, a link, a pipe, or a file above it)
// is the user's, made since the stop: as one in the merge's way would refuse
// the merge, it refuses the commit, before anything is written.
boost::asio::awaitable<CommitResult<void>> finish_folder_added(Finish& finish, RevisionState& mine_state,
                                                               RevisionState& theirs_state, RevisionState* base_state,
                                                               const NodeChange& change) {
  if (base_state) {
    const std::optional<node::Node> base = co_await node_at(*base_state, change.to.mapping.path);
    if (base && is_folder(*base)) co_return CommitResult<void>{};
  }
  const paths::RepoPath path = co_await located(finish, mine_state, change.to.mapping.path);
  // The merge made it and the user removed it since the stop: left removed.
  auto removing = left_removed(finish, path);
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  if (*removed) co_return CommitResult<void>{};
  auto os = finish.provider->os_path(path);
  if (!os) co_return failed(std::move(os), fmt::format("Failed to make the folder {}", path.text()));
  // Looked at without following a link: a link, a pipe or a device there is
  // as much in the way as a file is.
  auto looking = finish.provider->calls().symlink_metadata(*os);
  auto standing = co_await std::move(looking);
  if (standing && standing->is_dir()) co_return CommitResult<void>{};
  const bool in_the_way = standing || standing.error().kind() == io::IoErrorKind::NotADirectory;
  if (!standing && !in_the_way && standing.error().kind() != io::IoErrorKind::NotFound) {
    co_return std::unexpected(error_set::LibraryErrorKind(error_set::foreign_into_internal(
        standing.error(), fmt::format("Failed to look at {}", path.text()), std::source_location::current())));
  }
  if (in_the_way) {
    // This side's own file, which the other side replaced by the folder, is
    // not in the way while it holds this side's version: the deletions go
    // first, and take it.
    bool ours = false;
    if (finish.looking && standing && standing->is_file()) {
      const std::optional<node::Node> mine = co_await node_at(mine_state, change.to.mapping.path);
      if (mine && is_plain_file(*mine)) {
        const bool holds = co_await still_holds(finish, path, mine);
        ours = holds;
      }
    }
    if (finish.looking && !ours) finish.obstacles.emplace_back(path.text());
    co_return CommitResult<void>{};
  }
  if (finish.looking) {
    auto looking_above = look_above(finish, mine_state, path);
    co_return co_await std::move(looking_above);
  }
  auto theirs_read = co_await state::get_node(theirs_state, change.to.mapping.node);
  if (!theirs_read) co_return failed(std::move(theirs_read), FINISH_CONTEXT);
  // Made through the provider, which notes the folder in the merge's record
  // first: a take-back then removes the folder this commit made, and only it.
  auto making = finish.provider->create_directories(path);
  auto made = co_await std::move(making);
  if (!made) co_return failed(std::move(made), fmt::format("Failed to make the folder {}", path.text()));
  ++finish.taken;
  co_return co_await stage_merged(finish, *theirs_read, node::flags::StagedMerge, path);
}

}  // namespace

// The files the other side added or changed, and the names it respelled.
template <class InConflict>
boost::asio::awaitable<CommitResult<void>> finish_files(Finish& finish, RevisionState& mine, RevisionState& theirs,
                                                        RevisionState* base_state,
                                                        const std::vector<NodeChange>& changes,
                                                        const InConflict& in_conflict) {
  for (const NodeChange& change : changes) {
    if (change.action == NodeChangeAction::Delete || in_conflict(change)) continue;
    // One name the two parents spell otherwise (the diff pairs it as a move).
    const bool respelled = change.action == NodeChangeAction::Move && !change.from.mapping.path.empty() &&
                           change.from.mapping.path.text() != change.to.mapping.path.text() &&
                           same_name(change.from.mapping.path.text(), change.to.mapping.path.text());
    if (respelled) {
      auto finishing = finish_respelled(finish, mine, theirs, base_state, change);
      auto respelled_done = co_await std::move(finishing);
      if (!respelled_done) co_return std::unexpected(std::move(respelled_done.error()));
      continue;
    }
    const bool modified = change.action == NodeChangeAction::Keep && (change.flags & stream::change_flags::Modify) != 0 &&
                          change.from.mapping.path == change.to.mapping.path;
    if (!modified && change.action != NodeChangeAction::Add) continue;
    if (change.action == NodeChangeAction::Add && (change.to.flags & (node::flags::File | node::flags::Link)) == 0) {
      auto making = finish_folder_added(finish, mine, theirs, base_state, change);
      auto made = co_await std::move(making);
      if (!made) co_return std::unexpected(std::move(made.error()));
      continue;
    }
    auto finishing = finish_file(finish, mine, theirs, base_state, change);
    auto done = co_await std::move(finishing);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<void>> finish_stopped_merge(std::shared_ptr<repository::RepositoryContext> context) {
  auto anchored = co_await anchor::load_staged_anchor(*context);
  if (!anchored || !*anchored || **anchored == base::Hash{}) co_return CommitResult<void>{};
  auto read = co_await state::read_state_data(*context, **anchored);
  if (!read) co_return failed(std::move(read), FINISH_CONTEXT);
  RevisionStateHandle staged = std::move(*read);
  const state::StateHeader header = staged->header();
  if ((header.flags & state::HEADER_MERGE) == 0 || header.other_parent == base::Hash{} || header.parent == base::Hash{}) {
    co_return CommitResult<void>{};
  }
  auto ended = co_await holds_merged_node(*staged);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  if (*ended) co_return CommitResult<void>{};
  auto tree = context->working_tree_path();
  if (!tree) co_return CommitResult<void>{};

  auto mine = co_await state::read_state_data(*context, header.parent);
  if (!mine) co_return failed(std::move(mine), FINISH_CONTEXT);
  auto theirs = co_await state::read_state_data(*context, header.other_parent);
  if (!theirs) co_return failed(std::move(theirs), FINISH_CONTEXT);
  RevisionStateHandle base_state;
  auto finding = merge_base(*context, **theirs, header.parent, header.other_parent);
  const std::optional<base::Hash> base = co_await std::move(finding);
  if (base) {
    auto base_read = co_await state::read_state_data(*context, *base);
    if (base_read) base_state = std::move(*base_read);
  }

  auto diffing = diff::diff_states_sorted(context, *mine, *theirs);
  auto changes = co_await std::move(diffing);
  if (!changes) co_return failed(std::move(changes), FINISH_CONTEXT);

  Finish finish{context, fs::FilesystemProvider::make_os(*tree), *tree, staged, 0, 0, {}, {}, false, {}, {}};
  // The folders the other side re-cased, so that every path below one is
  // looked at and written where the folder stands.
  for (const NodeChange& change : *changes) {
    if (change.action != NodeChangeAction::Move || change.from.mapping.path.empty() ||
        change.from.mapping.path.text() == change.to.mapping.path.text() ||
        !same_name(change.from.mapping.path.text(), change.to.mapping.path.text()) ||
        (change.from.flags & (node::flags::File | node::flags::Link)) != 0 ||
        (change.to.flags & (node::flags::File | node::flags::Link)) != 0) {
      continue;
    }
    auto respelling = respelled_by_other_side(base_state.get(), change.from.mapping.path, change.to.mapping.path);
    auto leaf = co_await std::move(respelling);
    if (leaf) finish.respelled_folders[std::string(change.from.mapping.path.text())] = std::move(*leaf);
  }
  auto structural = co_await stage_structural_conflicts(finish, *mine, *theirs, base_state);
  if (!structural) co_return std::unexpected(std::move(structural.error()));
  const auto in_conflict = [&](const NodeChange& change) {
    for (const std::string& path : *structural) {
      if (at_or_inside(change.from.mapping.path.text(), path) || at_or_inside(change.to.mapping.path.text(), path)) {
        return true;
      }
    }
    return false;
  };
  finish.writes = co_await load_merge_writes(*context, header);
  finish.merge = fs::SideFileMerge{header.parent, header.other_parent};
  {
    auto opening = fs::SideFileNames::open(*context, finish.merge);
    auto opened = co_await std::move(opening);
    if (!opened) co_return failed(std::move(opened), FINISH_CONTEXT);
    finish.side_names = std::move(*opened);
  }
  // Everything the passes below would write is looked at first: a path the
  // user changed since the merge stopped refuses the commit before any file
  // is touched.
  finish.looking = true;
  auto looking = finish_files(finish, **mine, **theirs, base_state.get(), *changes, in_conflict);
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(std::move(looked.error()));
  finish.looking = false;
  if (!finish.foreign_temporaries.empty()) {
    // As the write itself would refuse it, named by its whole path.
    std::string told;
    for (const std::string& entry : finish.foreign_temporaries) {
      told += fmt::format("{}{} stands at the temporary name of a write and is not the operation's own",
                          told.empty() ? "" : "; ", entry);
    }
    base::kestrine_log(LogLevel::Error, COMMIT_LOG_TARGET, "{}", told);
    co_return failed(CommitResult<void>(std::unexpected(error_set::LibraryErrorKind::make(error_set::LocalModifications{}))),
                     told);
  }
  if (!finish.obstacles.empty() || !finish.removed_above.empty() || !finish.removed_own_above.empty() ||
      !finish.respelled_above.empty()) {
    std::string told;
    if (!finish.obstacles.empty()) {
      std::string named;
      for (const std::string& path : finish.obstacles) named += (named.empty() ? "" : ", ") + path;
      told = fmt::format("Changed since the merge of {} stopped, where the merge still writes: {}; move these files "
                         "away (or take the merge back) before committing",
                         base::fmt_hash(header.other_parent), named);
    }
    // Each removed folder with the path the merge still writes inside it.
    const auto folders_named = [](const std::vector<std::pair<std::string, std::string>>& removed) {
      std::string named;
      for (const auto& [folder, path] : removed) {
        named += fmt::format("{}{} (for {})", named.empty() ? "" : ", ", folder, path);
      }
      return named;
    };
    if (!finish.removed_above.empty()) {
      told += fmt::format("{}Written by the merge of {} and removed since, where the merge still writes inside: {}; "
                          "make the folder again (or take the merge back) before committing",
                          told.empty() ? "" : "; ", base::fmt_hash(header.other_parent),
                          folders_named(finish.removed_above));
    }
    if (!finish.removed_own_above.empty()) {
      told += fmt::format("{}Removed since the merge of {} stopped, where the merge still writes inside: {}; "
                          "make the folder again (or take the merge back) before committing",
                          told.empty() ? "" : "; ", base::fmt_hash(header.other_parent),
                          folders_named(finish.removed_own_above));
    }
    for (const auto& [folder, on_disk] : finish.respelled_above) {
      // Renamed back first for a take-back too: it finds what the merge wrote
      // where the merge wrote it, and leaves anything under another spelling.
      // Under several spellings, the one holding this side's files goes back
      // and the others away: the next commit refuses while another stands beside.
      const bool several = on_disk.find(", ") != std::string::npos;
      told += fmt::format("{}A folder renamed in letter case only since the merge of {} stopped stands at {}, where "
                          "the merge still writes inside {}; {} {} before committing or taking the merge back",
                          told.empty() ? "" : "; ", base::fmt_hash(header.other_parent), on_disk, folder,
                          several ? "rename the one holding this side's files back to" : "rename it back to",
                          several ? folder + " and move the others away" : folder);
    }
    base::kestrine_log(LogLevel::Error, COMMIT_LOG_TARGET, "{}", told);
    co_return failed(CommitResult<void>(std::unexpected(error_set::LibraryErrorKind::make(error_set::LocalModifications{}))),
                     told);
  }
  // What this commit writes for the merge is the merge's own, noted in the
  // merge's record as the merge notes its writes: a commit killed once it
  // wrote a file leaves that file known by its identity, so that the next
  // commit finishes over it and a take-back takes it back.
  auto recording = begin_finishing_record(*context, header);
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  finish.provider->set_write_record(std::move(*recorded));
  // The deletions first, the deepest first: a folder's files go before the
  // folder, and the folder before a file the other side puts in its place.
  for (auto it = changes->rbegin(); it != changes->rend(); ++it) {
    const NodeChange& change = *it;
    if (change.action != NodeChangeAction::Delete || in_conflict(change)) continue;
    const bool folder = (change.from.flags & (node::flags::File | node::flags::Link)) == 0;
    auto deleting = folder ? finish_folder_deletion(finish, **mine, base_state.get(), change)
                           : finish_deletion(finish, **mine, base_state.get(), change);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  }
  // Then the folders the other side re-cased, before any file is written in
  // them: each file goes where its folder then stands, as the merge's did.
  for (const NodeChange& change : *changes) {
    if (in_conflict(change)) continue;
    const auto respelled = finish.respelled_folders.find(std::string(change.from.mapping.path.text()));
    if (respelled == finish.respelled_folders.end() || change.action != NodeChangeAction::Move) continue;
    auto respelling = finish_folder_respelled(finish, **mine, base_state.get(), change.from.mapping.path,
                                              change.to.mapping.path);
    auto respelled_done = co_await std::move(respelling);
    if (!respelled_done) co_return std::unexpected(std::move(respelled_done.error()));
  }
  auto filing = finish_files(finish, **mine, **theirs, base_state.get(), *changes, in_conflict);
  auto filed = co_await std::move(filing);
  if (!filed) co_return std::unexpected(std::move(filed.error()));
  {
    auto settling = settle_placing_names(finish);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
  }
  for (const std::string& path : finish.removed_since) {
    base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET,
                       "{} was written by the merge of {} and removed since: committed as removed", path,
                       base::fmt_hash(header.other_parent));
  }
  if (!finish.unwalked.empty()) {
    base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET,
                       "The stopped merge of {} noted paths that could not be walked to, left as they stand: {}",
                       base::fmt_hash(header.other_parent), fmt::join(finish.unwalked, "; "));
  }
  if (finish.taken + finish.merged + finish.conflicts.size() == 0) co_return CommitResult<void>{};

  // The state's blocks are written side by side: damage met while a later one is in flight may lie
  // on a piece an earlier one took as stored, so what they took as stored is read back at the end.
  immutable::StoreHandle writing = context->revision_store();
  writing.taken_as_stored = std::make_shared<storage::PiecesTakenAsStored>();
  auto serialize_state_awaitable = state::serialize_state(staged, writing);
  auto serialized = co_await std::move(serialize_state_awaitable);
  if (!serialized) co_return failed(std::move(serialized), FINISH_CONTEXT);
  if (!dry_run_setting()) {
    auto confirming = immutable::confirm_taken_as_stored(writing);
    immutable::ImmutableResult<void> confirmed = co_await std::move(confirming);
    if (!confirmed) co_return failed(std::move(confirmed), FINISH_CONTEXT);
  }
  auto stored = co_await anchor::store_staged_anchor(*context, *serialized);
  if (!stored) co_return failed(std::move(stored), FINISH_CONTEXT);
  auto flushed = co_await repository::flush_stores(*context);
  if (!flushed) co_return failed(std::move(flushed), FINISH_CONTEXT);
  base::kestrine_log(LogLevel::Info, COMMIT_LOG_TARGET,
                     "Finished the stopped merge of {}: {} files taken from it, {} merged as text, {} conflicts",
                     base::fmt_hash(header.other_parent), finish.taken, finish.merged, finish.conflicts.size());
  for (const std::string& path : finish.conflicts) {
    base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET,
                       "The stopped merge leaves a conflict in {}: resolve it, then commit", path);
  }
  co_return CommitResult<void>{};
}

}  // namespace kestrine::revision::commit
