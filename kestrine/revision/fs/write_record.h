// The record of what one operation writes into the working tree, so that
// taking the operation back (a sync that stopped part-way, a merge that
// failed) touches only what the operation itself wrote.
//
// Before the operation's first write the record is started: a file in the
// repository's dot folder naming the operation (its kind and the revisions
// it goes between), written under a temporary name, synced and renamed into
// place. Then every step that changes the tree notes itself before it runs:
// a file placed at a path (its content written under a temporary name, the
// note taken from that file, before the rename that puts it at the path),
// a file or folder removed, an executable bit changed, a folder made, a
// folder moved, a temporary file made for a write. A file is known by its
// identity: device, inode, size, modification time (100-ns units) and
// permission bits, which the rename into place keeps and any later write or
// change of mode of it changes (a note of a changed bit holds the bits it
// leaves the file with). A note is one entry appended to the file,
// with a check of its own; it is synced before the step runs when the
// operation syncs its files (a file that is not synced is no more durable
// than its note). A torn last entry, from a crash while it was appended,
// is left out when the record is read: its step had not run.
//
// Taking back (`take_back_recorded_writes`) goes over the notes, newest
// first: a placed file is taken back only while the file at its path is
// still that very file (another one, the user's, is left alone: bytes equal
// to the operation's are no proof); a removed file or folder comes back
// from the revision taken back to only where nothing stands now; a changed
// bit goes back only on the very file it was changed on; a folder made goes
// once empty, and only while it is the very folder made (its identity,
// below); a moved folder moves back while it is still that folder and
// its old path is free; a temporary file goes while it is still that very
// file (its device and inode, and its birth time where noted: its writes
// change its size and time), never anything else standing at its name.
//
// A folder is noted twice: before it is made (its path: "about to make
// x"), and right after, each folder the making made with its identity
// (device, inode, birth time). The take-back removes a folder so noted only
// while it is empty and still that folder: another one at its name (the
// user's, made after removing the operation's) stays and is told as kept. A
// note of the making with no note of what it made (a stop between the two,
// the width of one call; or a record written before folders were known by
// identity) leaves only the old rule: the empty folders at and below the
// path go.
//
// A temporary is noted when it is made, before it has its name where the
// file system allows (io::psync::make_temporary_file) and before any byte
// goes in: no file under a temporary name that the operation made is left
// that its record does not know, and nothing is ever removed by its name.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/base/types.h"
#include "kestrine/io/driver/file_info.h"
#include "kestrine/io/driver/io_error.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::fs {

// Names of the records in the dot folder, one per kind of operation.
inline constexpr std::string_view SYNC_WRITE_RECORD_NAME = "sync-writes";
inline constexpr std::string_view MERGE_WRITE_RECORD_NAME = "merge-writes";
// A record whose take-back could not finish is kept under its name with this
// added, for the record, and no later call reads it.
inline constexpr std::string_view SET_ASIDE_SUFFIX = ".not-taken-back";

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // last write time, 100-ns units since 1601
  // The permission bits (07777); none in a note written before they were
  // kept, or where they were not read.
  std::optional<std::uint16_t> mode;
  // The same file as it was: the permission bits count where both sides know
  // them (a note without them is compared as before).
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified &&
           (!a.mode || !b.mode || *a.mode == *b.mode);
  }
};

// The identity of what `info` describes (read with its identity: lstat or fstat).
FileIdentity identity_of(const io::FileInfo& info);

enum class WriteStep : std::uint8_t {
  Placed = 1,       // a file put at `path`, the identity the file has there
  Removed = 2,      // what stood at `path` is removed (a file, or an empty folder)
  RemovedTree = 3,  // `path` and everything below it is removed
  ModeSet = 4,      // the executable bit of the file at `path` (of this identity) is changed
  // `path` is about to be made as a folder, with any folders below it (no
  // identity); or, once made, `path` is one of the folders that making made,
  // of this identity (folder_identity_blocking), `source` naming the
  // outermost one (the path of the note before the making).
  MadeFolder = 5,
  MovedFolder = 6,  // the folder at `source` (of this device and inode) is moved to `path`
  Temporary = 7,    // a temporary file of this device and inode made at `path` for a write
};

