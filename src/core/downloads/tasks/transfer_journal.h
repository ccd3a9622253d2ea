// The side files of the downloads under way (their ".tmp" and ".url" files), kept on disk so
// that the start after a cut (a restart, a crash, a kill) removes what the cut transfers left.
//
// Each file is recorded with the identity it had when the transfer created it, before it has its
// name and so before any byte went into it: its device and inode, its birth time where the file
// system keeps one, and a random marker the transfer stores on the file as an extended attribute
// where the file system takes one. A file made later at the same path cannot share that identity even when it gets the
// freed inode number (ext4 hands it out again): the sweep removes a file only when the path still
// names that very file, every recorded part of the identity matches and at least the marker or
// the birth time was recorded; anything else found there is left alone, and said.
//
// The record is shared by every copy of the program of the user (the single-instance guard can
// be off): each entry names its owner (pid and start time, as a process identity, and the run of
// the program that wrote it), and a sweep leaves the entries, and the files, of a live owner other
// than this process. Every change is a read-modify-write under a lock on the record's lock file
// that keeps the other owners' entries, written to a temporary name, synced and renamed. A record
// that cannot be read whole is kept aside under a name of its own (never written over), the
// entries of it that do read are swept, and the damage is logged and reported.
//
// A transfer that ends (in success, failure or cancellation) takes its files out of the record:
// what an ordinary failure leaves stays on disk, as it always has.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/unique_fd/unique_fd.h"

namespace vellumo::core::downloads {

// The record's file in the application data directory.
inline constexpr std::string_view kTransferJournalName = "downloads-in-flight.json";
// The lock every change of the record holds: the record's name with this appended.
inline constexpr std::string_view kTransferJournalLockSuffix = ".lock";
// A damaged record is kept aside as its name, this, and the time in seconds (then "-<n>" when
// that name is taken).
inline constexpr std::string_view kTransferJournalDamagedSuffix = ".damaged-";
// A record larger than this is not read (it is damaged: a few entries per running transfer).
inline constexpr std::uintmax_t kTransferJournalLimit = 1 << 20;
// The extended attribute that holds a side file's marker.
inline constexpr std::string_view kTransferMarkerAttribute = "user.vellumo.transfer";
// How long a change waits for another process's hold of the lock (held for one read-modify-write).
inline constexpr std::chrono::milliseconds kTransferJournalLockWait{2000};
inline constexpr std::chrono::milliseconds kTransferJournalLockRetry{10};

// The program run that owns an entry: a process (pid and start in clock ticks since boot) and
// the run's own random id, which tells this run from an earlier image of the same process (an
// exec keeps pid and start).
struct TransferOwner {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  std::string run;
  friend bool operator==(const TransferOwner&, const TransferOwner&) = default;
};

// A side file's identity as recorded when it was created.
struct SideFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  struct Birth {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const Birth&, const Birth&) = default;
  };
  std::optional<Birth> birth;         // none: the file system keeps no birth time
  std::optional<std::string> marker;  // none: the file system took no extended attribute
  friend bool operator==(const SideFileIdentity&, const SideFileIdentity&) = default;
};

// One entry of the record. An entry without identity is a claim: the transfer will make the
// file (another copy of the program must not write it meanwhile). An entry without owner was
// written by an earlier build.
struct JournalEntry {
  std::filesystem::path path;
  std::optional<TransferOwner> owner;
  std::optional<SideFileIdentity> identity;
};

// The record's text as read: the entries that read, and what was wrong with each that did not.
struct ParsedTransferJournal {
  std::vector<JournalEntry> entries;
  std::vector<std::string> damaged;  // at most `kDamagedEntriesTold` texts
  std::size_t damaged_count = 0;
};
inline constexpr std::size_t kDamagedEntriesTold = 8;

// Parses the record's text: its entries (those that read), or the damage of the whole when it is
// no record at all.
std::expected<ParsedTransferJournal, std::string> parse_transfer_journal(std::string_view text);

