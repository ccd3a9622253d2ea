// The blocking back end: each operation as ordinary blocking system calls.
// These functions run on the I/O worker pool (driver.h queues them); they are
// synchronous and return the system's error unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include <sys/statvfs.h>
#include <sys/types.h>

#include "kestrine/io/driver/buffers.h"
#include "kestrine/io/driver/file.h"
#include "kestrine/io/driver/file_info.h"
#include "kestrine/io/driver/io_error.h"

namespace kestrine::io::psync {

namespace fs = std::filesystem;

template <typename T>
using Result = std::expected<T, IoError>;

inline constexpr std::uint64_t kWholeFileLimit = 8388608;
inline constexpr std::uint64_t kMaxRequestBytes = 4294967295ULL;

inline constexpr const char* kReadShortText = "file ended before the requested read length";
inline constexpr const char* kShrankText = "file shrank while reading";
inline constexpr const char* kWriteZeroText = "file refused further writes";
inline constexpr const char* kNotRegularText = "not a regular file";
inline constexpr const char* kRemoveDotText = "refusing to remove a folder named by \".\" or \"..\"";

Result<void> check_whole_file_limit(std::uint64_t count);

// One positioned system call; at most 4,294,967,295 bytes; end of file is 0 bytes.
Result<std::size_t> read_at_blocking(int fd, std::uint8_t* buffer, std::uint64_t length, std::uint64_t offset);
Result<std::size_t> write_at_blocking(int fd, const std::uint8_t* buffer, std::uint64_t length, std::uint64_t offset);

// Fills the whole buffer from the page cache without waiting for the device
// (preadv2 with RWF_NOWAIT); false when any byte is not cached, at the end of
// the file, or on any failure (the caller then reads the ordinary way).
bool read_cached_at(int fd, std::uint8_t* buffer, std::uint64_t length, std::uint64_t offset);

// Whether the file system that holds `fd` takes reads that never wait (RWF_NOWAIT). A file
// system's first refusal, here or in read_cached_at, is remembered: its cached reads answer
// false from then on, and the caller reads the ordinary way.
bool takes_reads_without_waiting(int fd);

// From a position inside the chunked buffer to its end, at a file offset; the
// number of bytes moved, stopping early at a 0-byte transfer.
Result<std::uint64_t> read_chunks_at(int fd, ChunkedBuffer& buffer, std::uint64_t position, std::uint64_t offset);
Result<std::uint64_t> write_chunks_at(int fd, const ChunkedBytes& buffer, std::uint64_t position,
                                      std::uint64_t offset);

Result<int> open_file(const fs::path& path, const OpenRequest& request);
Result<SharedBytes> read_exact_at(const FileHandle& file, std::uint64_t offset, std::uint64_t length);
Result<SharedBytes> write_all_at(const FileHandle& file, std::uint64_t offset, SharedBytes data);
// Starts the device write of [offset, offset + length) of `fd` (sync_file_range's
// SYNC_FILE_RANGE_WRITE): only a hint, never waited for and no flush; a file system that refuses
// it loses nothing. Blocking while the device's queue is full: a pool job's step.
void start_writeout(int fd, std::uint64_t offset, std::uint64_t length);
// write_all_at, then start_writeout of those bytes.
Result<SharedBytes> write_all_at_starting_writeout(const FileHandle& file, std::uint64_t offset, SharedBytes data);
Result<SharedBytes> read_file(const fs::path& path);
// The same, never through a link: a link in the file's place fails the open (ELOOP).
Result<SharedBytes> read_file_no_follow(const fs::path& path);
Result<FileInfo> write_file(const fs::path& path, const SharedBytes& data, bool sync);
// One zero byte written at the start of the file (made when absent, a link there replaced), in
// place, a longer file then cut to it; the file's facts after the write.
Result<FileInfo> stamp_file(const fs::path& path);

struct PrefixRead {
  int fd;
  FileInfo info;
  SharedBytes bytes;
};
Result<PrefixRead> read_file_prefix(const fs::path& path, const OpenRequest& request, std::uint64_t maximum);
Result<void> write_file_with_options(const fs::path& path, const OpenRequest& request, ChunkedBytes data,
                                     bool sync);
Result<void> write_file_via_temporary(const fs::path& temporary, const fs::path& final_path,
                                      const OpenRequest& request, ChunkedBytes data);

// What an operation that keeps a record of its writes is told of, and asked
// about, the temporary files it makes: `made` is told the identity of each
// (its device and inode, taken through its descriptor) before the file has
// its name and before any byte goes in, and a failure refuses the write;
// `own` answers whether the entry standing at a temporary name is one of the
// operation's own (noted, and still that very file).
// The file is told with its birth time (FileInfo::birth_time, read from its
// descriptor) where the file system keeps one, and `own` is asked with the
// birth time of the entry standing: a file given a freed temporary's inode
// is told apart by it.
// `made_at`, where set, is told in place of `made`, with the name the file
// is made at: for a write that takes a free name beside its temporary name
// (TemporaryPlace::Beside) the name drawn, which a take-back then looks at
// (and at its placing name, placing_path_of) to find the file whatever name
// it was given.
struct TemporaryNotes {
  std::function<Result<void>(const FileInfo&)> made;
  std::function<bool(const FileInfo&)> own;
  std::function<Result<void>(const FileInfo&, const fs::path& at)> made_at;
};

// The identity of a file (its device and inode), by which alone a temporary
// is removed (remove_file_if_same).
struct FileIdentityPair {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Makes the temporary file at `name` in `folder` (`path` names it in errors
// and for the fault seam) for writing and answers its descriptor. Where the
// file system allows it the file is made without a name (O_TMPFILE), `notes`
// told of it, and only then linked at the name: a stop in between leaves
// nothing named that no record knows. Elsewhere it is made at the name
// (O_EXCL, never through a link) and told of at once. Whatever stands at
// the name is never followed, replaced nor removed: the write is refused
// (AlreadyExists, naming the path), unless `notes` know it for one of the
// operation's own temporaries, which is removed first. `noting_failed`, where
// given, tells a failure of `notes` (a failed write of the record, no open's)
// from the creation's own.
// With `mode` the file has exactly those permission bits before its first
// byte goes in (it is made with no more than them, whatever the umask);
// without, the default ones (0666 less the umask).
// The file's identity is read from its descriptor as it is made, before it
// is handed over (and `made`, where given, told it): every failure after the
// creation takes back that very file and nothing else at the name; one whose
// identity cannot be read is never handed over nor left at the name (it is
// removed while the name still holds it, the descriptor asked once more).
// Every writer that makes a temporary goes through here, so that the identity
// it later removes by is the one the file was made with.
Result<int> make_temporary_file_at(int folder, const char* name, const fs::path& path, const TemporaryNotes* notes,
                                   bool* noting_failed = nullptr, std::optional<mode_t> mode = std::nullopt,
                                   FileIdentityPair* made = nullptr);
Result<int> make_temporary_file(const fs::path& path, const TemporaryNotes* notes, bool* noting_failed = nullptr,
                                std::optional<mode_t> mode = std::nullopt, FileIdentityPair* made = nullptr);
// The permission bits of a file written over `target` (`name` in `folder`):
// those of the regular file standing there, which are the user's (who may
// read or write it, set-id bits), their execute bits changed only where
// `executable` says otherwise than the owner's bit (mode_with_executable;
// none: kept as they are). None where no regular file stands there: a new
// file takes the default bits.
// How many names beside a given one a write tries before it gives up.
inline constexpr int kBesideNames = 8;
// `temporary` with "." and 16 hexadecimal digits drawn at random: a name beside it for a write
// whose own temporary name is taken.
fs::path name_beside(const fs::path& temporary);
std::optional<mode_t> replacement_mode(const fs::path& target, std::optional<bool> executable);
std::optional<mode_t> replacement_mode_at(int folder, const char* name, std::optional<bool> executable);
// `mode` with the execute bit of every class that may read it, or with none;
// as it is where the owner's execute bit already is as asked (the one bit
// the library tracks: the others stay the user's).
mode_t mode_with_executable(mode_t mode, bool executable);
// Removes the entry `name` in `folder` only while it is the regular file of
// `device` and `inode` (looked at without following a link): true when it
// went. Anything else at the name is left as it is (remove_file_at_if).
// An error is an error: a look that failed, or a file set aside that could
// not go back to its name (the error names where it stays).
Result<bool> remove_file_at_if_same(int folder, const char* name, std::uint64_t device, std::uint64_t inode);
Result<bool> remove_file_if_same(const fs::path& path, std::uint64_t device, std::uint64_t inode);
// The same for a symbolic link (a copy of one made under a temporary name of
// its own): removed only while the entry at `path` is the link of `device`
// and `inode`, looked at without following it; anything else stays.
Result<bool> remove_link_if_same(const fs::path& path, std::uint64_t device, std::uint64_t inode);
// Removes the entry `name` in `folder` only when `ours` says it is the file
// looked for (given its lstat): the entry is first renamed to a short name
// of its own in the same folder (never replacing anything there), what was
// moved is looked at under that name, and it is unlinked there when it is
// ours, or renamed back (never over anything that came to stand at the name
// meanwhile) and left as it is. So a file someone puts at the name at any
// moment is never the one removed. The set-aside name is derived from the
// name alone (set_aside_name_of: the name marked as being removed, ending
// in the library's temporary suffix), and every removal first settles what
// a removal of the same name stopped midway left there (settle_set_aside);
// removals in this process that share a set-aside name take it in turn.
// True when the file looked for went; false when nothing stood there or it
// was not ours. A look that fails, an unlink that fails, or a file set aside
// that cannot go back to its name is an error, never "not ours". Where the
// file system cannot rename without replacing, the entry is looked at and
// unlinked by its name.
// A removal waits for the turn of another one in this process that uses
// the same set-aside name no longer than `bound` (30 s unless set): past it
// it is answered ResourceBusy, naming the set-aside name, and runs no step.
void set_aside_turn_wait(std::chrono::milliseconds bound);
using OwnFile = std::function<bool(const struct stat&)>;
// The same with the entry as it stands under the name it is looked at by
// (`name` in `folder`): for a look past its stat data, such as its birth
// time, at the very entry the removal holds aside.
using OwnEntry = std::function<bool(int folder, const char* name, const struct stat&)>;
Result<bool> remove_file_at_if(int folder, const char* name, const OwnFile& ours);
Result<bool> remove_file_if(const fs::path& path, const OwnFile& ours);
Result<bool> remove_entry_at_if(int folder, const char* name, const OwnEntry& ours);
Result<bool> remove_entry_if(const fs::path& path, const OwnEntry& ours);
// When the entry `name` in `folder` was made (100-ns units since 1601), not
// following a link; none where the file system tells no birth time or the
// entry cannot be asked. `birth_time_of_fd`: the same of an open file.
std::optional<std::uint64_t> birth_time_at(int folder, const char* name);
std::optional<std::uint64_t> birth_time_of_fd(int fd);
// Whether an entry of `device`, `inode` and birth time `born_now` is the one
// made with `device`, `inode` and `born` (none: made where no birth time was
// told, or noted before birth times were; the device and inode alone then).
inline bool same_made(std::uint64_t device, std::uint64_t inode, std::optional<std::uint64_t> born,
                      std::uint64_t device_now, std::uint64_t inode_now, std::optional<std::uint64_t> born_now) {
  return device == device_now && inode == inode_now && (!born || (born_now && *born == *born_now));
}
// remove_file_if_same, where `born` is given also only while the file's
// birth time is that one: a file given the inode of the one looked for,
// once that was freed, stays.
Result<bool> remove_file_if_born(const fs::path& path, std::uint64_t device, std::uint64_t inode,
                                 std::optional<std::uint64_t> born);
// remove_link_if_same, with the same rule of the birth time.
Result<bool> remove_link_if_born(const fs::path& path, std::uint64_t device, std::uint64_t inode,
                                 std::optional<std::uint64_t> born);
// The same for the link `name` in `folder`.
Result<bool> remove_link_at_if_born(int folder, const char* name, std::uint64_t device, std::uint64_t inode,
                                    std::optional<std::uint64_t> born);
// What stood at the set-aside name of a name (left by a removal stopped
// between its steps) and what became of it: nothing there; the file looked
// for, removed; anything else, put back at its name (only while the name is
// free: otherwise an error naming where it stays).
enum class SetAsideOutcome : std::uint8_t { Nothing, Removed, PutBack };
Result<SetAsideOutcome> settle_set_aside_at(int folder, const char* name, const OwnFile& ours);
Result<SetAsideOutcome> settle_set_aside(const fs::path& path, const OwnFile& ours);
Result<SetAsideOutcome> settle_set_aside_entry(const fs::path& path, const OwnEntry& ours);
Result<SetAsideOutcome> settle_set_aside_entry_at(int folder, const char* name, const OwnEntry& ours);
// `failure` told together with the take-back after it when that failed too
// (a file of the write's left where it is, or set aside under another name):
// the error a caller cleaning up after a failure answers.
IoError with_take_back(IoError failure, const Result<bool>& took);
// The set-aside name of `path` (in the same folder).
std::string set_aside_name_of(const fs::path& path);
// Where a write through a temporary name makes its temporary when something
// already stands at the name it is given. `Given`: at that name or not at
// all (the write is refused, AlreadyExists naming the path, unless its notes
// know the entry for one of the operation's own): for a writer whose record
// of its writes takes back what a stopped run left there. `Beside`: at the
// first free one of that name and a few names beside it ("<name>.<16
// lower-case hexadecimal digits>", drawn at random), for a writer that keeps
// no record: neither what stands there nor a temporary of its own that a
// stopped run left is ever in its way, and neither is touched.
enum class TemporaryPlace : std::uint8_t { Given, Beside };

// The temporary made by make_temporary_file at `temporary` or, with
// `Beside`, at the first free name beside it; `chosen` is where it stands.
// With `mode` it has exactly those permission bits before its first byte;
// `made`, where given, is told the identity it was made with.
Result<int> make_placed_temporary(const fs::path& temporary, const TemporaryNotes* notes, TemporaryPlace place,
                                  fs::path& chosen, bool& noting_failed, std::optional<mode_t> mode = std::nullopt,
                                  FileIdentityPair* made = nullptr);
// The temporary made by make_temporary_file at `temporary` (or, with
// `Beside`, at a free name beside it), `notes` told of it as it is made,
// sized to the data, written, given its execute bits (`set_file_executable`)
// when `executable` is set, flushed when `sync` is set, closed and renamed
// over `final_path`: the file reaches its name whole and carrying its mode,
// made with the permission bits of the regular file it replaces
// (replacement_mode). Nothing standing at a temporary name is followed, replaced or removed: with
// `Given` it refuses the write at its Open step and stays; a failure of
// `notes` is told as the Write step's. A failure past the creation removes the
// temporary, only while it still is the file made (known by the identity
// taken through its descriptor), so a failed write leaves nothing of its own.
std::expected<void, ReplaceFailure> write_made_then_rename(const fs::path& temporary, const fs::path& final_path,
                                                           const SharedBytes& data, bool sync, bool executable,
                                                           const TemporaryNotes* notes,
                                                           TemporaryPlace place = TemporaryPlace::Given);
// A temporary made (make_temporary_file, or with `Beside` at a free name
// beside `path`) and closed at once, for a writer that fills it by name: the
// name it stands at and the identity it was made with, by which alone it is
// removed (remove_file_if_same). With `mode` it has exactly those
// permission bits from its creation.
struct MadeTemporary {
  fs::path path;
  FileIdentityPair identity;
};
Result<MadeTemporary> make_closed_temporary(const fs::path& path, const TemporaryNotes* notes,
                                            TemporaryPlace place = TemporaryPlace::Given,
                                            std::optional<mode_t> mode = std::nullopt);
// The temporary made with identity `made` at `name` in `folder` (`path`
// names it in errors) opened for writing and emptied, only while that very
// file stands at the name: never through a link, never made anew; anything
// else standing there refuses the write (AlreadyExists) and stays as it is.
Result<int> open_made_temporary_at(int folder, const char* name, const fs::path& path, FileIdentityPair made);
// Whether the entry `name` in `folder` still is the temporary made with
// identity `made` (a regular file, looked at without following a link).
bool still_made_at(int folder, const char* name, FileIdentityPair made);
// Nothing when `temporary` still is the file made with identity `made`;
// otherwise AlreadyExists naming it (NotFound where nothing stands there).
Result<void> check_made_temporary(const fs::path& temporary, FileIdentityPair made);
// `temporary` renamed over `to` only while it still is the file made
// (check_made_temporary): whatever else came to stand at its name is never
// moved over the destination, and stays. The entry at the temporary name is
// first renamed to its placing name (placing_path_of, never over anything),
// looked at there, and renamed over `to` only when it is the file made;
// anything else goes back to the temporary name, and so does the file made
// when it cannot go over `to` (a folder stands there). Where the file system
// refuses RENAME_NOREPLACE the look before is all there is, and the rename
// a plain one.
Result<void> rename_made_temporary(const fs::path& temporary, FileIdentityPair made, const fs::path& to);
// The name the file made with identity `made` at `temporary` stands under
// between the two renames of rename_made_temporary: beside it, the
// temporary's own name with the file's inode in 16 hexadecimal digits, in
// the library's temporary form. Derived from what the writer noted before
// renaming, so that a take-back after a stop between the renames finds it
// (and no two files standing at once share it).
fs::path placing_path_of(const fs::path& temporary, FileIdentityPair made);
// Whether the file made with identity `made` stands at its placing name
// (placing_path_of `temporary`): a rename_made_temporary refused over its
// destination that could not put it back left it there, its error naming both.
bool stands_at_placing_name(const fs::path& temporary, FileIdentityPair made);
// `from` renamed to `to` only where nothing stands at `to` (AlreadyExists
// otherwise, and both names stay as they were); where the file system
// refuses RENAME_NOREPLACE, `to` is looked at and then renamed to by name.
Result<void> rename_no_replace(const fs::path& from, const fs::path& to);
// The same for `from` in `from_folder` and `to` in `to_folder` (`from_path`
// and `to_path` name them for the fault seam).
Result<void> rename_no_replace_at(int from_folder, const char* from, int to_folder, const char* to,
                                  const fs::path& from_path, const fs::path& to_path);
// `data` written whole into the temporary `made` (open_made_temporary_at),
// flushed when `sync` is set: a writer that fills its temporary after making
// it fills that file, whatever came to stand at its name meanwhile.
Result<FileInfo> write_made_temporary(const MadeTemporary& made, const SharedBytes& data, bool sync);
// The same with `finish` run on the descriptor once the bytes are in and
// before the flush (its permission bits given through it, never by name);
// the answer is the descriptor's own metadata, the file's identity with it.
Result<FileInfo> write_made_temporary(const MadeTemporary& made, const SharedBytes& data, bool sync,
                                      const std::function<Result<void>(int fd)>& finish);
// The content of the temporary `made`, filled by another call, flushed to
// stable storage, only while that very file stands at its name.
Result<void> sync_made_temporary(const MadeTemporary& made);
Result<FileInfo> metadata(const fs::path& path);
Result<FileInfo> symlink_metadata(const fs::path& path);
NameMatch name_matches_on_disk(const fs::path& path);
Result<FileInfo> file_metadata(int fd);
Result<void> set_len(int fd, std::uint64_t length);
Result<void> rename(const fs::path& from, const fs::path& to);
Result<void> remove_file(const fs::path& path);
// Never follows a link: a link at `path` is refused and keeps its target's bits.
Result<void> set_permissions(const fs::path& path, std::uint32_t attributes);
Result<void> add_execute_permission(const fs::path& path);
// Gives a regular file the execute bit of every class that may read it, or
// takes every execute bit away, where its owner's bit is not so already
// (mode_with_executable); a link is refused as above, and anything but a
// regular file is left as it is.
Result<void> set_executable(const fs::path& path, bool executable);
// The same bits on an open regular file (anything else is left as it is):
// for a file written under a temporary name, which then reaches its name
// already carrying them.
Result<void> set_file_executable(int fd, bool executable);
Result<void> create_dir_all(const fs::path& path);
Result<void> remove_dir(const fs::path& path);
// With `into` the copy goes into the temporary made at `to` with that
// identity (open_made_temporary_at), and nowhere else.
Result<std::uint64_t> copy_file(const fs::path& from, const fs::path& to, const FileIdentityPair* into = nullptr);
Result<void> remove_dir_all(const fs::path& path);
Result<void> sync_all(int fd);
// The system calls a store file's own copy (own_linked_file) is made with: a test replaces them
// to refuse one or another, or to tell of little free room; production never does.
struct OwnCopyCalls {
  // ioctl(FICLONE): `to` shares every extent of `from` (a reflink); -1 with errno where refused.
  int (*clone)(int to, int from);
  // copy_file_range(2).
  ssize_t (*copy_range)(int from, off_t* from_at, int to, off_t* to_at, std::size_t length, unsigned flags);
  // fstatvfs(3) of the folder's file system, for the free room before a copy.
  int (*room)(int fd, struct statvfs* out);
  // The nameless file (O_TMPFILE) in the folder holding `name` (relative to `folder`); -1 with
  // errno where none can be made, and the copy is then named as it is made. Left empty: the
  // system's own.
  int (*unnamed)(int folder, const char* name, mode_t creation) = nullptr;
};
OwnCopyCalls default_own_copy_calls();
// Puts `calls` in place for every later copy and answers the ones they replace.
OwnCopyCalls set_own_copy_calls(OwnCopyCalls calls);

// A file the store appends to or writes in place, open as `fd` at `path`, that has a second name
// (a hard link a backup tool made, `cp -al`, `rsync --link-dest`): its first `keep` bytes are
// copied into a file of its own, synced, and that file renamed over `path`, so that the other
// name keeps the old bytes. Answers the copy's descriptor (read and write, close-on-exec) for the
// caller to write through and own, or nullopt when the file has no other name and `fd` is written
// as it is. A `path` that no longer names the file open as `fd` is refused: nothing is written.
// The copy is a reflink where the file system makes one (no room taken, however large the file);
// elsewhere the file's data alone is copied (in the kernel where it can), its holes (a zeroed
// payload's punched room) staying holes. Before such a copy the free room is looked at: less than
// the file's data fails the call with an error naming the file and the room needed, nothing made.
// The copy is made without a name (O_TMPFILE) and named only once its bytes are in and synced,
// "<name>.own.<its inode in 16 hexadecimal digits>", just before the rename; where the file system
// cannot make a nameless file it is given that name before its first byte. A stop before the
// rename so leaves at most a file that carries its own identity in its name: every later call for
// the same `path` removes such a file (a regular file of one name whose inode is the one its name
// tells), and nothing else beside it.
// The folder is synced after the rename, and a failure of that sync fails the call: until then a
// power loss may give `path` back its shared file. The copy then already stands at `path`: where
// `renamed_copy` is given it is told the copy's descriptor (the caller's to own and write through
// from then on, `fd` now being the other name's alone), else the descriptor is closed.
Result<std::optional<int>> own_linked_file(const fs::path& path, int fd, std::uint64_t keep,
                                           int* renamed_copy = nullptr);
// What copies made by own_linked_file and stopped before their rename left in `folder` removed,
// for every file in it: the same files the next copy of each would remove, and nothing else.
void settle_own_copies_in(const fs::path& folder);
// Flushes the entries of the folder holding `path` (a rename) to the device.
Result<void> sync_folder_of(const fs::path& path);

}  // namespace kestrine::io::psync
