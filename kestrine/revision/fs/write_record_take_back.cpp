// Taking an operation's writes back by its record of them.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/text/escaped.h"
#include "common/text/utf8.h"
#include "kestrine/base/log.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/fs/linked_way.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/storage/payload_file.h"

namespace kestrine::revision::fs {

namespace {

namespace stdfs = std::filesystem;
using base::LogLevel;

constexpr std::string_view TAKE_BACK_CONTEXT = "Failed to take back a write of the operation";
// Why a note is left whose step refused its path on the way (a link put there since the walk to it).
constexpr std::string_view REFUSED_BY_A_STEP = "refused on its way as it was taken back";

LibraryErrorKind take_back_error(const io::IoError& error, std::string_view path) {
  return error_set::with_context<LibraryErrorKind>(
             FsResult<void>(std::unexpected(filesystem_provider_error(error))),
             fmt::format("{} at {}", TAKE_BACK_CONTEXT, path))
      .error();
}

// Text of a path as it is, or quoted with its control characters escaped
// where it holds any (a NUL among them) or is no UTF-8.
std::string shown_text(std::string_view path) {
  const bool plain = vellumo::common::text::is_valid_utf8(path) &&
                     std::none_of(path.begin(), path.end(), [](char c) {
                       return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                     });
  if (plain) return std::string(path);
  return vellumo::common::text::quoted_with_escapes(vellumo::common::text::to_valid_utf8(path));
}

// A path as an answer names it (shown_text). One longer than any a working
// tree holds (a damaged record's, up to 64 KiB) is shown by its first and
// last SHOWN_END_BYTES with its length, so that what is told of a note stays
// within a few KiB.
constexpr std::size_t SHOWN_END_BYTES = 512;
std::string shown_path(std::string_view path) {
  if (path.size() <= paths::kMaxPathBytes) return shown_text(path);
  const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::size_t head = SHOWN_END_BYTES, tail = path.size() - SHOWN_END_BYTES;
  // Cut between characters: a sequence is at most 4 bytes.
  for (int k = 0; k < 3 && continuation(path[head]); ++k) --head;
  for (int k = 0; k < 3 && continuation(path[tail]); ++k) ++tail;
  return shown_text(path.substr(0, head)) + "..." + shown_text(path.substr(tail)) +
         fmt::format(" ({} bytes)", path.size());
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

// `act` run in the folder holding `path` (a repository path), opened from
// `root` down through real folders only, on a name in it: every step of a
// removal there stays in that folder, whatever the user puts on the way
// meanwhile. `none` where a link stands on the way or the way ends before.
// A folder's rename back to its old name (see move_folder_back_blocking).
struct FolderMoveBack {
  bool reached = true;  // both folders above the names reached with no link on the way
  io::IoResult<void> moved;
  bool other = false;   // what moved was not the folder noted: renamed back
  bool undone = true;   // and that rename back went
};

template <typename Value, typename Act>
io::IoResult<Value> in_folder_above(const stdfs::path& root, std::string_view path, Value none, const Act& act) {
  auto folder = open_folder_above_blocking(root, path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return none;
  return act((*folder)->get());
}

// The folder of `identity` at `from` (a repository path; `from_os` where it
// stands) renamed to `to` (`to_os`) only while nothing stands there, the
// folders above both names opened from `root` through real folders only.
// What the rename moved is looked at where it went: anything else than the
// folder (a link the user put at its name since) goes back.
FolderMoveBack move_folder_back_blocking(const stdfs::path& root, const std::string& from,
                                         const stdfs::path& from_os, const std::string& to, const stdfs::path& to_os,
                                         const FileIdentity& identity) {
  FolderMoveBack out;
  auto from_folder = open_folder_above_blocking(root, from);
  auto to_folder = open_folder_above_blocking(root, to);
  if (!from_folder || !to_folder) {
    out.moved = std::unexpected(!from_folder ? std::move(from_folder.error()) : std::move(to_folder.error()));
    return out;
  }
  if (!*from_folder || !*to_folder) {
    out.reached = false;
    return out;
  }
  const int from_at = (*from_folder)->get();
  const int to_at = (*to_folder)->get();
  const std::string from_name = from_os.filename().string();
  const std::string to_name = to_os.filename().string();
  out.moved = io::psync::rename_no_replace_at(from_at, from_name.c_str(), to_at, to_name.c_str(), from_os, to_os);
  if (!out.moved) return out;
  struct stat st {};
  if (::fstatat(to_at, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_dev) == identity.device &&
      static_cast<std::uint64_t>(st.st_ino) == identity.inode) {
    return out;
  }
  out.other = true;
  out.undone =
      io::psync::rename_no_replace_at(to_at, to_name.c_str(), from_at, from_name.c_str(), to_os, from_os).has_value();
  return out;
}

bool is_link_node(const node::Node& record) { return (record.flags & node::flags::Link) != 0; }
bool is_file_node(const node::Node& record) { return !is_link_node(record) && (record.flags & node::flags::File) != 0; }

class TakeBack {
 public:
  TakeBack(const repository::RepositoryContext& context, const FilesystemProvider& provider,
           state::RevisionStateHandle restored)
      : context_(context), provider_(provider), restored_(std::move(restored)) {}

  // Each folder the operation moved to a name that differs in letter case
  // only, found under yet another spelling of that name (the user renamed it
  // since): the very folder (its device and inode), where it stands now.
  // What the operation wrote inside it is looked for there. The notes go in
  // the order made, a folder's before those of the folders inside it: each
  // one is looked for below where the folders above it were found.
  boost::asio::awaitable<void> find_respelled_folders(const std::vector<RecordedWrite>& writes) {
    for (const RecordedWrite& write : writes) {
      if (write.step == WriteStep::MovedFolder || names_folder_made(write)) {
        known_folders_[write.path] = {write.identity.device, write.identity.inode};
      }
      if (write.step == WriteStep::Placed) placed_files_.insert({write.identity.device, write.identity.inode});
    }
    for (const RecordedWrite& write : writes) {
      if (write.step != WriteStep::MovedFolder || !recased_move(write)) continue;
      const std::string at = where_now(write.path);
      if (paths::plain_path_refusal(at)) continue;
      auto clearing = way_clear(at, false);
      if (const bool clear = co_await std::move(clearing); !clear) continue;
      auto os = provider_.os_path(paths::path_from_str(at));
      if (!os) continue;
      auto looking = io::symlink_metadata(*os);
      auto standing = co_await std::move(looking);
      if (standing && is_folder_noted(*standing, write)) {
        if (at != write.path) respelled_[write.path] = at;
        continue;
      }
      const std::pair<std::uint64_t, std::uint64_t> noted_folder{write.identity.device, write.identity.inode};
      auto finding = find_spelling(at, noted_folder);
      auto found = co_await std::move(finding);
      if (found) {
        respelled_[write.path] = *found;
        known_folders_[*found] = {write.identity.device, write.identity.inode};
      }
    }
    // Each folder known where the notes are now taken back: below a folder
    // found re-spelled, under that folder's spelling.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> moved_along;
    for (const auto& [path, identity] : known_folders_) {
      const std::string now = where_now(path);
      if (!now.empty() && now != path && known_folders_.count(now) == 0) moved_along.emplace(now, identity);
    }
    known_folders_.merge(moved_along);
  }

  // The re-cased folders that could not be reached where the operation wrote
  // in them (the folder, and where it stands or why it was not searched): the
  // take-back then fails, naming them.
  const std::vector<std::string>& unreached() const { return unreached_; }

  // The re-cased folders that could not be moved back to their old spelling
  // (the folder, where it stands, and why); the take-back then fails, naming them.
  const std::vector<std::string>& unreturned() const { return unreturned_; }

  // The links found where the operation wrote (on the way to a path it
  // wrote, or at the name of a folder it made or moved), never followed:
  // what it wrote beyond them stays, and the take-back fails, naming them.
  const std::vector<std::string>& linked() const { return linked_; }

  // The paths noted whose way from the root could not be walked (the path
  // and why): what the operation wrote there stays, and the take-back fails, naming them.
  const std::vector<std::string>& unwalked() const { return unwalked_; }

  // Each note taken back; where something else stands at its path (kept),
  // the folders the operation made or moved above it (and the one it names,
  // a folder made) are looked at where they stand: one re-spelled with
  // another folder at its name holds what the operation wrote there out of reach.
  boost::asio::awaitable<FsResult<void>> take_back(const RecordedWrite& noted) {
    const std::size_t kept_before = outcome_.kept;
    auto taking = take_back_one(noted);
    auto taken = co_await std::move(taking);
    const std::string at = where_now(noted.path);
    // A path refused is told once, with why, and never looked at: nothing of it is walked again.
    if (paths::plain_path_refusal(at)) co_return taken;
    // A step refused the path on its way (a link put there since the walk): only this note is left, and
    // told, by the link the walk finds there now or else as refused.
    const bool step_refused = !taken && taken.error().holds<error_set::InvalidPath>();
    if (step_refused) taken = FsResult<void>{};
    // A link put in the way while the note was taken back is told too: nothing went through it.
    if (taken) {
      auto clearing = way_clear(at, walks_itself(noted));
      const bool clear = co_await std::move(clearing);
      if (clear && step_refused) tell_unwalked(at, std::string(REFUSED_BY_A_STEP));
    }
    // Only where something else was kept at its path: a note taken back leaves nothing to reach.
    if (!taken || outcome_.kept == kept_before) co_return taken;
    auto looking_above = look_for_folder_above(at, names_folder_made(noted));
    co_await std::move(looking_above);
    co_return taken;
  }

  boost::asio::awaitable<FsResult<void>> take_back_one(const RecordedWrite& noted) {
    // At or below a folder found re-spelled, the note is taken back where the folder stands.
    RecordedWrite write = noted;
    write.path = where_now(noted.path);
    if (paths::plain_path_refusal(write.path)) {
      tell_unwalked(write.path, refusal_of(write.path));
      co_return FsResult<void>{};
    }
    // Never through a link: what stands beyond one is told, untouched.
    auto clearing = way_clear(write.path, walks_itself(write));
    if (const bool clear = co_await std::move(clearing); !clear) co_return FsResult<void>{};
    const paths::RepoPath path = paths::path_from_str(write.path);
    // A later placing of the same path settled it (the newest write is the
    // one on disk). A changed bit settles nothing: the file it was changed on
    // may be one the operation placed before, whose content goes back too.
    if (write.step == WriteStep::ModeSet && settled_.count(write.path) != 0) co_return FsResult<void>{};
    const bool settles = write.step == WriteStep::Placed || write.step == WriteStep::MovedFolder;
    if (settles && !settled_.insert(write.path).second) co_return FsResult<void>{};
    auto os = provider_.os_path(path);
    if (!os) co_return FsResult<void>{};  // no path the operation could have written
    auto looking = io::symlink_metadata(*os);
    auto standing = co_await std::move(looking);
    switch (write.step) {
      case WriteStep::Placed: {
        // A file, or a link the operation placed (a copy or a move of one):
        // either is known by the identity noted.
        const bool placed_entry = standing && (standing->is_file() || standing->is_link());
        if (!placed_entry || !(identity_of(*standing) == write.identity)) {
          // The write may have stopped before its rename: the file it noted
          // is then still under its temporary name, the operation's own.
          auto stray = co_await remove_unplaced(*os, write);
          if (!stray) co_return stray;
          // Another file stands there now (or none): not the operation's to touch.
          if (standing) keep(write.path);
          // A removal of it stopped midway may have left the file set aside:
          // the operation's goes; anything else (the user's file that came
          // to the name) goes back to it while the name is free, and is kept.
          auto settling = settle_set_aside(*os, write);
          auto settled = co_await std::move(settling);
          if (settled && !standing && io::is_absent(standing.error())) {
            auto looking_above = look_for_folder_above(write.path);
            co_await std::move(looking_above);
          }
          co_return settled;
        }
        if (standing->is_link()) {
          // A link the operation moved here goes back to where it stood,
          // while nothing stands there: no store holds it to write it again.
          auto returning = return_moved_link(*os, write);
          auto returned = co_await std::move(returning);
          if (!returned) co_return std::unexpected(std::move(returned.error()));
          if (*returned != LinkReturn::NotMoved) co_return FsResult<void>{};
        }
        auto restored = co_await restored_node(path);
        if (!restored) co_return std::unexpected(std::move(restored.error()));
        if (*restored && is_file_node(**restored)) {
          auto written = co_await provider_.write_node_file(path, **restored, context_);
          if (!written) co_return std::unexpected(std::move(written.error()));
        } else {
          // Removed only while it still is the very entry placed, matched
          // once it is set aside: a file the user put at the name since the
          // look above goes back to it and is kept.
          auto removing = [name = os->filename().string(), identity = write.identity, link = standing->is_link(),
                           noted_file = noted_file_of(write), root = provider_.root(), at = write.path]() {
            return in_folder_above(root, at, false, [&](int folder) {
              if (link) {
                return io::psync::remove_link_at_if_born(folder, name.c_str(), identity.device, identity.inode,
                                                         std::nullopt);
              }
              return io::psync::remove_entry_at_if(folder, name.c_str(), noted_file);
            });
          };
          auto removal = io::run_blocking<io::IoResult<bool>>(std::move(removing));
          auto removed = co_await std::move(removal);
          if (!removed) co_return std::unexpected(take_back_error(removed.error(), write.path));
          if (!*removed) {
            auto looking_again = io::symlink_metadata(*os);
            auto now = co_await std::move(looking_again);
            if (now || !io::is_absent(now.error())) keep(write.path);
            if (!now && io::is_absent(now.error())) {
              // Gone from under the removal: a folder above it re-spelled meanwhile takes it along.
              auto looking_above = look_for_folder_above(write.path);
              co_await std::move(looking_above);
            }
            co_return FsResult<void>{};
          }
        }
        ++outcome_.taken_back;
        co_return FsResult<void>{};
      }
      case WriteStep::Removed:
      case WriteStep::RemovedTree: {
        // What the operation removed comes back only where nothing stands.
        auto restoring = restore_missing(path, write.step == WriteStep::RemovedTree);
        auto restored = co_await std::move(restoring);
        if (!restored) co_return restored;
        co_return FsResult<void>{};
      }
      case WriteStep::ModeSet: {
        if (!standing || !standing->is_file() || !(identity_of(*standing) == write.identity)) {
          if (standing) keep(write.path);
          if (!standing && io::is_absent(standing.error())) {
            auto looking_above = look_for_folder_above(write.path);
            co_await std::move(looking_above);
          }
          co_return FsResult<void>{};
        }
        auto restored = co_await restored_node(path);
        if (!restored) co_return std::unexpected(std::move(restored.error()));
        if (!*restored || !is_file_node(**restored)) co_return FsResult<void>{};
        auto set = co_await provider_.set_file_mode(path, static_cast<std::uint8_t>((*restored)->mode & 1));
        if (!set) co_return set;
        ++outcome_.taken_back;
        co_return FsResult<void>{};
      }
      case WriteStep::MadeFolder: {
        // The notes of what a making made come after its note of the making:
        // newest first, they are met first and settle it.
        const bool identified = names_folder_made(write);
        if (identified && !write.source.empty()) made_known_.insert(write.source);
        if (!identified && made_known_.erase(write.path) != 0) co_return FsResult<void>{};
        if (!standing && io::is_absent(standing.error())) {
          auto looking_above = look_for_folder_above(write.path);
          co_await std::move(looking_above);
        }
        auto restored = co_await restored_node(path);
        if (!restored) co_return std::unexpected(std::move(restored.error()));
        // A folder the revision holds stays; one where it holds a file goes, for the file to come back.
        if (*restored && !is_file_node(**restored)) co_return FsResult<void>{};
        if (identified) {
          auto removing = remove_made_folder(*os, write, standing);
          co_return co_await std::move(removing);
        }
        // A making noted with nothing of what it made (a stop right after
        // the making, or a record from before folders were known by their
        // identity): the empty folders at the name are all there is to go by.
        auto removing = remove_empty_folders(*os);
        co_await std::move(removing);
        co_return FsResult<void>{};
      }
      case WriteStep::MovedFolder: {
        // Where it goes back to is not a path of plain names below the root:
        // it stays where it was moved, told there (never only by its old path).
        if (paths::plain_path_refusal(write.source)) {
          tell_unwalked(write.path, "moved from " + shown_path(write.source) + ", " + refusal_of(write.source));
          co_return FsResult<void>{};
        }
        stdfs::path folder_os = *os;
        std::string folder_at = write.path;
        io::IoResult<io::FileInfo> folder_standing = standing;
        if (!standing && io::is_absent(standing.error())) {
          // Re-spelled by the user since the take-back looked: the very
          // folder (its device and inode) under another spelling of its name.
          const std::pair<std::uint64_t, std::uint64_t> noted_folder{write.identity.device, write.identity.inode};
          auto finding = find_spelling(write.path, noted_folder);
          auto found = co_await std::move(finding);
          if (!found) {
            auto looking_above = look_for_folder_above(write.path);
            co_await std::move(looking_above);
            co_return FsResult<void>{};
          }
          auto found_os = provider_.os_path(paths::path_from_str(*found));
          if (!recased_move(noted) || !found_os) {
            not_reached(write.path, "standing at " + *found);
            co_return FsResult<void>{};
          }
          folder_os = *found_os;
          folder_at = *found;
          auto looking_there = io::symlink_metadata(folder_os);
          folder_standing = co_await std::move(looking_there);
        }
        const bool same_folder = folder_standing && is_folder_noted(*folder_standing, write);
        if (!same_folder) {
          if (folder_standing) keep(write.path);
          co_return FsResult<void>{};
        }
        // Its old name below where the folders above it stand now.
        const std::string source_now = where_now(write.source);
        if (paths::plain_path_refusal(source_now)) {
          tell_unwalked(write.path, "moved from " + shown_path(source_now) + ", " + refusal_of(source_now));
          co_return FsResult<void>{};
        }
        auto clearing_source = way_clear(source_now, false);
        if (const bool clear = co_await std::move(clearing_source); !clear) co_return FsResult<void>{};
        const paths::RepoPath source = paths::path_from_str(source_now);
        auto source_os = provider_.os_path(source);
        if (!source_os) co_return FsResult<void>{};
        auto looking_back = io::symlink_metadata(*source_os);
        auto there = co_await std::move(looking_back);
        // A folder re-cased that cannot go back to its old spelling is told:
        // left as it stands, it keeps the operation's spelling (or the user's
        // since) over the revision's, which no take-back answers as done.
        const auto not_back = [&](std::string why) {
          unreturned_.push_back(fmt::format("{} (standing at {}, {})", write.source, write.path, why));
        };
        // The very folder at its old name: the user spelled it back so since
        // (found there by its identity), and it stands where it goes.
        if (there && is_folder_noted(*there, write)) co_return FsResult<void>{};
        if (there) {
          if (recased_move(noted)) {
            not_back("something else stands at " + source_now);
          } else {
            keep(write.path);
          }
          co_return FsResult<void>{};
        }
        // Back to its old name only while nothing stands there: whatever came
        // there since the look stays, and so does the folder.
        // The rename, the look at what it moved and its undoing run in the
        // folders reached from the root (never through a link put on the way since).
        auto moving_job = [root = provider_.root(), folder_at, source_now, from_os = folder_os, to_os = *source_os,
                           identity = write.identity]() {
          return move_folder_back_blocking(root, folder_at, from_os, source_now, to_os, identity);
        };
        auto moving = io::run_blocking<FolderMoveBack>(std::move(moving_job));
        const FolderMoveBack move_back = co_await std::move(moving);
        // A link put on the way since the look: told once the note is taken back.
        if (!move_back.reached) co_return FsResult<void>{};
        const io::IoResult<void>& moved = move_back.moved;
        if (!moved && moved.error().kind() == io::IoErrorKind::AlreadyExists) {
          if (recased_move(noted)) {
            not_back("something else came to stand at " + source_now);
          } else {
            keep(write.path);
          }
          co_return FsResult<void>{};
        }
        if (!moved && recased_move(noted)) {
          not_back(moved.error().to_string());
          co_return FsResult<void>{};
        }
        if (!moved) co_return std::unexpected(take_back_error(moved.error(), write.path));
        // What the rename moved is looked at: where something else had taken
        // the folder's place since the look (a link the user put there, the
        // folder moved away), it goes back to its name and the folder is told.
        if (move_back.other) {
          tell_linked(fmt::format("{} (something else took the folder's place as it was moved back to {}{})",
                                  write.path, source_now, move_back.undone ? "" : ", and stands there now"));
          co_return FsResult<void>{};
        }
        ++outcome_.taken_back;
        co_return FsResult<void>{};
      }
      case WriteStep::Temporary: {
        // Only while the very file made stands at its name (or the very
        // link, for a copy of a link): anything else there (the user's, a
        // folder) is never touched. Its device and inode are all the look
        // here goes by; the removal asks its birth time too, where noted: a
        // file made since at the name may have been given the inode of the
        // one noted, freed meanwhile, and is the user's.
        const bool link = standing && standing->is_link();
        const bool same_file = standing && (standing->is_file() || link) && standing->volume_serial_number &&
                               standing->file_index && *standing->volume_serial_number == write.identity.device &&
                               *standing->file_index == write.identity.inode;
        if (!same_file) {
          // A rename stopped between its two steps leaves the file under its placing name.
          auto placing = settle_placing(*os, write);
          if (auto placed = co_await std::move(placing); !placed) co_return placed;
          // A removal stopped midway may have left the file (or the user's) set aside.
          auto settling = settle_set_aside(*os, write);
          auto settled = co_await std::move(settling);
          // A temporary that went on to be placed is gone from its name, and
          // its file is the placing's to take back.
          const bool placed_on = placed_files_.count({write.identity.device, write.identity.inode}) != 0;
          if (settled && !placed_on && !standing && io::is_absent(standing.error())) {
            auto looking_above = look_for_folder_above(write.path);
            co_await std::move(looking_above);
          }
          co_return settled;
        }
        auto removing = [name = os->filename().string(), identity = write.identity, born = noted_birth_time(write),
                         link, noted_file = noted_file_of(write), root = provider_.root(), at = write.path]() {
          return in_folder_above(root, at, false, [&](int folder) {
            if (link) {
              return io::psync::remove_link_at_if_born(folder, name.c_str(), identity.device, identity.inode, born);
            }
            return io::psync::remove_entry_at_if(folder, name.c_str(), noted_file);
          });
        };
        auto removal = io::run_blocking<io::IoResult<bool>>(std::move(removing));
        auto removed = co_await std::move(removal);
        if (!removed) co_return std::unexpected(take_back_error(removed.error(), write.path));
        if (*removed) {
          ++outcome_.taken_back;
          co_return FsResult<void>{};
        }
        auto looking_again = io::symlink_metadata(*os);
        auto now = co_await std::move(looking_again);
        if (now || !io::is_absent(now.error())) {
          base::kestrine_log(LogLevel::Info, FS_LOG_TARGET,
                             "The file at {} is not the temporary the operation made there, kept", write.path);
          keep(write.path);
        } else {
          auto looking_above = look_for_folder_above(write.path);
          co_await std::move(looking_above);
        }
        co_return FsResult<void>{};
      }
    }
    co_return FsResult<void>{};
  }

  TakeBackOutcome outcome() && { return std::move(outcome_); }

  // The removals the operation noted, by the entry's device and inode: where
  // a link it moved came from is among them.
  void note_removed(const RecordedWrite& write) {
    if (write.step == WriteStep::Removed) removed_[{write.identity.device, write.identity.inode}].push_back(&write);
  }

 private:
  enum class LinkReturn : std::uint8_t { NotMoved, Returned, Kept };

  // The link at `os` (the one `write` noted) renamed back to the path the
  // operation removed it from, only where nothing stands there now (it is
  // then kept where it is, as another's would be). NotMoved: no removal of
  // it was noted, it is the operation's own copy.
  boost::asio::awaitable<FsResult<LinkReturn>> return_moved_link(const stdfs::path& os, const RecordedWrite& write) {
    const auto found = removed_.find({write.identity.device, write.identity.inode});
    if (found == removed_.end()) co_return LinkReturn::NotMoved;
    // The link's target as it stands now: the removal that moved it names
    // that target, as its placing does.
    auto reading = [link = os]() { return read_link_target_blocking(link); };
    auto blocking = io::run_blocking<io::IoResult<std::string>>(std::move(reading));
    auto read = co_await std::move(blocking);
    if (!read) co_return std::unexpected(take_back_error(read.error(), write.path));
    const std::string target = std::move(*read);
    const RecordedWrite* removal = nullptr;
    for (const RecordedWrite* noted : found->second) {
      if (moved_link_removal(*noted, write, target)) removal = noted;  // the newest one noted
    }
    if (removal == nullptr) co_return LinkReturn::NotMoved;
    auto clearing = way_clear(removal->path, false);
    if (const bool clear = co_await std::move(clearing); !clear) {
      keep(write.path);
      co_return LinkReturn::Kept;
    }
    auto from_os = provider_.os_path(paths::path_from_str(removal->path));
    if (!from_os) co_return LinkReturn::NotMoved;
    auto moving = provider_.calls().rename_no_replace(os, *from_os);
    auto moved = co_await std::move(moving);
    if (!moved && moved.error().kind() == io::IoErrorKind::AlreadyExists) {
      keep(write.path);
      co_return LinkReturn::Kept;
    }
    if (!moved) co_return std::unexpected(take_back_error(moved.error(), write.path));
    ++outcome_.taken_back;
    co_return LinkReturn::Returned;
  }

  // Whether `removal` is the note of the link `placed` names moving away
  // from its old path: the whole identity the two notes hold is the same
  // (device, inode, size, time and bits: a rename keeps them all), and the
  // removal names the link's target, which is `target` now. A removal of
  // another entry whose inode the link came to reuse (a file the operation
  // removed before it copied a link) is no move: that file comes back from
  // the revision, and the link is taken back as the operation's copy. Every
  // link the working copy places (moved or copied) has its target noted; a
  // record written before links carried theirs has neither note marked, and
  // there the whole identity, a link's bits included, is all there is.
  static bool moved_link_removal(const RecordedWrite& removal, const RecordedWrite& placed, const std::string& target) {
    if (removal.path == placed.path || paths::plain_path_refusal(removal.path)) return false;
    const FileIdentity& a = removal.identity;
    const FileIdentity& b = placed.identity;
    if (!(a == b) || a.mode != b.mode) return false;
    const std::optional<std::string> removed_target = link_target_of(removal.source);
    const std::optional<std::string> placed_target = link_target_of(placed.source);
    if (placed_target) return removed_target && *removed_target == *placed_target && *placed_target == target;
    return !removed_target && a.mode && *a.mode == 0777;
  }

  // Whether a regular file is the one `write` notes: a temporary by its
  // device, inode and birth time where noted (its writes change its size and
  // time after its note), any other by its whole identity.
  static io::psync::OwnEntry noted_file_of(const RecordedWrite& write) {
    if (write.step == WriteStep::Temporary) {
      return [write](int folder, const char* name, const struct stat& st) {
        return S_ISREG(st.st_mode) && is_noted_temporary_at(write, folder, name, st);
      };
    }
    return [identity = write.identity](int, const char*, const struct stat& st) {
      return S_ISREG(st.st_mode) && identity_of(io::file_info_from_stat(st, true)) == identity;
    };
  }

  // The repository path of the folder of `identity` standing beside `path`
  // under another spelling of its last name; none where no such folder
  // stands. Each entry of that spelling is looked at as the folder is read,
  // none held: however many spellings stand side by side, none is left
  // unsearched. A folder that cannot be read is told (unreached) and none answered.
  boost::asio::awaitable<std::optional<std::string>> find_spelling(std::string path,
                                                                   std::pair<std::uint64_t, std::uint64_t> identity) {
    auto os = provider_.os_path(paths::path_from_str(path));
    if (!os) co_return std::optional<std::string>();
    const stdfs::path parent_os = os->parent_path();
    const std::string_view name = paths::path_file_name(path);
    const std::uint64_t folded = fsutil::folded_name_hash(name);
    const std::string given(name);
    std::function<bool(std::string_view)> left_out = [folded, given, parent_os, identity](std::string_view entry) {
      if (entry == given || fsutil::folded_name_hash(entry) != folded) return true;
      struct stat st {};
      if (::lstat((parent_os / std::string(entry)).c_str(), &st) != 0) return true;
      return !S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != identity.first ||
             static_cast<std::uint64_t>(st.st_ino) != identity.second;
    };
    auto listing = io::read_dir_names_up_to(parent_os, 0, std::move(left_out));
    auto listed = co_await std::move(listing);
    if (!listed) {
      not_reached(path, "its spellings could not be searched: " + listed.error().to_string());
      co_return std::optional<std::string>();
    }
    if (listed->empty()) co_return std::optional<std::string>();
    const std::string_view parent = paths::parent_text_or_empty(path);
    co_return parent.empty() ? listed->front() : std::string(parent) + "/" + listed->front();
  }

  // `path` found at none of its folders' spellings of the note: where a
  // folder above it is missing while that folder (the one the operation
  // made or moved, known by its identity; for any other, a folder of that
  // name in any letter case) stands under another spelling, the user
  // re-cased it since the take-back looked, and what the operation wrote
  // there was not reached: told (unreached). A folder removed is nothing to reach.
  // A folder the operation made or moved that stands at its name as another
  // folder (the user's, made there once the operation's was re-spelled) is
  // as much out of reach: the operation's is searched for under the other
  // spellings. `itself`: `path` is a folder the operation made, looked at too.
  boost::asio::awaitable<void> look_for_folder_above(std::string path, bool itself = false) {
    std::string above;
    std::vector<std::string_view> components = paths::split_path_components(paths::parent_text_or_empty(path));
    if (itself) components.push_back(paths::path_file_name(path));
    for (std::string_view component : components) {
      const std::string outer = above;
      if (!above.empty()) above += '/';
      above += component;
      auto os = provider_.os_path(paths::path_from_str(above));
      if (!os) co_return;
      auto looking = io::symlink_metadata(*os);
      auto standing = co_await std::move(looking);
      if (standing && standing->is_dir()) {
        const auto known = known_folders_.find(above);
        const bool another = known != known_folders_.end() &&
                             !(standing->volume_serial_number && standing->file_index &&
                               *standing->volume_serial_number == known->second.first &&
                               *standing->file_index == known->second.second);
        if (!another) continue;
        if (!missing_searched_.insert(above).second) co_return;
        auto finding = find_spelling(above, known->second);
        auto found = co_await std::move(finding);
        if (found) not_reached(above, "standing at " + *found);
        co_return;
      }
      if (itself && above.size() == path.size()) co_return;  // the folder made, gone: nothing of it to reach
      if (standing || !io::is_absent(standing.error())) co_return;  // no folder: nothing of it to reach
      // Searched once for all the notes below it.
      if (!missing_searched_.insert(above).second) co_return;
      const auto known = known_folders_.find(above);
      if (known != known_folders_.end()) {
        auto finding = find_spelling(above, known->second);
        auto found = co_await std::move(finding);
        if (found) not_reached(above, "standing at " + *found);
        co_return;
      }
      const std::uint64_t folded = fsutil::folded_name_hash(component);
      const stdfs::path folder = os->parent_path();
      std::function<bool(std::string_view)> left_out = [folded, folder](std::string_view entry) {
        if (fsutil::folded_name_hash(entry) != folded) return true;
        struct stat st {};
        return ::lstat((folder / std::string(entry)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
      };
      auto listing = io::read_dir_names_up_to(folder, 0, std::move(left_out));
      auto listed = co_await std::move(listing);
      if (!listed) {
        not_reached(above, "its spellings could not be searched: " + listed.error().to_string());
      } else if (!listed->empty()) {
        not_reached(above, "standing at " + (outer.empty() ? listed->front() : outer + "/" + listed->front()));
      }
      co_return;
    }
  }

  // Whether a note's own name is walked too: the folder it made or moved
  // stands there (any other entry there is known by its identity, a link too).
  static bool walks_itself(const RecordedWrite& write) {
    return write.step == WriteStep::MovedFolder || names_folder_made(write);
  }

  // Whether the way to `path` (and with `itself` its own name) holds no
  // link; a link there is told (linked), with where the folder the operation
  // made or moved at its name stands now where it is found by its identity.
  // A way that could not be walked (a path not of plain names below the
  // root, a root that does not open as a folder) is told too (unwalked):
  // nothing of the path is touched.
  boost::asio::awaitable<bool> way_clear(std::string path, bool itself) {
    auto looking = [root = provider_.root(), path, itself]() { return link_on_way_blocking(root, path, itself); };
    auto blocking = io::run_blocking<io::IoResult<std::optional<LinkOnWay>>>(std::move(looking));
    const io::IoResult<std::optional<LinkOnWay>> walked = co_await std::move(blocking);
    if (!walked) {
      tell_unwalked(path, walked.error().to_string());
      co_return false;
    }
    const std::optional<LinkOnWay>& link = *walked;
    if (!link) co_return true;
    if (!links_seen_.insert(link->path).second) co_return false;
    std::string where;
    const auto known = known_folders_.find(link->path);
    if (known != known_folders_.end()) {
      auto finding = find_spelling(link->path, known->second);
      auto found = co_await std::move(finding);
      if (found) {
        where = "; the folder it stood for stands at " + *found;
      } else {
        auto following = folder_at_target(*link, known->second);
        where = co_await std::move(following);
      }
    }
    tell_linked(fmt::format("{} (a link to {}{})", link->path, link->target, where));
    co_return false;
  }

  // Told once each path, the first few by name and the rest by their count.
  void tell_unwalked(const std::string& path, const std::string& why) {
    if (!unwalked_seen_.insert(path).second) return;
    const std::string told = fmt::format("{} ({})", shown_path(path), why);
    base::kestrine_log(LogLevel::Warn, FS_LOG_TARGET, "A path the operation wrote could not be walked to, left: {}",
                       told);
    if (unwalked_.size() < MAX_KEPT_PATHS_TOLD) {
      unwalked_.push_back(told);
      return;
    }
    ++unwalked_untold_;
    const std::string more = fmt::format("and {} more", unwalked_untold_);
    if (unwalked_untold_ == 1) {
      unwalked_.push_back(more);
    } else {
      unwalked_.back() = more;
    }
  }

  // Why a path noted is none the take-back walks to (paths::plain_path_refusal).
  static std::string refusal_of(std::string_view path) {
    if (path.empty()) return "no path noted";
    return std::string(paths::plain_path_refusal(path).value_or(NOT_A_PATH_BELOW_THE_ROOT));
  }

  // Told once each, the first few by name.
  void tell_linked(const std::string& told) {
    base::kestrine_log(LogLevel::Warn, FS_LOG_TARGET, "A link stands where the operation wrote, not followed: {}", told);
    if (linked_.size() < MAX_KEPT_PATHS_TOLD) {
      linked_.push_back(told);
    } else if (linked_.size() == MAX_KEPT_PATHS_TOLD) {
      linked_.push_back("and more");
    }
  }

  // Where the folder of `identity` stands, told after the link: at the
  // repository path `link` points to, where that is a path of the tree
  // (relative, staying inside it) reached with no link on its way, or at
  // the place outside the tree it points to (the user moved the folder out
  // and linked it back); otherwise that it is not there. Only looked at,
  // never walked through.
  boost::asio::awaitable<std::string> folder_at_target(const LinkOnWay& link,
                                                       std::pair<std::uint64_t, std::uint64_t> identity) {
    const std::string missing = "; the folder it stood for is not there";
    if (link.target.empty()) co_return missing;
    const std::string_view parent = paths::parent_text_or_empty(link.path);
    const std::string joined_path =
        (stdfs::path(std::string(parent)) / link.target).lexically_normal().generic_string();
    const bool in_tree = link.target.front() != '/' && !joined_path.empty() && joined_path.rfind("..", 0) != 0 &&
                         !paths::plain_path_refusal(joined_path);
    const stdfs::path pointed = link.target.front() == '/'
                                    ? stdfs::path(link.target)
                                    : (provider_.root() / std::string(parent) / link.target).lexically_normal();
    auto looking = [root = provider_.root(), joined_path, pointed, in_tree, identity]() -> bool {
      if (in_tree) {
        // Only where it is reached with no link on the way (and the way could be walked).
        const auto walked = link_on_way_blocking(root, joined_path, true);
        if (!walked || *walked) return false;
      }
      struct stat st {};
      return ::lstat((in_tree ? root / joined_path : pointed).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
             static_cast<std::uint64_t>(st.st_dev) == identity.first &&
             static_cast<std::uint64_t>(st.st_ino) == identity.second;
    };
    auto blocking = io::run_blocking<bool>(std::move(looking));
    if (const bool there = co_await std::move(blocking); !there) co_return missing;
    if (in_tree) co_return "; the folder it stood for stands at " + joined_path;
    co_return "; the folder it stood for stands outside the working tree at " + pointed.string();
  }

  // Told once each, the first few by name and the rest by their count.
  void not_reached(const std::string& folder, const std::string& why) {
    const std::string told = fmt::format("{} ({})", folder, why);
    if (!unreached_seen_.insert(told).second) return;
    if (unreached_.size() < MAX_KEPT_PATHS_TOLD) {
      unreached_.push_back(told);
      return;
    }
    ++unreached_untold_;
    const std::string more = fmt::format("and {} more", unreached_untold_);
    if (unreached_untold_ == 1) {
      unreached_.push_back(more);
    } else {
      unreached_.back() = more;
    }
  }

  // The placing names where a file not the operation's was found (told once each).
  std::set<std::string> placings_kept_;
  // The re-cased folders found under another spelling: the noted path -> where it stands.
  std::map<std::string, std::string> respelled_;
  std::vector<std::string> unreturned_;
  std::vector<std::string> unreached_;
  std::vector<std::string> linked_;
  std::set<std::string> links_seen_;
  std::vector<std::string> unwalked_;
  std::set<std::string> unwalked_seen_;
  std::size_t unwalked_untold_ = 0;
  std::size_t unreached_untold_ = 0;
  std::set<std::string> unreached_seen_;
  // The folders found missing whose spellings were searched.
  std::set<std::string> missing_searched_;
  // The folders the operation made or moved, by their paths (noted, and
  // where one was found re-spelled): their device and inode.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> known_folders_;
  // The files noted placed, by their device and inode.
  std::set<std::pair<std::uint64_t, std::uint64_t>> placed_files_;

  // Whether a folder move only changed the letter case of the folder's last name.
  static bool recased_move(const RecordedWrite& write) {
    if (write.step != WriteStep::MovedFolder || write.source == write.path) return false;
    if (paths::parent_text_or_empty(write.source) != paths::parent_text_or_empty(write.path)) return false;
    return fsutil::folded_name_hash(paths::path_file_name(write.source)) ==
           fsutil::folded_name_hash(paths::path_file_name(write.path));
  }
  static bool is_folder_noted(const io::FileInfo& standing, const RecordedWrite& write) {
    return standing.is_dir() && standing.volume_serial_number && standing.file_index &&
           *standing.volume_serial_number == write.identity.device && *standing.file_index == write.identity.inode;
  }
  // `path` with a folder found re-spelled at or above it spelled as it stands.
  // The deepest such folder counts: one found inside another is known by where it stands itself.
  std::string where_now(const std::string& path) const {
    const std::pair<const std::string, std::string>* deepest = nullptr;
    for (const auto& found : respelled_) {
      const std::string& noted = found.first;
      const bool below = path == noted || (path.size() > noted.size() && path.compare(0, noted.size(), noted) == 0 &&
                                           path[noted.size()] == '/');
      if (below && (!deepest || noted.size() > deepest->first.size())) deepest = &found;
    }
    return deepest ? deepest->second + path.substr(deepest->first.size()) : path;
  }

  void keep(const std::string& path) {
    ++outcome_.kept;
    if (outcome_.kept_paths.size() < MAX_KEPT_PATHS_TOLD) outcome_.kept_paths.push_back(path);
  }

  // The file noted as placed at `os`, found under the temporary name its
  // write goes through (the rename never ran), removed; anything else there
  // stays. What is removed is what was looked at: the entry is moved aside
  // first and only then compared with the note (io::psync::remove_file_if),
  // so a file put at the name meanwhile is never the one that goes.
  boost::asio::awaitable<FsResult<void>> remove_unplaced(const stdfs::path& os, const RecordedWrite& write) {
    const stdfs::path temporary = storage::temporary_path_for(os);
    // Or the rename stopped between its two steps, the file under its placing name.
    auto placing = settle_placing(temporary, write);
    if (auto placed = co_await std::move(placing); !placed) co_return placed;
    auto looking = io::symlink_metadata(temporary);
    auto standing = co_await std::move(looking);
    if (!standing || !standing->is_file() || !(identity_of(*standing) == write.identity)) {
      // A removal stopped midway may have left the file (or the user's) set aside.
      auto settling = settle_set_aside(temporary, write);
      co_return co_await std::move(settling);
    }
    auto removing = [name = temporary.filename().string(), identity = write.identity, root = provider_.root(),
                     at = write.path]() {
      return in_folder_above(root, at, false, [&](int folder) {
        return io::psync::remove_file_at_if(folder, name.c_str(), [&identity](const struct stat& st) {
          return S_ISREG(st.st_mode) && identity_of(io::file_info_from_stat(st, true)) == identity;
        });
      });
    };
    auto removal = io::run_blocking<io::IoResult<bool>>(std::move(removing));
    auto removed = co_await std::move(removal);
    if (!removed) co_return std::unexpected(take_back_error(removed.error(), write.path));
    if (*removed) ++outcome_.taken_back;
    co_return FsResult<void>{};
  }

  // The file noted, left under the placing name of `temporary` (beside it,
  // named from the file's identity) by a rename over its destination stopped
  // between its two steps: removed, looked at as it goes (io::psync::
  // remove_file_if). Anything else there is not the operation's: it stays
  // at that name and is told as kept.
  boost::asio::awaitable<FsResult<void>> settle_placing(const stdfs::path& temporary, const RecordedWrite& write) {
    const auto noted_file = noted_file_of(write);
    const stdfs::path placing =
        io::psync::placing_path_of(temporary, io::psync::FileIdentityPair{write.identity.device, write.identity.inode});
    // A name too long for the placing form: that rename went in one step.
    if (placing.filename().native().size() > NAME_MAX) co_return FsResult<void>{};
    auto looking = io::symlink_metadata(placing);
    auto standing = co_await std::move(looking);
    if (!standing && io::is_absent(standing.error())) co_return FsResult<void>{};
    auto removing = [name = placing.filename().string(), noted_file, root = provider_.root(), at = write.path]() {
      return in_folder_above(root, at, false,
                             [&](int folder) { return io::psync::remove_entry_at_if(folder, name.c_str(), noted_file); });
    };
    auto removal = io::run_blocking<io::IoResult<bool>>(std::move(removing));
    auto removed = co_await std::move(removal);
    if (!removed) co_return std::unexpected(take_back_error(removed.error(), write.path));
    if (*removed) {
      ++outcome_.taken_back;
      co_return FsResult<void>{};
    }
    auto looking_again = io::symlink_metadata(placing);
    auto still = co_await std::move(looking_again);
    if ((still || !io::is_absent(still.error())) && placings_kept_.insert(placing.string()).second) {
      base::kestrine_log(LogLevel::Warn, FS_LOG_TARGET,
                         "A file not the operation's stands at the placing name of {}, kept: {}", write.path,
                         placing.filename().string());
      keep(write.path);
    }
    co_return FsResult<void>{};
  }

  // What a removal stopped between its steps left at the set-aside name of
  // `at`: the file noted goes; anything else goes back to its name when that
  // is free (and is told as kept); where it cannot, the error names where it stays.
  boost::asio::awaitable<FsResult<void>> settle_set_aside(const stdfs::path& at, const RecordedWrite& write) {
    auto settling = [name = at.filename().string(), noted_file = noted_file_of(write), root = provider_.root(),
                     path = write.path]() {
      return in_folder_above(root, path, io::psync::SetAsideOutcome::Nothing, [&](int folder) {
        return io::psync::settle_set_aside_entry_at(folder, name.c_str(), noted_file);
      });
    };
    auto settlement = io::run_blocking<io::IoResult<io::psync::SetAsideOutcome>>(std::move(settling));
    auto settled = co_await std::move(settlement);
    if (!settled) co_return std::unexpected(take_back_error(settled.error(), write.path));
    if (*settled == io::psync::SetAsideOutcome::Removed) ++outcome_.taken_back;
    if (*settled == io::psync::SetAsideOutcome::PutBack) {
      base::kestrine_log(LogLevel::Warn, FS_LOG_TARGET,
                         "A file a stopped removal set aside is back at its name, kept as another's: {}", write.path);
      keep(write.path);
    }
    co_return FsResult<void>{};
  }

  // The node the revision holds at `path`, found as the revision finds a
  // name (whatever its letter case), and the path as the revision spells it.
  struct HeldNode {
    std::uint32_t id = 0;
    std::string spelled;
  };
  boost::asio::awaitable<FsResult<std::optional<HeldNode>>> held_at(const paths::RepoPath& path) {
    HeldNode held;
    for (std::string_view component : paths::split_path_components(path.text())) {
      auto child = co_await state::find_child_by_hash(*restored_, held.id, fsutil::folded_name_hash(component));
      if (!child || !node::is_real_node(*child)) co_return std::optional<HeldNode>();
      auto name = co_await state::node_name_by_id(*restored_, *child);
      if (!name) {
        co_return error_set::with_context<LibraryErrorKind>(
            FsResult<std::optional<HeldNode>>(std::unexpected(LibraryErrorKind(std::move(name.error())))),
            "Failed reading a name the working copy's revision holds");
      }
      if (!held.spelled.empty()) held.spelled += '/';
      held.spelled += *name;
      held.id = *child;
    }
    if (held.spelled.empty()) co_return std::optional<HeldNode>();
    co_return std::optional<HeldNode>(std::move(held));
  }

  // The revision's node at `path` spelled exactly so. On the working tree a
  // name in another letter case is another file: `X` the operation placed
  // beside the revision's `x` (a case-only rename) is no file of the
  // revision's, and its take-back removes it rather than filling it with
  // `x`'s content.
  boost::asio::awaitable<FsResult<std::optional<node::Node>>> restored_node(const paths::RepoPath& path) {
    auto holding = held_at(path);
    auto held = co_await std::move(holding);
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (!*held || (*held)->spelled != path.text()) co_return std::optional<node::Node>();
    auto record = co_await state::get_node(*restored_, (*held)->id);
    if (!record) {
      co_return error_set::with_context<LibraryErrorKind>(
          FsResult<std::optional<node::Node>>(std::unexpected(LibraryErrorKind(std::move(record.error())))),
          "Failed loading the node the working copy's revision holds");
    }
    co_return std::optional<node::Node>(*record);
  }

  // The revision's node at `path` written where nothing stands, and with
  // `below` everything it holds below a folder there, where nothing stands;
  // links (nested repositories) are left to their own syncs. It is written
  // back under the revision's spelling, whichever one the operation named it
  // by: the revision's `x`, never an `X` beside it.
  boost::asio::awaitable<FsResult<void>> restore_missing(const paths::RepoPath& path, bool below) {
    auto holding = held_at(path);
    auto held = co_await std::move(holding);
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (!*held) co_return FsResult<void>{};
    std::vector<std::pair<std::uint32_t, std::string>> pending{{(*held)->id, std::move((*held)->spelled)}};
    while (!pending.empty()) {
      auto [id, text] = std::move(pending.back());
      pending.pop_back();
      auto record = co_await state::get_node(*restored_, id);
      if (!record) {
        co_return error_set::with_context<LibraryErrorKind>(
            FsResult<void>(std::unexpected(LibraryErrorKind(std::move(record.error())))),
            "Failed loading the node the working copy's revision holds");
      }
      if (is_link_node(*record)) continue;
      // A name the working tree cannot hold (a revision of another system's): that entry is left, and told.
      if (paths::plain_path_refusal(text)) {
        tell_unwalked(text, refusal_of(text));
        continue;
      }
      const paths::RepoPath at = paths::path_from_str(text);
      auto os = provider_.os_path(at);
      if (!os) continue;
      auto looking = io::symlink_metadata(*os);
      auto standing = co_await std::move(looking);
      if (is_file_node(*record)) {
        if (standing) continue;
        auto written = co_await provider_.write_node_file(at, *record, context_);
        if (!written) co_return std::unexpected(std::move(written.error()));
        ++outcome_.taken_back;
        continue;
      }
      if (!standing) {
        auto made = co_await provider_.create_directories(at);
        if (!made) co_return made;
        ++outcome_.taken_back;
      } else if (!standing->is_dir()) {
        continue;
      }
      if (!below) continue;
      auto children = co_await state::list_child_ids(*restored_, id);
      if (!children) {
        co_return error_set::with_context<LibraryErrorKind>(
            FsResult<void>(std::unexpected(LibraryErrorKind(std::move(children.error())))),
            "Failed listing the nodes the working copy's revision holds");
      }
      for (std::uint32_t child : *children) {
        auto name = co_await state::node_name_by_id(*restored_, child);
        if (!name) {
          // Not written back: the folder is told, with why, and the rest of it goes on.
          tell_unwalked(text, "a name the revision holds in it could not be read: " + name.error().display());
          continue;
        }
        pending.emplace_back(child, text + "/" + *name);
      }
    }
    co_return FsResult<void>{};
  }

  // The folder `write` notes as made, removed while it is empty and still
  // that folder (same_folder: its device, inode and birth time): another
  // folder at the name, or anything else there, is not the operation's and
  // stays, told as kept; so is the operation's own folder while something
  // stands in it. The removal goes by name right after the look: what could
  // come between is another empty folder, which a removal of an empty
  // folder cannot cost a byte of.
  boost::asio::awaitable<FsResult<void>> remove_made_folder(const stdfs::path& os, const RecordedWrite& write,
                                                            const io::IoResult<io::FileInfo>& standing) {
    if (!standing) co_return FsResult<void>{};  // gone already: nothing stands to take back
    auto looking = [os]() { return folder_identity_blocking(os); };
    auto blocking = io::run_blocking<std::optional<FileIdentity>>(std::move(looking));
    const std::optional<FileIdentity> now = co_await std::move(blocking);
    if (!now || !same_folder(write.identity, *now)) {
      base::kestrine_log(LogLevel::Info, FS_LOG_TARGET,
                         "The folder at {} is not the one the operation made, kept", write.path);
      keep(write.path);
      co_return FsResult<void>{};
    }
    auto removing = io::remove_dir(os);
    auto removed = co_await std::move(removing);
    if (removed) {
      ++outcome_.taken_back;
      co_return FsResult<void>{};
    }
    if (io::is_absent(removed.error())) co_return FsResult<void>{};
    base::kestrine_log(LogLevel::Info, FS_LOG_TARGET, "The folder {} the operation made stays: {}", write.path,
                       removed.error().to_string());
    keep(write.path);
    co_return FsResult<void>{};
  }

  // `folder` and the folders below it, each removed once empty, deepest
  // first; anything else in them (a file, a link) keeps them.
  boost::asio::awaitable<void> remove_empty_folders(const stdfs::path& folder) {
    std::vector<stdfs::path> order;
    std::vector<stdfs::path> pending{folder};
    while (!pending.empty() && order.size() < 100000) {
      stdfs::path at = std::move(pending.back());
      pending.pop_back();
      auto looking = io::symlink_metadata(at);
      auto standing = co_await std::move(looking);
      if (!standing || !standing->is_dir()) continue;
      order.push_back(at);
      auto listing = io::read_dir_names(at);
      auto names = co_await std::move(listing);
      if (!names) continue;
      for (const std::string& name : *names) pending.push_back(at / name);
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      auto removing = io::remove_dir(*it);
      (void)co_await std::move(removing);
    }
  }

  const repository::RepositoryContext& context_;
  const FilesystemProvider& provider_;
  state::RevisionStateHandle restored_;
  TakeBackOutcome outcome_;
  std::set<std::string> settled_;
  // The makings (by the path of their note) whose folders were met noted one by one.
  std::set<std::string> made_known_;
  // Pointers into the record, which outlives the take-back.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<const RecordedWrite*>> removed_;
};

}  // namespace

boost::asio::awaitable<FsResult<TakeBackOutcome>> take_back_recorded_writes(const repository::RepositoryContext& context,
                                                                           const FilesystemProvider& provider,
                                                                           const LoadedWriteRecord& record,
                                                                           state::RevisionStateHandle restored) {
  TakeBack taking(context, provider, std::move(restored));
  for (const RecordedWrite& write : record.writes) taking.note_removed(write);
  auto finding = taking.find_respelled_folders(record.writes);
  co_await std::move(finding);
  for (auto it = record.writes.rbegin(); it != record.writes.rend(); ++it) {
    auto taken = co_await taking.take_back(*it);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
  }
  if (!taking.unreturned().empty() || !taking.unreached().empty() || !taking.linked().empty() ||
      !taking.unwalked().empty()) {
    // Everything else is taken back; what stays under the other spelling is told, and the take-back is not done.
    std::string told;
    if (!taking.unreturned().empty()) {
      told = fmt::format("{}: a folder renamed in letter case could not be renamed back: {}", TAKE_BACK_CONTEXT,
                         joined(taking.unreturned()));
    }
    if (!taking.unreached().empty()) {
      told += fmt::format("{}{}: a folder renamed in letter case was not searched where the operation wrote in it: {}",
                          told.empty() ? "" : "; ", TAKE_BACK_CONTEXT, joined(taking.unreached()));
    }
    if (!taking.linked().empty()) {
      told += fmt::format("{}{}: a link stands where the operation wrote, not followed, and what it wrote beyond it "
                          "stays: {}",
                          told.empty() ? "" : "; ", TAKE_BACK_CONTEXT, joined(taking.linked()));
    }
    if (!taking.unwalked().empty()) {
      told += fmt::format("{}{}: the way to a path the operation wrote could not be walked, and what it wrote there "
                          "stays: {}",
                          told.empty() ? "" : "; ", TAKE_BACK_CONTEXT, joined(taking.unwalked()));
    }
    base::kestrine_log(LogLevel::Warn, FS_LOG_TARGET, "{}", told);
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(told, std::source_location::current())));
  }
  TakeBackOutcome outcome = std::move(taking).outcome();
  if (outcome.kept != 0) {
    base::kestrine_log(LogLevel::Info, FS_LOG_TARGET,
                       "Taking back {} writes left {} paths where another file stands now (the user's): {}",
                       record.writes.size(), outcome.kept, joined(outcome.kept_paths));
  }
  co_return outcome;
}

}  // namespace kestrine::revision::fs
