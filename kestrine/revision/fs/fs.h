// The filesystem provider: the one way the revision code lists, queries,
// writes, renames, copies, compares and deletes the files of a working copy.
//
// A provider is taken per filesystem operation from a source
// (`with_filesystem_operation`), used by any number of tasks, and finished
// exactly once. The operating-system source roots its providers at the
// working tree; the invalid source (the context of a mounted instance) and
// the virtual file system source refuse to begin.
//
// Every path is a repository path joined to the provider's root. A path that
// is written, renamed or deleted passes one checked join first: every
// component must be a safe name (`InvalidPath` otherwise), and no existing
// component between the root and the target may be a symbolic link (the
// target itself, when it is a link, is replaced or removed, never written
// through). Links, FIFOs, sockets and devices are never followed and are kind
// None for every query and listing.
//
// The system calls go through `WorkingFileCalls`, one small seam: production
// uses the I/O driver, tests make chosen calls fail (the suite runs as root,
// so permissions cannot be used to make a call fail).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/storage/file_hashes.h"
#include "kestrine/storage/file_writing.h"

namespace kestrine::revision::fs {

using error_set::LibraryErrorKind;
template <class T>
using FsResult = std::expected<T, LibraryErrorKind>;

inline constexpr std::string_view FS_LOG_TARGET = "kestrine_revision::util::fs";
inline constexpr std::string_view INVALID_PROVIDER_TEXT =
    "Attempting a filesystem operation on an invalid filesystem provider";
inline constexpr std::string_view START_OPERATION_CONTEXT = "Failed to start filesystem operation";
inline constexpr std::string_view FINISH_OPERATION_CONTEXT = "Failed to finish filesystem operation";
inline constexpr std::string_view ALREADY_FINALIZED_TEXT = "Operation already finalized";
inline constexpr std::string_view NAME_NOT_TEXT_CONTEXT = "A directory entry names what is not text";
inline constexpr std::string_view READ_FILE_CONTEXT = "Failed to read file";

// ---------------------------------------------------------------------------
// What stands at a path.

enum class FileKind : std::uint8_t { None = 0, Directory = 1, File = 2 };

struct FileInfo {
  FileKind kind = FileKind::None;
  // 0 clear, 1 set, 2 unknown (keep the node's bit).
  std::uint8_t mode_flag = 2;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // milliseconds since 1970, 0 before it
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// Directory for a folder, File (the owner's execute bit as mode flag 0 or 1,
// size, time) for a regular file, None for a link, a FIFO, a socket or a device.
FileInfo classify_dir_entry(const io::FileInfo& info);

// The new executable bit of a node for an entry: the entry's bit for a file
// (the current one when unknown), 0 for anything else.
std::uint16_t apply_flag_rule(const FileInfo& entry, std::uint16_t current_mode);

// ---------------------------------------------------------------------------
// Hashes of one working file.

// Owned by the caller and shared by reference, so that one file is hashed at
// most once whatever the number of comparisons: the whole content's hash and
// the hash of the address chunking the file would give.
using FileHashCache = storage::FileHashes;

// At most this many files keep their hashes in one operation's record; the
// files past it are compared with hashes of their own.
inline constexpr std::size_t MAX_OPERATION_HASHED_FILES = 100000;

// What a comparison by content found a file holding, stamped with the size
// and time the file had then: the same stamp later means the same bytes.
struct ContentStamp {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // milliseconds since 1970, never 0
  friend bool operator==(const ContentStamp&, const ContentStamp&) = default;
};

// What the large files that writes replaced held, kept for the later
// operations of this process on the same working tree. A sync that writes a
// file over one its comparisons found holding some content notes the old
// file's stamp with that content; when a second name kept the old file and
// it is put back at its path (a restore that takes the working copy to
// another revision and comes back), the way back finds it holding that
// content by its stamp instead of reading it whole. A note is made only when
// the replacing file is younger than the old file's time: the file-system
// clock had passed that time, so that an edit of the old file since shows in
// its time (the rule of the recorded times). At most
// MAX_REPLACED_CONTENT_NOTES are kept, the oldest dropped first; a new note
// of a path takes the place of its old one.
inline constexpr std::size_t MAX_REPLACED_CONTENT_NOTES = 64;
// `replaced_at`: the modification time of the file written over it;
// `inode`: the replaced file's inode (0 notes nothing).
void note_replaced_content(const std::filesystem::path& root, std::string_view path, ContentStamp stamp,
                           const base::Address& address, std::uint64_t replaced_at, std::uint64_t inode);
// Whether the file at `path` below `root`, found with `stamp`, is one that a
// write replaced while it held `address`: the very file (its inode), put
// back with that size and time. Other bytes saved in its place with the
// size and time put back are another file, and are read.
bool replaced_file_holds(const std::filesystem::path& root, std::string_view path, ContentStamp stamp,
                         const base::Address& address);

// ---------------------------------------------------------------------------
// The system-call seam.

class WorkingFileCalls {
 public:
  virtual ~WorkingFileCalls();
  // lstat: a link is reported as a link, never followed.
  virtual io::IoTask<io::FileInfo> symlink_metadata(std::filesystem::path path);
  virtual io::IoTask<io::DirReader> read_dir(std::filesystem::path path);
  // One listing item as the listing hands it out (tests turn items into errors).
  virtual io::DirItem listing_item(const std::filesystem::path& folder, io::DirItem item);
  virtual io::IoTask<void> create_dir_all(std::filesystem::path path);
  virtual io::IoTask<io::FileInfo> write_file(std::filesystem::path path, io::SharedBytes data);
  virtual io::IoTask<void> remove_file(std::filesystem::path path);
  virtual io::IoTask<void> remove_dir(std::filesystem::path path);
  // A file or a whole tree, a link removed itself; one retry after adding
  // write permission (`fsutil::delete_with_write_permission`).
  virtual io::IoTask<void> remove_tree(std::filesystem::path path);
  // Never follows a link (`io::set_permissions`).
  virtual io::IoTask<void> set_permissions(std::filesystem::path path, std::uint32_t attributes);
  // The execute bits of a regular file set (for each class that may read
  // it) or cleared; never follows a link (`io::set_executable`).
  virtual io::IoTask<void> set_executable(std::filesystem::path path, bool executable);
  // One rename (a file or an empty folder at `to` is replaced); a failure
  // leaves both names as they were: nothing standing at `to` is removed to
  // make way, and nothing is copied.
  virtual io::IoTask<void> rename(std::filesystem::path from, std::filesystem::path to);
  // The same only where nothing stands at `to` (AlreadyExists otherwise).
  virtual io::IoTask<void> rename_no_replace(std::filesystem::path from, std::filesystem::path to);
  // The temporary `made` renamed over `to`, only while it still is the file
  // made (io::rename_made_temporary): no fallback, a failure leaves `to` as it is.
  virtual io::IoTask<void> rename_temporary(io::psync::MadeTemporary made, std::filesystem::path to);
  virtual io::IoTask<std::uint64_t> copy_file(std::filesystem::path from, std::filesystem::path to);
  // A temporary made for a write (io::psync::make_closed_temporary) filled
  // with `data`, or with a copy of `from`: only while that very file stands
  // at its name; anything else there refuses the fill and stays as it is.
  virtual io::IoTask<io::FileInfo> write_temporary(io::psync::MadeTemporary made, io::SharedBytes data);
  virtual io::IoTask<std::uint64_t> copy_into_temporary(std::filesystem::path from, io::psync::MadeTemporary made);
  // The stored content of `address` written to `path` through a temporary name.
  virtual boost::asio::awaitable<immutable::ImmutableResult<void>> write_stored_content(
      const immutable::StoreHandle& handle, const immutable::ReadOptions& options, base::Address address,
      std::filesystem::path path);
  // `patch_stored_content` (below), over these calls.
  virtual boost::asio::awaitable<immutable::ImmutableResult<bool>> patch_stored_content(
      const immutable::StoreHandle& handle, const immutable::ReadOptions& options, base::Address from,
      base::Address to, std::filesystem::path path, std::optional<ContentStamp> from_checked);
  // Makes `to` share the whole content of `from` (FICLONE): only file
  // systems that share extents (btrfs, xfs) can; elsewhere it fails
  // (EOPNOTSUPP, EXDEV, EINVAL) and the caller copies instead.
  virtual io::IoTask<void> clone_file(const io::IoFile& from, const io::IoFile& to);
  // The file at `path` against the content stored at `address`, its size
  // checked against `size` (`immutable::compare_immutable_content`).
  virtual boost::asio::awaitable<immutable::ImmutableResult<storage::StoredContentComparison>> compare_stored_content(
      const immutable::StoreHandle& handle, std::filesystem::path path, FileHashCache& hashes, base::Address address,
      std::uint64_t size);
  // Opens each of `components` below `root` in turn, each relative to the
  // folder opened before it and never through a link (O_PATH | O_NOFOLLOW |
  // O_DIRECTORY), so that the walk stays on one chain of real folders however
  // the names change meanwhile. It ends at the first component that does not
  // exist or is a file; a link among them fails with ELOOP. The answer is
  // true when the root and every component were there as folders.
  virtual io::IoTask<bool> walk_directories(std::filesystem::path root, std::vector<std::string> components);
};

// Below this size a whole write costs about as much as a patch.
inline constexpr std::uint64_t PATCH_MIN_SIZE = 1 << 20;

// Above this share of the new content's bytes in pieces that differ from the
// old content, a patch saves next to nothing: the content is written whole.
inline constexpr std::uint64_t PATCH_MAX_CHANGED_PERCENT = 50;

// Turns the file at `path`, which should hold the stored content `from`, into
// the stored content `to`, reusing the pieces in which the two fragment trees
// agree. Applies only when both are fragment trees, `to` is at least
// PATCH_MIN_SIZE bytes, at most PATCH_MAX_CHANGED_PERCENT of it differs, and
// the file is a plain file of the size of `from`.
//
// The file at `path` is never touched: the new content is made under the
// temporary name beside it (`storage::temporary_name_for`, whatever stood there
// removed first), as a clone of the file (`clone_file`) with the changed
// pieces written over it, or, where the file system cannot clone, as a copy
// of the unchanged pieces and the changed pieces from the store, a few tasks
// carrying and loading pieces at once; it is then renamed over `path`. When
// the caller asks for synced data (`flush_file`) the new file is flushed
// before the rename and the folder after it, as for a file written whole.
// Whatever stops it half-way leaves the old file whole at its path.
//
// The unchanged pieces are checked to hold `from` as they are read, unless
// `from_checked` names the size and time the file has now (an earlier
// comparison of this operation read it whole, or found the time recorded for
// it). Answers false, nothing
// changed, when it does not apply or the file does not hold `from`; an error
// after the temporary file was made removes that file.
boost::asio::awaitable<immutable::ImmutableResult<bool>> patch_stored_content(
    WorkingFileCalls& calls, const immutable::StoreHandle& handle, const immutable::ReadOptions& options,
    base::Address from, base::Address to, std::filesystem::path path, std::optional<ContentStamp> from_checked);

// The calls of the I/O driver (one shared object).
std::shared_ptr<WorkingFileCalls> os_working_file_calls();

// ---------------------------------------------------------------------------
// Names a revision cannot keep.

// Why a name found in the working copy cannot be kept in a revision, none when
// it can: a revision's names are UTF-8 text without a backslash or a control
// byte, so that every working copy can hold them. Such an entry is left out
// of what is staged or compared (with a warning), never a reason to stop.
std::optional<std::string> name_left_out_reason(std::string_view name);

// The name as a log line shows it: every byte that is not printable UTF-8
// text (a control byte, a backslash, a byte of no well-formed sequence)
// written "\xNN".
std::string printable_name(std::string_view name);

// Tells the log (a warning under `target`) and the running call (a "log"
// event at warning level, when a call is running) that a working path is left
// out: "<path> is left out: <reason>".
void warn_path_left_out(std::string_view target, std::string_view path, std::string_view reason);

// ---------------------------------------------------------------------------
// Listings.

struct DirEntry {
  // As listed: not always text (`name_left_out_reason` tells).
  std::string name;
  std::uint64_t name_hash = 0;
  FileInfo info;  // Directory or File, never None
};

class DirListing {
 public:
  DirListing() = default;
  DirListing(io::DirReader reader, std::filesystem::path folder, std::shared_ptr<WorkingFileCalls> calls)
      : reader_(std::move(reader)), folder_(std::move(folder)), calls_(std::move(calls)) {}
  // A listing read whole at its opening: its entries, or the failures met.
  explicit DirListing(std::vector<std::expected<DirEntry, io::IoError>> items)
      : items_(std::move(items)), read_whole_(true) {}

