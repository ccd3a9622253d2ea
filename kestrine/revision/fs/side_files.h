// The side files of a conflict: the other side's, the common and this side's
// version of a file both sides changed, written beside it.
//
// Their names follow one rule, stated here and nowhere else. The side file of
// a file named `name` with `suffix` ("~theirs", "~base" or "~mine") is, at
// turn 0, `name` followed by the suffix ("x~theirs"); at turn k >= 1 a mark
// "~<k + 1>" goes before the suffix ("x~2~theirs", "x~3~theirs", ...), so the
// suffix always ends the name and every name of the rule is one the built-in
// exclusions and the stage leave out. A name the rule would make longer than
// a folder entry can be (paths::kMaxPathComponentBytes) keeps the start of
// `name`, cut at a character boundary, then "~" and the eight hex digits of
// the low half of the hash of the whole name (fsutil::folded_name_hash: two
// spellings of one name hash alike), then the turn's mark and the suffix,
// within the limit.
//
// A merge writes each side file at the first turn where nothing stands
// (looked at without following a link) and that no other conflict of the
// same merge took: nothing of the user's is written over, and the user's item
// at a name of the rule is never the library's to remove. Each side file, once
// written, is noted with its identity (device, inode, size, time) in the
// working copy's record of side files (SIDE_FILE_RECORD_NAME in the dot
// folder, a write record of its own kind, gone on with by every operation
// that writes side files): the stage's decision, the commit and a later
// merge of the same file find the side files again there. A file at a name of
// the rule is a side file of the library's while it is the very file noted
// there (or, in a copy of the working copy, a copy of it: another file of
// its size); whatever else stands at such a name is the user's and stays as
// it is. A note's being lost (a crash between the write and the note) leaves the
// side file taken for the user's: it stays behind, nothing is lost.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"

namespace kestrine::revision::fs {

// The suffixes of the side files written next to a conflicted file.
inline constexpr std::string_view SIDE_FILE_THEIRS = "~theirs";
inline constexpr std::string_view SIDE_FILE_BASE = "~base";
inline constexpr std::string_view SIDE_FILE_MINE = "~mine";
inline constexpr std::string_view SIDE_FILE_SUFFIXES[] = {SIDE_FILE_THEIRS, SIDE_FILE_BASE, SIDE_FILE_MINE};

// The record of side files in the dot folder, and its kind.
inline constexpr std::string_view SIDE_FILE_RECORD_NAME = "side-files";
inline constexpr std::uint8_t SIDE_FILE_WRITES = 3;

// How many turns a side file's name is tried at before the merge gives up
// naming that no free name is left.
inline constexpr unsigned SIDE_FILE_TURNS = 64;

// The name of the rule for `name` (one component), `suffix` and `turn`.
std::string side_file_name(std::string_view name, std::string_view suffix, unsigned turn);
// The same beside `path`, in its folder.
paths::RepoPath side_file_path(const paths::RepoPath& path, std::string_view suffix, unsigned turn);

// The files an operation's record of writes notes as placed, by path (the
// last note of each path: a later removal drops it), each with the identity
// it had once in place.
using PlacedFiles = std::map<std::string, FileIdentity>;
PlacedFiles placed_files_of(const LoadedWriteRecord& record);

// The side-file names one operation takes, shared by its conflicts so that
// two of them never take one name, and the notes of the side files it writes.
class SideFileNames {
 public:
  // `own`: files of the library's placed earlier: a name where one of them
  // still stands is free for the operation again.
  explicit SideFileNames(PlacedFiles own = {}) : own_(std::move(own)) {}
  SideFileNames(const SideFileNames&) = delete;
  SideFileNames& operator=(const SideFileNames&) = delete;

  // Names chosen for the working copy of `context`: the side files its
  // record notes (and `own`) are the library's own, and what is written is
  // noted there. A record that cannot be read or gone on with notes nothing.
  static boost::asio::awaitable<std::shared_ptr<SideFileNames>> open(const repository::RepositoryContext& context,
                                                                     PlacedFiles own = {});

  // The side file of `path` with `suffix` at the first free turn, taken.
  // Fails naming the path when no turn is free, or when what stands at a
  // name cannot be looked at.
  boost::asio::awaitable<FsResult<paths::RepoPath>> choose(const FilesystemProvider& provider,
                                                           const paths::RepoPath& path, std::string_view suffix);
  // Notes the side file just written at `side` with the identity it has
  // (best effort: a failed note leaves it taken for the user's).
  boost::asio::awaitable<void> written(const FilesystemProvider& provider, const paths::RepoPath& side);

 private:
  bool take(const paths::RepoPath& candidate);
  PlacedFiles own_;
  std::shared_ptr<WriteRecord> record_;
  std::mutex lock_;
  std::set<std::string> taken_;  // folded texts
};

// The side files the record of side files notes, found again by the rule.
class WrittenSideFiles {
 public:
  // `recorded`: a record was read. Without one (a working copy that has
  // none) the side files are the regular files at the names of turn 0.
  WrittenSideFiles(const PlacedFiles& placed, bool recorded);
  // Every identity noted for a path counts: a write a kill cut short may
  // have noted one the file never got.
  using Notes = std::vector<std::pair<std::string, FileIdentity>>;
  WrittenSideFiles(const Notes& notes, bool recorded);
  // The working copy's record of side files, with the files its merge's
  // record of writes notes placed.
  static boost::asio::awaitable<std::shared_ptr<const WrittenSideFiles>> load(
      const repository::RepositoryContext& context);

  // The side files of `path`, under any spelling of its name, that still are
  // the very files noted.
  boost::asio::awaitable<std::vector<paths::RepoPath>> of(const FilesystemProvider& provider,
                                                          const paths::RepoPath& path) const;
  // Those removed (best effort: one that will not go stays behind).
  boost::asio::awaitable<void> remove_of(const FilesystemProvider& provider, const paths::RepoPath& path) const;

 private:
  // Folded path text -> the spellings noted with their identities.
  std::map<std::string, std::vector<std::pair<std::string, FileIdentity>>> placed_;
  bool recorded_ = false;
};

// The working copy's side files, its record read once, when first asked for.
class LazyWrittenSideFiles {
 public:
  boost::asio::awaitable<std::shared_ptr<const WrittenSideFiles>> get(const repository::RepositoryContext& context);

 private:
  std::mutex lock_;
  std::shared_ptr<const WrittenSideFiles> loaded_;
};

// Whether what `standing` describes (read without following a link) is the
// file of `identity`, or, in a copy of the working copy, a file of its size
// that is another one (the noted file itself, once written again, is not).
bool is_noted_file(const io::FileInfo& standing, const FileIdentity& identity);
// Whether the file at `path` (not followed when a link) is the file of
// `identity`, or, in a copy of the working copy, a file of its size that is
// another one (the noted file itself, once written again, is not).
boost::asio::awaitable<bool> still_placed_file(const FilesystemProvider& provider, const paths::RepoPath& path,
                                               const FileIdentity& identity);

}  // namespace kestrine::revision::fs
