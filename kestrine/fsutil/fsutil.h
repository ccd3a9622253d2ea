// File-system utilities shared by the revision and storage code: entry kinds,
// on-disk letter case of repository paths, renames with fallbacks, removals
// that add write permission, the scan's entry reading, temporary files for
// text merges, and the retry of transient file errors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrine/base/retry.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/paths/repo_path.h"

namespace kestrine::fsutil {

namespace fs = std::filesystem;

inline constexpr const char* kFsLogTarget = "kestrine_revision::util::fs";
inline constexpr const char* kTemporarySuffix = ".~kestrinetemp";

struct EntryKind {
  enum class Kind { Missing, Link, Folder, File } kind = Kind::Missing;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;  // milliseconds since 1970, 0 before it
  friend bool operator==(const EntryKind&, const EntryKind&) = default;
};

// Windows file time (100-ns units since 1601) to milliseconds since 1970.
std::uint64_t file_time_to_unix_ms(std::uint64_t file_time);

// These three refuse a path that fails `paths::check_repo_path_text` before any
// system call (InvalidInput; Undetermined for the name check).
boost::asio::awaitable<io::NameMatch> exists_exact_case(fs::path root, paths::RepoPath path);
io::IoTask<EntryKind> entry_kind(fs::path root, paths::RepoPath path);
// Removes the entry with everything below it (`delete_with_write_permission`).
io::IoTask<void> remove_entry(fs::path root, paths::RepoPath path);

io::IoTask<std::vector<std::string>> find_case_variations(fs::path folder, std::string name);
// The path below `base` with every component in its on-disk letter case.
io::IoTask<paths::RepoPath> resolve_path_case(std::string base, paths::RepoPath path,
                                              const paths::PathTable* resolved = nullptr);

bool is_plain_not_found(const io::IoError& error);
std::expected<std::string, error_set::InvalidPathError> os_path_to_text(const fs::path& path);

// The virtual file system is not part of this system: freezing always fails.
std::expected<void, error_set::LoneInternal> freeze_swfs();

struct ScannedEntry {
  io::FileInfo info;
  std::string name;
  std::uint64_t name_hash;
};
// None for entries the scan skips (links, entries without information).
std::expected<std::optional<ScannedEntry>, error_set::InvalidPathError> scan_entry(const io::DirEntry& entry);
// XXH3-64 (seed 0) of the lower-cased name: ASCII letters byte by byte, any
// name with a byte >= 0x80 (or longer than 64 bytes) through ICU's root-locale
// lower-casing, so two names differing only in letter case hash alike.
std::uint64_t folded_name_hash(std::string_view name);

// Creates an empty file "<name>-<16 random letters or digits>.~kestrinetemp"
// with mode 0600 in the per-user temporary folder (mode 0700, owned by the
// user) and returns its path. Copies of the user's files never land in a
// folder others can read.
std::expected<fs::path, io::IoError> temporary_file_path(std::string_view name);
// The per-user temporary folder: $TMPDIR (default /tmp) joined with
// "kestrine-<uid>", created with mode 0700; refused when it is not a folder
// owned by the user with no access for others.
std::expected<fs::path, io::IoError> user_temporary_folder();

// First wait 2 ms, growing to 500 ms, at most 10 attempts, jitter 0.5.
base::RetryPolicy fs_retry_policy();

// A plain rename, then fallbacks that merge a folder into one already there,
// remove a file standing at `to` by its name, or copy and delete. Never for
// a working copy's entries, which a failed rename must leave as they were
// (revision::fs::WorkingFileCalls::rename is one rename).
io::IoTask<void> rename_with_fallbacks(fs::path from, fs::path to);

// The file calls of a deletion: production uses the I/O driver, tests make
// chosen calls fail (the suite runs as root, so permissions cannot).
class DeleteCalls {
 public:
  virtual ~DeleteCalls();
  virtual io::IoTask<io::FileInfo> symlink_metadata(fs::path path);
  virtual io::IoTask<void> remove_file(fs::path path);
  virtual io::IoTask<void> remove_dir(fs::path path);
  virtual io::IoTask<void> remove_dir_all(fs::path path);
  // Never follows a link (`io::set_permissions`).
  virtual io::IoTask<void> set_permissions(fs::path path, std::uint32_t attributes);
};
// The I/O driver's calls (one shared object).
DeleteCalls& os_delete_calls();

// Where the debug records of a deletion go: the retry record (always for a
// folder, for a file when asked) and the second failure (when asked).
struct RemoveRetryLog {
  std::string_view target = kFsLogTarget;
  bool file_retry_record = true;
  bool second_failure_record = true;
};
struct DeleteOptions {
  // A folder is removed when empty, or with everything below it.
  enum class Folders : std::uint8_t { EmptyOnly, WholeTree } folders = Folders::EmptyOnly;
  RemoveRetryLog log;
};

// Removes the file, folder or link at `path`, never following a link (the
// link itself goes); a path already gone counts as removed. When the removal
// fails, the owner's write permission is added to the entry (never to a link)
// and to the folder holding it, since unlinking needs the folder's, and the
// removal is tried once more: its error is the result. A metadata read that
// fails other than not-found still tries the removal once and returns its
// error.
io::IoTask<void> delete_with_write_permission(fs::path path, DeleteOptions options = {},
                                              DeleteCalls& calls = os_delete_calls());

// Transient: would-block, timed out, interrupted, or busy (the Linux form of
// sharing and lock violations). The raw codes are Linux errno values: 32 and
// 33 (EPIPE, EDOM) are not transient.
bool is_transient_io_error(const io::IoError& error);
base::RetryPolicy transient_io_policy();

template <typename T>
using AttemptFactory = std::function<io::IoTask<T>()>;

// Repeats the attempt while it fails transiently, at most 100 retries, with a
// jittered doubling pause from 10 ms up to 10 s.
template <typename T>
io::IoTask<T> retry_transient_io(AttemptFactory<T> attempt, base::RetryPolicy policy = transient_io_policy()) {
  for (;;) {
    auto op = attempt();
    auto result = co_await std::move(op);
    if (result || !is_transient_io_error(result.error())) co_return result;
    auto wait = base::retry_wait(policy);
    bool again = co_await std::move(wait);
    if (!again) co_return result;
  }
}

io::IoTask<io::FileInfo> write_file_with_retry(fs::path path, io::SharedBytes data, bool sync);

}  // namespace kestrine::fsutil