 private:
  friend class FilesystemProvider;
  std::vector<std::expected<DirEntry, io::IoError>> items_;
  std::size_t next_item_ = 0;
  bool read_whole_ = false;
  io::DirReader reader_;
  std::filesystem::path folder_;
  std::shared_ptr<WorkingFileCalls> calls_;
};

// ---------------------------------------------------------------------------
// The provider.

class WriteRecord;  // write_record.h
struct RecordedWrite;
struct FileIdentity;

class FilesystemProvider final : public std::enable_shared_from_this<FilesystemProvider> {
 public:
  struct Private {};
  FilesystemProvider(Private, std::filesystem::path root, std::shared_ptr<WorkingFileCalls> calls);

  static std::shared_ptr<FilesystemProvider> make_os(std::filesystem::path root,
                                                     std::shared_ptr<WorkingFileCalls> calls = nullptr);

  static std::shared_ptr<FilesystemProvider> make_os(std::filesystem::path root,
                                                     std::shared_ptr<WorkingFileCalls> calls,
                                                     std::shared_ptr<repository::FileTimeQueue> records_owner);

  const std::filesystem::path& root() const { return root_; }
  WorkingFileCalls& calls() const { return *calls_; }

  // Set once by `finalize_fs_operation`.
  std::atomic<bool> finalized{false};
  // Modification times of the files written or found unchanged under this
  // operation, keyed for the mutable store. `with_filesystem_operation` hands
  // them to the queue of the operation's repository when the body has
  // returned (`hand_over_pending_mtimes`); the repository's owner writes
  // them (`file_times::flush_file_times`).
  repository::FileTimeQueue pending_mtimes;
  // The queue the pending records go to at the end of the body; none for a
  // provider made without one (its maker takes `pending_mtimes` itself).
  const std::shared_ptr<repository::FileTimeQueue>& records_owner() const { return records_owner_; }

