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
// at a name of the rule is never the library's to remove. Each side file is
// noted in the working copy's record of side files (SIDE_FILE_RECORD_NAME in
// the dot folder, a write record of its own kind, gone on with by every
// operation that writes side files) before it has its name: it is made
// empty and nameless (or made at its name where the file system cannot),
// with the permission bits of the file it stands beside, its identity noted
// (synced where the operation syncs its notes, in the operation's own record
// of writes too), and only then given its name; its content then replaces it
// as every write of the operation does (noted before it is renamed there),
// and once written it is noted again with a digest of its content. A failed
// note fails the write. The stage's decision, the commit and a later merge of
// the same file find the side files again by these notes (and by the notes of
// the merge's record of writes), each record read only where it names the
// merge asking (its two revisions): a file at a name of the rule is a side
// file of the library's while it is the very file one of them names (its
// device, inode, size, time and bits), or a non-empty file of the size and
// the content digest noted there (a copy of the working copy's file,
// whatever inode number it was given; the noted file with another time but
// the very bytes noted), or an empty file that kept the time and bits of an
// empty one noted (a copy that kept them: any empty file holds the noted
// bytes); whatever else stands at such a name (a file of that size with
// other bytes, an empty file of a time of its own, any file once the merge
// is over) is the user's and stays as it is. The record of side files goes with the
// merge's record of writes, once the merge's revision is current or the
// merge is taken back. A kill at any step after the first note leaves a file
// the notes know, or none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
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

// What the records note of the files at names of the rule: every identity
// noted for a path counts (a write a kill cut short may have noted one the
// file never got), with the content digest noted once it was written.
struct SideFileNote {
  std::string path;  // as noted
  FileIdentity identity;
  std::optional<base::Hash> digest;
};
using SideFileNotes = std::vector<SideFileNote>;

// The merge whose side files a record's notes name: the revisions its
// records name (the current revision and the one merged in, as in the
// merge's record of writes). A note is a side file's only within that merge:
// a record of another merge (one that finished, or any record where no merge
// is named) notes nothing of the one asking, and a file at a name it once
// noted is the user's.
struct SideFileMerge {
  base::Hash from;
  base::Hash to;
  bool named() const { return from != base::Hash{} || to != base::Hash{}; }
  friend bool operator==(const SideFileMerge&, const SideFileMerge&) = default;
};

// The notes of one record that may name side files: the files placed, the
// files made empty before their names, each with its digest where noted.
SideFileNotes side_file_notes_of(const LoadedWriteRecord& record);

// The notes by the folded text of their paths.
class NotedSideFiles {
 public:
  NotedSideFiles() = default;
  explicit NotedSideFiles(const SideFileNotes& notes) { add(notes); }
  void add(const SideFileNotes& notes);
  // The notes of exactly `text`.
  std::vector<SideFileNote> of(std::string_view text) const;
  // The spellings noted under the folded text of `candidate`.
  std::vector<std::string> spellings(const paths::RepoPath& candidate) const;
  bool empty() const { return by_folded_.empty(); }

 private:
  std::map<std::string, std::vector<SideFileNote>> by_folded_;
};

// The working copy's record of side files and the merge's record of writes,
// read where each is `merge`'s: every note of either; none where neither is
// (`recorded` false).
// A record of side files of an earlier build names no merge: its notes of
// the side files the merge's record of writes notes it made are that
// merge's (`carried`, to go into the record that names it), none other.
struct ReadSideFileNotes {
  NotedSideFiles notes;
  bool recorded = false;
  std::vector<RecordedWrite> carried;
};
boost::asio::awaitable<ReadSideFileNotes> read_side_file_notes(const repository::RepositoryContext& context,
                                                               SideFileMerge merge);
// Whether the working copy's record of side files stands and names `merge`
// (any merge, where none is given).
boost::asio::awaitable<bool> side_file_record_names(const repository::RepositoryContext& context,
                                                    std::optional<SideFileMerge> merge);
// Removes the working copy's record of side files where it is `merge`'s
// (nothing there counts as removed): once the merge's revision is current,
// or the merge is taken back, its side files are no longer the library's.
boost::asio::awaitable<io::IoResult<void>> clear_side_file_record(const repository::RepositoryContext& context,
                                                                  SideFileMerge merge);

// Whether what `standing` describes (read without following a link) at `os`
// is a file one of `notes` names: the very file noted, or a file of the size
// and content digest noted (the file is read for it), as in a copy of the
// working copy, whose files may carry any inode number, the noted ones' too.
// Never by its size alone, and never an empty file by its bytes: every side
// file's first note is of the empty file it starts as, so an empty file says
// nothing of whose it is; an empty file is one only as the very file noted,
// or as a copy of it that kept its modification time and bits. Blocking.
bool is_noted_side_file(const std::filesystem::path& os, const io::FileInfo& standing,
                        std::span<const SideFileNote> notes);
// The same for the file at `path` (not followed when a link).
boost::asio::awaitable<bool> still_noted_side_file(const FilesystemProvider& provider, const paths::RepoPath& path,
                                                   std::vector<SideFileNote> notes);
// The BLAKE3 digest of the whole content of the regular file at `os` (never
// through a link); with `looked_at`, only while the file opened is the very
// file it describes (else an error). Blocking.
io::IoResult<base::Hash> side_file_digest(const std::filesystem::path& os, const io::FileInfo* looked_at = nullptr);