// Whether `step` is the byte of a kind of note above: a record's reader ends
// the record at a note of any other.
constexpr bool is_known_write_step(std::uint8_t step) {
  return step >= static_cast<std::uint8_t>(WriteStep::Placed) && step <= static_cast<std::uint8_t>(WriteStep::Temporary);
}

// A temporary's note carries in its `source` when the file was made (its
// birth time, where the file system tells one): its device and inode alone
// name a file no longer once it is gone, as the number is given to the next
// file made, which may be the user's. A note with no other use for `source`
// holds it there, so that a reader that knows nothing of it reads the note
// as it always did; a note from before, or of a file system that tells no
// birth time, holds none and is matched by its device and inode as before.
inline constexpr std::string_view BIRTH_TIME_MARK = "birth-time:";
std::string birth_time_text(std::uint64_t born);

struct RecordedWrite {
  WriteStep step = WriteStep::Placed;
  std::string path;    // repository path, '/'-separated
  // MovedFolder: the folder's old path. The removal and the placing of a
  // moved link: its target (link_target_text). A side file's: its digest.
  std::string source;
  FileIdentity identity;
  // A placing as read: its confirmation (PLACING_CONFIRMED_MARK) follows it
  // in the very record file read. Not a part of the note's bytes: carried
  // into a new record (WriteRecord::begin_blocking), it is confirmed there anew.
  bool confirmed = false;
};

// A placing noted that did not run (its rename failed, or the file never got
// its name) is withdrawn, before its temporary goes, by a second Placed note
// of the same path and identity whose `source` is this mark: read, the two
// are left out together, so that what the record names placed is only what
// may stand placed (a next operation then sees the path still to write,
// never as written and removed since). A reader that knows nothing of the
// mark reads the withdrawal as the same placing noted again, which it held
// already: the record reads to it as it read before the withdrawal, every
// note after it included. A withdrawal of no placing noted before it (its
// note never reached the file) withdraws nothing.
inline constexpr std::string_view PLACING_WITHDRAWN_MARK = "placing-withdrawn";
RecordedWrite placing_withdrawal(std::string path, const FileIdentity& identity);
bool withdraws_placing(const RecordedWrite& write);

// A note alone proves no placing: it is written before the rename, and once
// the temporary is gone nothing on disk tells a file placed and then removed
// by the user from one never placed. So a placing of a file that ran is
// confirmed right after its rename put the file at its path, by a third
// Placed note of the same path and identity whose `source` is this mark
// followed by the identity of the record file it is appended to (its
// device, inode and birth time, "<device>:<inode>:<birth>", the birth 0
// where the file system tells none). Only such a confirmation proves that
// the path held the file placed; it is read as one only in the record file
// it names: a copy of the record put back (a backup, a sync client, a
// restore: another inode, another birth) or a sibling working copy's record
// confirms nothing, and a copy cut short (an older one) holds no confirmation
// of what ran after its end. A placing without one is read as perhaps never
// run, never as removed since. Read, a confirmation is left out and sets
// `confirmed` on the newest placing of its path before it, where that one is
// of the same identity; one of no such placing confirms nothing.
// It is appended without a sync of its own, one write of some 70 bytes and
// the path per placed file: lost in a power loss, it only leaves the placing
// unproven (the next operation writes the file again); kept where the
// rename it follows was lost, it leaves the temporary at its name, which
// tells the placing not run as before. A reader that knows
// nothing of the mark reads the confirmation as the same placing noted
// again, of the same path and identity, which it held already. A record
// file with a second name (a copy of the working copy made of hard links
// shares it) takes no confirmation and counts none while it has one: a
// copy taken while the merge runs holds the tree of that moment, and the
// record the notes that follow. A name given after the last confirmation,
// to a copy whose tree was walked before the placing, is not told.
inline constexpr std::string_view PLACING_CONFIRMED_MARK = "placing-confirmed:";
// The `source` of a confirmation written to the record file of this
// device, inode and birth time.
std::string placing_confirmation_text(std::uint64_t device, std::uint64_t inode, std::uint64_t born);
// The same for the open record file `fd`; none where it cannot be read, or
// where the file has a second name (a hard link: another working copy's
// record too, whose tree may lack what the confirmations name).
std::optional<std::string> placing_confirmation_text_of(int fd);
bool confirms_placing(const RecordedWrite& write);