  // The record in which the operation notes each change of the tree before
  // it makes it (write_record.h): every write, rename, removal, mode change
  // and folder made through this provider. None: nothing is noted. Set
  // before the first change.
  void set_write_record(std::shared_ptr<WriteRecord> record) { write_record_ = std::move(record); }
  const std::shared_ptr<WriteRecord>& write_record() const { return write_record_; }
  // For a provider that notes nothing itself (a take-back's): the record in
  // which only the temporaries its writes make are noted, the record being
  // taken back, so that a take-back stopped in turn leaves none that the next
  // one does not remove. The operation's own record, where it has one, notes them.
  void set_temporary_record(std::shared_ptr<WriteRecord> record) { temporary_record_ = std::move(record); }
  const std::shared_ptr<WriteRecord>& temporaries_record() const {
    return write_record_ ? write_record_ : temporary_record_;
  }
  // Notes that the complete temporary `made` is about to be renamed over
  // `path` (nothing without a record), with the identity it has at its name
  // only while that is the file made (its device and inode): anything else
  // standing there refuses the note, and the rename with it.
  // Answers the identity noted. A note that fails is withdrawn (it may have
  // reached the record all the same). The note is copied to `noted` where
  // given, for confirm_placing.
  boost::asio::awaitable<FsResult<FileIdentity>> note_placing(const paths::RepoPath& path,
                                                              const io::psync::MadeTemporary& made,
                                                              RecordedWrite* noted = nullptr) const;
  // The placing of `made` over `path`, noted as `placed` (note_placing), that
  // did not run (its rename failed): withdrawn from the record, where there
  // is one (placing_withdrawal), then the temporary removed while it is the file
  // made. The file made left at its placing name (refused over `path` and
  // not put back) keeps its placing noted, the note being what finds it
  // there again for the next operation or a take-back; a withdrawal that
  // fails keeps the temporary. Answers the words the failure adds (none
  // where all went as it should).
  boost::asio::awaitable<std::string> withdraw_placing(const paths::RepoPath& path,
                                                       const io::psync::MadeTemporary& made,
                                                       const FileIdentity& placed) const;
  // Confirms `placing` (its note) once its rename ran (WriteRecord::
  // confirm_placing_blocking); a confirmation the record cannot take is
  // logged and leaves the placing unproven. Nothing without a record, or for
  // a placing never noted (an empty path).
  boost::asio::awaitable<bool> confirm_placing(RecordedWrite placing) const;
  // Makes the empty temporary file at `temporary` that the write of `path`
  // goes through (io::psync::make_temporary_file): noted in the record as it
  // is made, before any byte goes in; anything else standing at the name
  // refuses the write, named. It has the permission bits of the file at
  // `path` it is to replace, its execute bits as `executable` asks (none:
  // as they are; io::psync::replacement_mode). Answers the identity of the
  // file made, the only file remove_temporary removes.
  boost::asio::awaitable<FsResult<io::psync::FileIdentityPair>> make_temporary(
      const paths::RepoPath& path, const std::filesystem::path& temporary,
      std::optional<bool> executable = std::nullopt) const;
  boost::asio::awaitable<void> remove_temporary(const std::filesystem::path& temporary,
                                                io::psync::FileIdentityPair made) const;