// The content a side file is about to receive: its size and the digest of
// its bytes, noted with the file before they are written (a copy of the
// working copy that a kill caught in the write still finds it by them).
struct SideFileContent {
  std::uint64_t size = 0;
  base::Hash digest;
};
// No bytes.
SideFileContent empty_side_file_content();
// The stored content of `node` in `context`'s store, read a window at a time.
boost::asio::awaitable<FsResult<SideFileContent>> stored_side_file_content(const repository::RepositoryContext& context,
                                                                           const node::Node& node);
// The content the regular file at `path` holds now (never through a link).
boost::asio::awaitable<FsResult<SideFileContent>> working_side_file_content(const FilesystemProvider& provider,
                                                                            const paths::RepoPath& path);

// Removes the side file at `path` that this operation wrote with `identity`
// (SideFileNames::written), only while the very file stands there (looked at
// once it is set aside, never followed): anything else at the name stays.
// True when it went.
boost::asio::awaitable<FsResult<bool>> remove_side_file_written(const FilesystemProvider& provider,
                                                                const paths::RepoPath& path, FileIdentity identity);

// The side-file names one operation takes, shared by its conflicts so that
// two of them never take one name, and the notes of the side files it writes.
class SideFileNames {
 public:
  // Names that note nothing (a dry run's): make and written do nothing.
  SideFileNames() = default;
  SideFileNames(const SideFileNames&) = delete;
  SideFileNames& operator=(const SideFileNames&) = delete;

  // Names chosen for `merge` in the working copy of `context`: the side
  // files its records note for that merge are the library's own, and what is
  // written is noted in its record of side files, which names the merge (a
  // record of another merge standing there is replaced; no merge named:
  // names that note nothing, as a dry run's). Fails when that
  // record cannot be gone on with: no side file is written that it would not
  // know.
  static boost::asio::awaitable<FsResult<std::shared_ptr<SideFileNames>>> open(
      const repository::RepositoryContext& context, SideFileMerge merge);

  // The side file of `path` with `suffix` at the first free turn, taken: a
  // turn is free where nothing stands or where a side file the records note
  // still does. Fails naming the path when no turn is free, or when what
  // stands at a name cannot be looked at; where something that is no folder
  // stands above the names, fails as a local modification naming it.
  boost::asio::awaitable<FsResult<paths::RepoPath>> choose(const FilesystemProvider& provider,
                                                           const paths::RepoPath& path, std::string_view suffix);
  // Makes the side file `side` (chosen) empty, with the permission bits of
  // the regular file at `beside` (the default ones where none stands there),
  // noted before it has its name: in the record of side files and in the
  // provider's record of writes, with the size and digest of `coming`, the
  // content written next. A side file of the records' standing there is
  // replaced; anything else refuses it. Its content is written next,
  // through `provider`, replacing it.
  boost::asio::awaitable<FsResult<void>> make(const FilesystemProvider& provider, const paths::RepoPath& side,
                                              const paths::RepoPath& beside, const SideFileContent& coming);
  // Notes the side file written at `side` with the identity it has and the
  // digest of its content (names that note nothing only look); a failed note
  // fails. Answers that identity, by which alone the operation removes it.
  boost::asio::awaitable<FsResult<FileIdentity>> written(const FilesystemProvider& provider,
                                                         const paths::RepoPath& side);

 private:
  bool take(const paths::RepoPath& candidate);
  NotedSideFiles noted_;
  std::shared_ptr<WriteRecord> record_;
  std::mutex lock_;
  std::set<std::string> taken_;  // folded texts
};

// The side files the records note, found again by the rule.
class WrittenSideFiles {
 public:
  // Without a record of the merge's read, nothing is known for a side file:
  // whatever stands at a name of the rule is the user's.
  explicit WrittenSideFiles(NotedSideFiles notes) : notes_(std::move(notes)) {}
  // The working copy's record of side files and its merge's record of
  // writes, where each is `merge`'s.
  static boost::asio::awaitable<std::shared_ptr<const WrittenSideFiles>> load(
      const repository::RepositoryContext& context, SideFileMerge merge);

  // The side files of `path`, under any spelling of its name, that still are
  // files the records note.
  boost::asio::awaitable<std::vector<paths::RepoPath>> of(const FilesystemProvider& provider,
                                                          const paths::RepoPath& path) const;
  // Those removed (best effort: one that will not go stays behind), each
  // as remove_noted removes it.
  boost::asio::awaitable<void> remove_of(const FilesystemProvider& provider, const paths::RepoPath& path) const;
  // Removes the entry at `side` only while it is a file the notes name: it
  // is set aside first, the very file set aside is matched against the
  // notes (and noted in the provider's record as removed), and only then
  // unlinked; anything else is put back at its name as it is. True when it
  // went.
  boost::asio::awaitable<FsResult<bool>> remove_noted(const FilesystemProvider& provider,
                                                      const paths::RepoPath& side) const;

 private:
  NotedSideFiles notes_;
};

// The side files of `merge` in the working copy, its records read once,
// when first asked for.
class LazyWrittenSideFiles {
 public:
  LazyWrittenSideFiles() = default;
  explicit LazyWrittenSideFiles(SideFileMerge merge) : merge_(merge) {}
  boost::asio::awaitable<std::shared_ptr<const WrittenSideFiles>> get(const repository::RepositoryContext& context);

 private:
  SideFileMerge merge_;
  std::mutex lock_;
  std::shared_ptr<const WrittenSideFiles> loaded_;
};

}  // namespace kestrine::revision::fs