// The birth time a Temporary note holds; none in any other note, or where it holds none.
std::optional<std::uint64_t> noted_birth_time(const RecordedWrite& write);
// The note of a temporary made (`made` as told on its making, with its birth time where known) at `path`.
RecordedWrite temporary_note(std::string path, const io::FileInfo& made);
// Whether the entry standing (its lstat data `now` and its birth time as told
// now, `born_now`) is the file or link a Temporary note names: the same
// device and inode and, where the note holds a birth time, that one too.
bool is_noted_temporary(const RecordedWrite& write, const struct stat& now, std::optional<std::uint64_t> born_now);
// The same of an entry at `name` in `folder`, its birth time read there.
bool is_noted_temporary_at(const RecordedWrite& write, int folder, const char* name, const struct stat& now);

// Whether a MadeFolder note names a folder made (it carries its identity),
// rather than the making about to run.
inline bool names_folder_made(const RecordedWrite& write) {
  return write.step == WriteStep::MadeFolder && (write.identity.device != 0 || write.identity.inode != 0);
}
// A folder's identity as a note holds it: its device and inode and, where
// the file system keeps one, its birth time (in `modified`, 100-ns units
// since 1601; 0 where none is kept). The inode of a folder removed is given
// to the next one made, often at once: the birth time tells them apart.
// None where no folder stands at `path` (a link there is not followed).
std::optional<FileIdentity> folder_identity_blocking(const std::filesystem::path& path);
// Whether the folder standing (`now`) is the one noted: the same device and
// inode, and the same birth time where the note has one.
bool same_folder(const FileIdentity& noted, const FileIdentity& now);
// The notes of the folders a making of `root` / `folders` made, from the
// first missing one (`first_made`, an index into `folders`) down: each
// folder as it stands now, looked up relative to the one above it (never
// through a link), with its identity (folder_identity_blocking) and `source` the repository
// path of the first. A folder no longer found ends the list. Blocking.
std::vector<RecordedWrite> made_folder_notes_blocking(const std::filesystem::path& root,
                                                      std::span<const std::string> folders, std::size_t first_made);

// A moved link's two notes (its removal from the old path, its placing at
// the new one) carry its target, marked so: the take-back moves a link back
// only where the removal noted names that very link (its whole identity and
// its target), never to where a file whose inode it reuses was removed.
inline constexpr std::string_view LINK_TARGET_MARK = "link-target:";
std::string link_target_text(std::string_view target);
// The target a note's `source` carries; none where it carries no link's.
std::optional<std::string> link_target_of(std::string_view source);
// The target of the link at `path` (read without following it); InvalidInput
// where no link stands there.
io::IoResult<std::string> read_link_target_blocking(const std::filesystem::path& path);

// What the record names: the kind of operation and the revisions it goes
// from and to (a sync: the revision left and its target; a merge: the
// current revision and the one merged in).
struct WriteRecordHeader {
  std::uint8_t kind = 0;
  base::Hash from;
  base::Hash to;
  friend bool operator==(const WriteRecordHeader&, const WriteRecordHeader&) = default;
};
inline constexpr std::uint8_t SYNC_WRITES = 1;
inline constexpr std::uint8_t MERGE_WRITES = 2;
// A file write's (file_ops::write_file) record of the temporary it makes
// beside its output, wherever the output lies: "file-write-<16 hexadecimal
// digits>" in the dot folder, one per write (writes of one process run side
// by side), started before the temporary is made and removed once the write
// has ended. Its notes name the temporary by its whole path.
inline constexpr std::uint8_t FILE_WRITES = 3;
inline constexpr std::string_view FILE_WRITE_RECORD_PREFIX = "file-write-";
// What a file write's record can hold: its header and a note of each
// temporary the write made (one for each name it tried, a handful), each
// naming a path no longer than a file system takes. A record found larger
// is not one a file write left (load_write_record_blocking's `largest`).
inline constexpr std::size_t MAX_FILE_WRITE_NOTES = 64;
inline constexpr std::size_t MAX_FILE_WRITE_NOTE_PATH = 8192;
std::uint64_t max_file_write_record_bytes();