  // The hashes this operation shares between its comparisons of the file at
  // `path`: one record per path, kept while the file has the size and time it
  // was first seen with, and dropped when this provider writes, copies or
  // renames the path. A time of 0 (unknown) shares nothing, nor does a path
  // past MAX_OPERATION_HASHED_FILES: such a file gets a record of its own.
  std::shared_ptr<FileHashCache> file_hashes(const paths::RepoPath& path, std::uint64_t size,
                                             std::uint64_t modified) const;
  // Notes that a comparison found the file at `path`, seen with `size` and
  // `modified`, holding `address` (by its content, or by the time recorded
  // for it); kept with the path's hashes
  // (a time of 0 notes nothing). `checked_content` answers the stamp of that
  // note for `address`, none when there is none; a write drops it.
  void note_checked_content(const paths::RepoPath& path, std::uint64_t size, std::uint64_t modified,
                            const base::Address& address) const;
  std::optional<ContentStamp> checked_content(const paths::RepoPath& path, const base::Address& address) const;

  // The root joined with the path, checked as for a read: no NUL, no leading
  // '/', no ".." component.
  FsResult<std::filesystem::path> os_path(const paths::RepoPath& path) const;
  // The checked join of every write, rename and delete: each component a
  // safe name, no existing component below the root (the target included
  // when `include_target`) a link.
  boost::asio::awaitable<FsResult<std::filesystem::path>> checked_os_path(const paths::RepoPath& path,
                                                                          bool include_target) const;
  // The same, also telling whether every walked component already is a folder.
  struct CheckedPath {
    std::filesystem::path path;
    bool folders_exist = false;
  };
  boost::asio::awaitable<FsResult<CheckedPath>> checked_walk(const paths::RepoPath& path, bool include_target) const;

