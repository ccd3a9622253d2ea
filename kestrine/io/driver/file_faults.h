// The file layer's fault seam: tests make the Nth write, flush to stable
// storage, rename or truncation fail, and can drop every byte that was written
// but never flushed, as a power loss would. Production never arms it; when it
// is not armed every check is one relaxed atomic load.
//
// The seam sits in the blocking back end's system calls (psync.cpp) and in
// the completion back end's positioned writes, so that every store file goes
// through it whichever back end runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "kestrine/io/driver/io_error.h"

namespace kestrine::io::faults {

// `ListRead` is one read of a folder's raw listing; `MergedText` is the
// removal of the side files of a conflict whose text merge ended cleanly
// (the merged text is over the working file by then), counted by the merge;
// `Identity` is the read of a temporary's identity (device and inode) from
// its descriptor as it is made; `Remove` is the unlink of a file an
// operation found to be its own (psync::remove_file_if); `SetAside`, `Look`
// and `PutBack` are that removal's other steps: the rename of the entry to
// its set-aside name, the look at what was moved, the rename back of what
// is not removed; `FlaggedRename` is a rename that keeps what stands at the
// new name or swaps the two (renameat2 with RENAME_NOREPLACE or
// RENAME_EXCHANGE): failed with EINVAL, it stands for a file system that
// refuses the flag (some network and FUSE ones); `Place` is the rename of a
// temporary from the name it was moved to for its look over its destination
// (psync::rename_made_temporary's second rename, after its `Rename` step);
// `NameList` is the opening of a folder for a listing of its names only
// (read_dir_names and its bounded form); `Nameless` is the making of a file
// without a name (O_TMPFILE) by a file write whose dot folder took no record:
// failed with EOPNOTSUPP, it stands for a file system that makes none.
enum class FileStep : std::uint8_t {
  Write,
  Sync,
  Rename,
  Truncate,
  ListRead,
  MergedText,
  Identity,
  Remove,
  SetAside,
  Look,
  PutBack,
  FlaggedRename,
  Place,
  NameList,
  Nameless
};

// From now on, the nth (1-based) step of this kind fails with `error_code`
// instead of running; with `every_later` set, every step after it fails too.
// Counting starts at the call.
void fail_nth(FileStep step, std::uint64_t n, int error_code = 5 /* EIO */, bool every_later = false);

// From now on, the process kills itself (SIGKILL) just before the nth
// (1-based) step of this kind would run: every step before it ran, its data
// in the page cache or on stable storage, as after a crash at that point.
// For a forked test child; counting starts at the call.
void kill_at_nth(FileStep step, std::uint64_t n);

// Starts recording, for every file opened for writing, its content as it was
// last flushed to stable storage (or its absence), so that `drop_unsynced`
// can put it back.
void track_unsynced();

// A power loss: every file written since its last flush gets back its flushed
// content (a file that never reached stable storage disappears); a rename of
// such a file is undone with it. Tracking goes on.
void drop_unsynced();

// From now on, `action` runs each time a temporary has just been made at its
// name (before its identity is read), given that name: a test stands in for
// someone who changes what stands there at that moment. Disarmed by reset().
void on_temporary_made(std::function<void(const std::filesystem::path&)> action);

// From now on, `action` runs just before each step of this kind (after any
// kill or failure due at it is decided), given the step's number counted
// from 1 since the last arming: a test stands in for someone who changes the
// files at that moment. Disarmed by reset().
void on_step(FileStep step, std::function<void(std::uint64_t)> action);

// Disarms everything and forgets what was recorded.
void reset();

// How many steps of this kind ran (or were failed) since the last arming.
std::uint64_t steps_seen(FileStep step);

// ---- called by the file layer ----
// The error to answer instead of running the step, when one is due.
std::optional<IoError> step_fault(FileStep step);
// A file at `path` is about to be opened with write access (before any
// truncation), as descriptor `fd` once open: records its flushed content.
void before_open_for_write(const std::filesystem::path& path);
void opened_for_write(const std::filesystem::path& path, int fd);
// A temporary was just made at `path` (on_temporary_made).
void temporary_made(const std::filesystem::path& path);
// The descriptor's data reached stable storage.
void synced(int fd);
// A rename is about to run / succeeded.
void before_rename(const std::filesystem::path& from, const std::filesystem::path& to);
void renamed(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestrine::io::faults