class WriteRecord {
 public:
  // Starts the record at `file` (replacing whatever record stood there),
  // synced with its folder before it answers; with `go_on` a record of the
  // same header standing there is gone on with instead, its notes kept (an
  // operation that finishes one that stopped). With `sync_notes` every note
  // is synced before its step runs. A record started anew holds `carried`
  // (notes of another record, taken over) from the start.
  static io::IoResult<std::shared_ptr<WriteRecord>> begin_blocking(std::filesystem::path file, WriteRecordHeader header,
                                                                   bool sync_notes, bool go_on = false,
                                                                   std::span<const RecordedWrite> carried = {});
  static boost::asio::awaitable<io::IoResult<std::shared_ptr<WriteRecord>>> begin(
      std::filesystem::path file, WriteRecordHeader header, bool sync_notes, bool go_on = false,
      std::vector<RecordedWrite> carried = {});
  ~WriteRecord();
  WriteRecord(const WriteRecord&) = delete;
  WriteRecord& operator=(const WriteRecord&) = delete;

  // Appends one note; any thread, blocking (a pool job's or a blocking
  // call's). A failure refuses the step it is for.
  io::IoResult<void> note_blocking(const RecordedWrite& write);
  // Appends several notes in one write (each with its own check, as one
  // note each): for steps about to run one after the other.
  io::IoResult<void> note_all_blocking(std::span<const RecordedWrite> writes);
  // The same as a job of the I/O pool.
  boost::asio::awaitable<io::IoResult<void>> note(RecordedWrite write);
  // Confirms a placing noted (`placing`, its Placed note) once its rename
  // ran (PLACING_CONFIRMED_MARK): appended, never synced by itself.
  io::IoResult<void> confirm_placing_blocking(const RecordedWrite& placing);
  boost::asio::awaitable<io::IoResult<void>> confirm_placing(RecordedWrite placing);

  const std::filesystem::path& file() const { return file_; }
  const WriteRecordHeader& header() const { return header_; }

  // Whether a temporary of this device and inode was noted (by this
  // operation, or by the one it goes on with), born at `born` where that
  // note holds a birth time (none now: no such note matches).
  bool noted_temporary(std::uint64_t device, std::uint64_t inode, std::optional<std::uint64_t> born);
  // The notes of the temporaries the operation's writes make: each one
  // noted as it is made, at the name it is made at (`path`, or a name drawn
  // beside it); what stands at a temporary name is the operation's own only
  // when it is noted and still that very file.
  io::psync::TemporaryNotes temporary_notes(std::string path);

 private:
  WriteRecord(std::filesystem::path file, WriteRecordHeader header, int fd, std::uint64_t end, bool sync_notes,
              std::optional<std::string> confirmation)
      : file_(std::move(file)), header_(header), fd_(fd), end_(end), sync_notes_(sync_notes),
        confirmation_(std::move(confirmation)) {}
  io::IoResult<void> append_blocking(std::span<const RecordedWrite> writes, bool sync);
  std::filesystem::path file_;
  WriteRecordHeader header_;
  std::mutex lock_;
  int fd_ = -1;
  std::uint64_t end_ = 0;
  bool sync_notes_ = false;
  // The `source` of this record file's confirmations; none where its
  // identity could not be read (no placing is confirmed then).
  std::optional<std::string> confirmation_;
  struct NotedTemporary {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::optional<std::uint64_t> born;
  };
  std::vector<NotedTemporary> temporaries_;  // under lock_
};
using WriteRecordHandle = std::shared_ptr<WriteRecord>;

struct LoadedWriteRecord {
  WriteRecordHeader header;
  // In the order noted; a placing withdrawn is left out, with its
  // withdrawal; a confirmation is left out, its placing `confirmed`.
  std::vector<RecordedWrite> writes;
  std::size_t read_size = 0;          // the bytes of the header and the notes read
};

// The record at `file`: none when there is none or its header does not read
// (a record cut short before it was started holds no note); an entry that
// does not check ends what is read.
// A file larger than `largest` bytes (0: the bound of every record, some
// millions of notes) is told as damage (InvalidData) before anything of it
// is read.
io::IoResult<std::optional<LoadedWriteRecord>> load_write_record_blocking(const std::filesystem::path& file,
                                                                         std::uint64_t largest = 0);