  // Queries.
  boost::asio::awaitable<FsResult<FileInfo>> node_file_info(const paths::RepoPath& path) const;
  boost::asio::awaitable<FsResult<DirListing>> open_dir_listing(const paths::RepoPath& path) const;
  // The next usable entry, none at the end. An entry whose metadata cannot be
  // read fails this call; the listing reads on with the next one. Links and
  // special files are passed over. A name that is not text is handed out as
  // listed (its hash folds its ASCII letters only): the caller leaves it out.
  boost::asio::awaitable<FsResult<std::optional<DirEntry>>> next_dir_entry(DirListing& listing) const;
  boost::asio::awaitable<io::NameMatch> path_exists_exact_case(const paths::RepoPath& path) const;
  boost::asio::awaitable<FsResult<std::vector<std::string>>> list_case_variations(const paths::RepoPath& directory,
                                                                                 std::string name) const;
  // The path below `prefix` spelled as on disk (an I/O error: the caller
  // keeps the path as given).
  boost::asio::awaitable<io::IoResult<paths::RepoPath>> find_case_variation(
      const paths::RepoPath& prefix, const paths::PathTable* resolved_prefixes, const paths::RepoPath& path) const;
  // Never fails: an unreadable or empty file is not text.
  boost::asio::awaitable<bool> looks_like_text(const paths::RepoPath& path) const;