// What a sweep did: the files it removed, those it left (not proven the transfers' own), those
// of transfers another copy of the program is running, and the trouble with the record itself
// (none when it read whole, or was not there) with the name it was kept aside under.
struct TransferSweep {
  std::vector<std::filesystem::path> removed;
  std::vector<std::filesystem::path> left;
  std::vector<std::filesystem::path> running;
  std::optional<std::string> damage;
  std::optional<std::filesystem::path> kept_aside;
};

struct TransferJournalOptions {
  // Stores a marker on each side file (false: as on a file system that takes no extended
  // attribute; the birth time alone then proves a file).
  bool mark_files = true;
  // Times the waits for the lock.
  const common::Clock* clock = &common::system_clock();
};

// A side file that `TransferJournal::create` made, open for writing, and the trouble with the
// record when it could not name the file (the file is made all the same: a cut then leaves it).
struct CreatedSideFile {
  common::UniqueFd file;
  std::optional<std::string> unrecorded;
};

class TransferJournal {
 public:
  explicit TransferJournal(std::filesystem::path file, TransferJournalOptions options = {});

  // Removes the side files the record names whose owner has ended and whose identity still
  // matches, and takes their entries out. Call it once, before any transfer of this run starts.
  TransferSweep sweep();
  // Claims the side files of one transfer before any of them is made: refused, with the text to
  // answer, when a live transfer of another copy of the program has one of them in the record.
  std::expected<void, std::string> claim(const std::vector<std::filesystem::path>& paths);
  // Creates the side file `path` anew with `mode` (an entry already there, a link included, is
  // removed first, never followed) and records it. The file is made without a name, recorded with
  // its identity and only then named `path`: a cut at any step (a restart, an exit that ends the
  // process wherever its threads are, a crash) leaves at `path` either nothing or the recorded
  // file. Where the file system makes no file without a name, the file is created at `path` and
  // recorded straight after. The errno when the file cannot be made (nothing is then left at
  // `path` and in the record).
  std::expected<CreatedSideFile, int> create(const std::filesystem::path& path, mode_t mode);
  // Records the side file `path` that the transfer has just created as `fd` (and marks it). The
  // error's text when the record could not be written (the transfer goes on; a cut would leave
  // the file).
  std::expected<void, std::string> record(const std::filesystem::path& path, int fd);
  // Takes `path` out of the record (a no-op when it is not in it).
  void forget(const std::filesystem::path& path);
  // Takes the claims of `paths` out of the record, and only those: a side file recorded since
  // stays (a transfer cut by the end of the program leaves it to the next start's sweep).
  void release(const std::vector<std::filesystem::path>& paths);

  // Removes the marker from a side file that becomes a finished download.
  static void unmark(int fd);

  const std::filesystem::path& file() const { return file_; }
  const TransferOwner& owner() const { return owner_; }

 private:
  struct Loaded;
  // Reads the record under the lock: the other owners' entries, the damage (the record then kept
  // aside); an error when it could not be read at all (nothing may be written then).
  std::expected<Loaded, std::string> load_locked();
  // Writes the other owners' entries `others` and this run's own.
  std::expected<void, std::string> write_locked(const std::vector<JournalEntry>& others);
  std::expected<void, std::string> change(const std::function<void()>& edit);

  std::filesystem::path file_;
  TransferJournalOptions options_;
  TransferOwner owner_;
  std::mutex mutex_;
  std::map<std::string, std::optional<SideFileIdentity>> entries_;  // this run's, by path
};

// True when `owner` names a process that runs now and is not this run (an earlier image of this
// process, which an exec replaced, has ended).
bool is_live_other_owner(const TransferOwner& owner, const TransferOwner& self);

// Tests: called after each step of `create` ("removed" once the old entry is gone, "made",
// "recorded", and "named" once a file made without a name has its name).
using SideFileStepHook = std::function<void(std::string_view step)>;
void set_side_file_step_hook(SideFileStepHook hook);

// The application's record: none until `open_application_transfer_journal` ran.
std::shared_ptr<TransferJournal> application_transfer_journal();
// Opens the application's record at `file`, sweeping what the last run's cut transfers left.
TransferSweep open_application_transfer_journal(const std::filesystem::path& file);

}  // namespace vellumo::core::downloads