boost::asio::awaitable<io::IoResult<std::optional<LoadedWriteRecord>>> load_write_record(std::filesystem::path file);

// Removes the record (nothing there counts as removed).
boost::asio::awaitable<io::IoResult<void>> clear_write_record(std::filesystem::path file);
// Moves the record aside (SET_ASIDE_SUFFIX), its folder synced.
boost::asio::awaitable<io::IoResult<void>> set_write_record_aside(std::filesystem::path file);

// What a take-back did: the notes it took back, and those whose file is no
// longer the operation's (another file stands at its path) and stayed.
struct TakeBackOutcome {
  std::size_t taken_back = 0;
  std::size_t kept = 0;
  std::vector<std::string> kept_paths;  // the first few of them, for the log
};
inline constexpr std::size_t MAX_KEPT_PATHS_TOLD = 8;

// Takes the record's notes back, newest first, onto `restored` (the revision
// the working copy stands on, which the operation was taking it from):
// through `provider`, which must note nothing itself, writing content from
// `context`'s store. Stops at the first step that fails. Nothing is reached
// through a link: each folder on the way to a path it touches, and the name
// of a folder it made or moved, is looked at from the working tree's root
// without following one (link_on_way_blocking); a link found there (the
// user's) stays, so does what the operation wrote beyond it, and the
// take-back fails, naming the link and where the folder it stands for is.
// Nor is anything walked to for a note whose path is not of plain names
// below the root (a damaged record's: "..", ".", an empty name, a path from
// the top, a NUL), nor from a root that does not open as a folder: what the
// operation wrote there stays, and the take-back fails, naming the path and why.
boost::asio::awaitable<FsResult<TakeBackOutcome>> take_back_recorded_writes(
    const repository::RepositoryContext& context, const FilesystemProvider& provider, const LoadedWriteRecord& record,
    state::RevisionStateHandle restored);

// The repository path of the temporary name the writes of the file at
// repository path `path` go through (beside it, storage::temporary_name_for).
std::string temporary_text_for(std::string_view path);

// A new record name for a file write in the dot folder `dot`, held by this
// process (never taken back) until let go.
std::filesystem::path new_file_write_record_path(const std::filesystem::path& dot);
void let_go_of_file_write_record(const std::filesystem::path& file);
// Whether `name` (an entry of the dot folder) is a file write's record, or
// the name it is written under before it has its own ("<record>.new").
bool is_file_write_record_name(std::string_view name);
// What a file write stopped before its end (a kill) left: the temporaries
// its record at `file` notes, each removed only while the very file made
// (its device and inode) stands at its name, its placing name or its
// set-aside name (anything else there, the user's, stays as it is), then
// the record itself. A record still under its ".new" name noted nothing and
// goes. The number of temporaries removed; an error leaves the record. A
// record this process holds (a write of its own running) is left alone:
// for records of no running write, under the repository's lock.
// The removal of each temporary is on the device (its folder synced) before
// the record goes, and the record's removal is synced too: a power loss in
// between brings back no temporary that no record knows. A record larger
// than a file write's can be is told as damage and stays.
io::IoResult<std::size_t> take_back_file_write_blocking(const std::filesystem::path& file);
// The same for the write that holds the record at `file`, after it failed:
// what of its temporaries is left goes, then the record, each step durable.
// An error leaves the record for the next lock's sweep.
io::IoResult<std::size_t> take_back_failed_file_write_blocking(const std::filesystem::path& file);
boost::asio::awaitable<io::IoResult<std::size_t>> take_back_failed_file_write(std::filesystem::path file);

// Encoding of the record, for its parser's tests.
std::vector<std::uint8_t> encode_write_record_header(const WriteRecordHeader& header);
std::vector<std::uint8_t> encode_recorded_write(const RecordedWrite& write);
// `own_confirmation`: the `source` of the confirmations of the record file
// the bytes were read from (placing_confirmation_text); empty, none counts.
std::optional<LoadedWriteRecord> parse_write_record(std::span<const std::uint8_t> bytes,
                                                    std::string_view own_confirmation = {});

}  // namespace kestrine::revision::fs