  // Changes.
  boost::asio::awaitable<FsResult<void>> set_file_mode(const paths::RepoPath& path, std::uint8_t mode_flag) const;
  boost::asio::awaitable<FsResult<void>> create_directories(const paths::RepoPath& path) const;
  boost::asio::awaitable<FsResult<void>> create_empty_file(const paths::RepoPath& path) const;
  // One rename of the working entry (WorkingFileCalls::rename): a file or an
  // empty folder at `to` is replaced; any failure (another device, a folder
  // that is not empty, a file and a folder) is answered as such and leaves
  // both names as they were, for the caller to decide what goes.
  boost::asio::awaitable<FsResult<void>> rename_path(const paths::RepoPath& from, const paths::RepoPath& to) const;
  // A file or an empty folder; missing counts as removed; one retry after
  // adding write permission (`fsutil::delete_with_write_permission`).
  boost::asio::awaitable<FsResult<void>> remove_path(const paths::RepoPath& path) const;
  // A file or a whole tree, never following a link; missing counts as removed.
  boost::asio::awaitable<FsResult<void>> remove_path_tree(const paths::RepoPath& path) const;
  // Entries of one folder (every path with the same parent) removed as
  // remove_path removes each, in one job of the I/O pool: the folders above
  // walked once, as checked_walk walks them, and each entry looked at and
  // removed relative to its folder (a file, a link there itself, an empty
  // folder); a missing entry or folder counts as removed. The job stops at
  // the first entry it does not remove (a folder that is not empty, a refused
  // removal, a link among the folders): that entry and the ones after it
  // answer false, left to remove_path and its errors. Each entry is noted in
  // the write record (as remove_path notes it) before it is removed. Only
  // over folds_file_steps.
  boost::asio::awaitable<std::vector<bool>> remove_files_of_folder(std::span<const paths::RepoPath> files) const;
  // The node's stored content written at the path (parents created). With
  // `on_disk`, the stored content the file is known to hold, a large file
  // reuses the pieces it shares with the node's content
  // (`patch_stored_content`), trusting them unchecked when this operation's
  // comparisons noted the file holding `on_disk` at its present stamp.
  boost::asio::awaitable<FsResult<FileInfo>> write_node_file(const paths::RepoPath& path, const node::Node& node,
                                                             const repository::RepositoryContext& context,
                                                             std::optional<base::Address> on_disk = {}) const;
  boost::asio::awaitable<FsResult<void>> copy_file(const paths::RepoPath& from, const paths::RepoPath& to) const;

  // True over the system's own calls (os_working_file_calls): a file write's
  // steps may then run as one job, and several files' writes as one. A seam
  // of a test's own keeps each step a call of its own, so that it sees and can
  // fail every one.
  bool folds_file_steps() const;
  // Files whose content fits small_file_fits, written as write_node_file
  // would: their contents are read, then one job of the I/O pool takes the
  // files in turn, each as its own write (the folders above it walked as
  // checked_walk does, the missing ones created, the file written through its
  // temporary name and its metadata read back). One file's failure does not
  // stop the others. An answer per file, in order: its metadata, its error,
  // or nothing when it is still to be written by write_node_file (its content
  // is stored as a list, or its temporary file could not be opened yet and the
  // open is to be retried). Only over folds_file_steps.
  struct SmallFile {
    paths::RepoPath path;
    node::Node node;
  };
  boost::asio::awaitable<std::vector<std::optional<FsResult<FileInfo>>>> write_small_files(
      std::span<const SmallFile> files, const repository::RepositoryContext& context) const;

  // The working file against the `size` bytes of content stored at `address`
  // in `store`: the one comparison (`storage::compare_file_with_stored`,
  // through the seam), reading as little as it can. Inconclusive when the
  // file cannot be read. `cache` keeps the hashes for the next comparison of
  // the same file (none: a cache of this call's own).
  boost::asio::awaitable<FsResult<file_times::ContentComparison>> compare_with_store(
      const immutable::StoreHandle& store, const paths::RepoPath& path, const base::Address& address,
      std::uint64_t size, FileHashCache* cache = nullptr) const;

 private:
  // Drops the shared hashes of `path` and of everything below it.
  void forget_file_hashes(const paths::RepoPath& path) const;
  // One attempt of write_small_files, a failed open told apart.
  struct SmallFileOutcome {
    std::optional<FsResult<FileInfo>> answer;
    std::optional<io::IoError> open_failure;
  };
  boost::asio::awaitable<std::vector<SmallFileOutcome>> write_small_files_once(
      std::span<const SmallFile> files, const repository::RepositoryContext& context) const;
  // write_node_file for content of one leaf fragment below PATCH_MIN_SIZE
  // (write_small_files with one file and the open retried). Nothing is
  // written, and the answer is empty, for content stored as a list.
  boost::asio::awaitable<FsResult<std::optional<FileInfo>>> write_small_file(
      const paths::RepoPath& path, const node::Node& node, const repository::RepositoryContext& context) const;

  struct HashedFile {
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    std::shared_ptr<FileHashCache> hashes;
    std::optional<base::Address> holds;  // what a comparison by content found it holding
  };

  // Notes one change in the record (nothing without one).
  boost::asio::awaitable<FsResult<void>> note(RecordedWrite write) const;
  // Notes what stands at `os` (the path `path`) as about to be removed.
  boost::asio::awaitable<FsResult<void>> note_removal(const paths::RepoPath& path, const std::filesystem::path& os,
                                                      bool tree) const;
  // Notes the outermost folder missing above (and with `including`, at) `path` as about to be made; the
  // index of its component in `path`, none when nothing is noted (no record, or no folder missing).
  boost::asio::awaitable<FsResult<std::optional<std::size_t>>> note_folders_made(const paths::RepoPath& path,
                                                                                 bool including) const;
  // Once they are made, the folders from that component down (the index note_folders_made answered), each
  // noted with its identity.
  boost::asio::awaitable<FsResult<void>> note_folders_identities(const paths::RepoPath& path, bool including,
                                                                 std::optional<std::size_t> first_made) const;
  // A new file of `data` placed at `target` (the path `path`) through its
  // temporary name, given the execute bits with `executable` and noted (when
  // a record is kept) before its rename; parents must exist.
  boost::asio::awaitable<FsResult<void>> place_new_file(const paths::RepoPath& path, const std::filesystem::path& target,
                                                        io::SharedBytes data, bool executable = false) const;

  std::filesystem::path root_;
  std::shared_ptr<WorkingFileCalls> calls_;
  std::shared_ptr<repository::FileTimeQueue> records_owner_;
  std::shared_ptr<WriteRecord> write_record_;
  std::shared_ptr<WriteRecord> temporary_record_;
  mutable std::mutex hashed_lock_;
  mutable std::map<std::string, HashedFile, std::less<>> hashed_;
};

using ProviderHandle = std::shared_ptr<FilesystemProvider>;

// The provider's comparison as the file-to-node check asks for it, against
// one repository's store.
class ProviderComparer final : public file_times::FileContentComparer {
 public:
  ProviderComparer(ProviderHandle provider, immutable::StoreHandle store)
      : provider_(std::move(provider)), store_(std::move(store)) {}
  boost::asio::awaitable<file_times::FileTimeResult<file_times::ContentComparison>> compare_file_with_stored(
      const paths::RepoPath& path, const base::Address& address, std::uint64_t size,
      const file_times::ContentProbe& probe, storage::FileHashes& hashes) override;

 private:
  ProviderHandle provider_;
  immutable::StoreHandle store_;
};

// An I/O error as the provider's error: Internal, the error's text as message.
LibraryErrorKind filesystem_provider_error(const io::IoError& error,
                                           std::source_location site = std::source_location::current());

// The text classifier of file heads: false for a package (0x9E2A83C1 in
// either byte order), a NUL byte or bytes that are not UTF-8 (a sequence cut
// by the end of the sample is allowed).
bool content_looks_like_text(std::span<const std::uint8_t> head);

// ---------------------------------------------------------------------------
// Sources and the operation bracket.

class FilesystemOperationSource {
 public:
  virtual ~FilesystemOperationSource();
  virtual boost::asio::awaitable<FsResult<ProviderHandle>> begin_operation() = 0;
};
using SourceHandle = std::shared_ptr<FilesystemOperationSource>;

// The providers of an operating-system source hand their pending records to
// `records_owner` at the end of each operation's body (none: they keep them).
SourceHandle os_filesystem_source(std::filesystem::path root, std::shared_ptr<WorkingFileCalls> calls = nullptr,
                                  std::shared_ptr<repository::FileTimeQueue> records_owner = nullptr);
SourceHandle invalid_filesystem_source();
// The virtual file system is not part of this system: beginning fails with
// "SWFS feature not enabled" under "Freezing SWFS file system".
SourceHandle swfs_filesystem_source(std::filesystem::path mount);
// The operating-system source over the context's working tree (an empty root
// when it has none), whose operations hand their pending records to the
// context's file-time queue.
SourceHandle filesystem_source_of(const repository::RepositoryContext& context);

// Sets `finalized`; a second finish fails "Operation already finalized".
FsResult<void> finalize_fs_operation(FilesystemProvider& provider);

// Moves every pending record of the provider to its records owner (nothing
// when it has none); the number moved.
std::size_t hand_over_pending_mtimes(FilesystemProvider& provider);
// The same for an operation that wrote files and answers next: the records
// are settled first (`file_times::settle_written_times` through the dot
// folder `dot`), so that a time an edit after the answer could share is
// handed over as 0.
boost::asio::awaitable<std::size_t> hand_over_written_mtimes(FilesystemProvider& provider,
                                                             std::optional<std::filesystem::path> dot);

// Begins an operation, runs the body, hands the pending records over, always
// finishes it. The body's error wins over a finish error.
// With `dot` the records are handed over as `hand_over_written_mtimes` does.
template <class T>
boost::asio::awaitable<FsResult<T>> with_filesystem_operation(
    SourceHandle source, std::function<boost::asio::awaitable<FsResult<T>>(ProviderHandle)> body,
    std::optional<std::filesystem::path> dot = std::nullopt) {
  auto begun = co_await source->begin_operation();
  if (!begun) {
    co_return std::unexpected(
        error_set::with_context<LibraryErrorKind>(std::move(begun), START_OPERATION_CONTEXT).error());
  }
  ProviderHandle provider = std::move(*begun);
  auto running = body(provider);
  auto result = co_await std::move(running);
  // Whatever the body wrote is recorded, even when it failed part-way.
  if (dot) {
    auto handing = hand_over_written_mtimes(*provider, std::move(dot));
    (void)co_await std::move(handing);
  } else {
    hand_over_pending_mtimes(*provider);
  }
  auto finished = finalize_fs_operation(*provider);
  if (!result) co_return result;
  if (!finished) {
    co_return std::unexpected(
        error_set::with_context<LibraryErrorKind>(std::move(finished), FINISH_OPERATION_CONTEXT).error());
  }
  co_return result;
}

// ---------------------------------------------------------------------------
// Writing one node's content during a realize.

struct SyncProgressCounters {
  std::atomic<std::uint64_t> file_update{0};
  std::atomic<std::uint64_t> file_update_total{0};
  std::atomic<std::uint64_t> file_delete{0};
  std::atomic<std::uint64_t> file_delete_total{0};
  std::atomic<std::uint64_t> file_automerge{0};
  std::atomic<std::uint64_t> file_conflict{0};
  std::atomic<std::uint64_t> bytes_update{0};
  std::atomic<std::uint64_t> bytes_update_total{0};
  std::atomic<bool> discovery_complete{false};
};

// Writes the node's content at the path; on success +1 file and + size bytes.
// Failure: "Failed to sync file {}".
boost::asio::awaitable<FsResult<FileInfo>> sync_node_file(const repository::RepositoryContext& context,
                                                          const FilesystemProvider& provider,
                                                          const paths::RepoPath& path, const node::Node& node,
                                                          SyncProgressCounters& progress,
                                                          std::optional<base::Address> on_disk = {});
// The same, then the written file's time (0 when it is not a file) queued in
// the provider's pending records under the path's "file-mtime" key.
boost::asio::awaitable<FsResult<void>> sync_node_file_recording_mtime(const repository::RepositoryContext& context,
                                                                      FilesystemProvider& provider,
                                                                      const paths::RepoPath& path,
                                                                      const node::Node& node,
                                                                      SyncProgressCounters& progress,
                                                                      std::optional<base::Address> on_disk = {});

// Content that FilesystemProvider::write_small_files takes: not empty and
// below PATCH_MIN_SIZE (no patch is ever tried for it).
bool small_file_fits(const node::Node& node);
// sync_node_file_recording_mtime for each of `files` (each small_file_fits),
// written together by write_small_files, a file it leaves written alone.
// Every file is tried; the first failure is the answer.
boost::asio::awaitable<FsResult<void>> sync_small_files_recording_mtime(
    const repository::RepositoryContext& context, FilesystemProvider& provider,
    std::vector<FilesystemProvider::SmallFile> files, SyncProgressCounters& progress);

}  // namespace kestrine::revision::fs
