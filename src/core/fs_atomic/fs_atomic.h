// Atomic replacement of state and configuration files: the content is written under a temporary
// name in the destination's folder, flushed to disk, moved over the destination, and the folder
// is flushed too, so that a reader sees either the old or the complete new file and a failed
// step leaves the previous file intact.
//
// All file operations go through `FileOps`, the seam that tests replace to make a write, a
// flush or a move fail; waits between retries go through an injected clock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "common/clock/clock.h"

namespace vellumo::core::fs_atomic {

/// The file operations used by this component. Every method reports the failure as an errno
/// error code (generic category). The system implementation calls the Linux functions directly;
/// descriptors are always opened with O_CLOEXEC.
class FileOps {
 public:
  virtual ~FileOps() = default;
  /// open(2); `flags` get O_CLOEXEC added.
  virtual std::expected<int, std::error_code> open(const std::filesystem::path& path, int flags, mode_t mode);
  /// One write(2); may write less than asked.
  virtual std::expected<std::size_t, std::error_code> write(int fd, const void* data, std::size_t size);
  virtual std::error_code fsync(int fd);
  virtual std::error_code close(int fd);
  /// rename(2): replaces an existing destination in one step.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual std::error_code unlink(const std::filesystem::path& path);
};

/// The system's file operations.
FileOps& system_file_ops() noexcept;

/// What a call works with: the file operations and the clock that times the retry waits.
struct Io {
  FileOps* ops = &system_file_ops();
  const common::Clock* clock = &common::system_clock();
};

/// Waits between the moves of `replace_with_retry`: after the first, second and third failed
/// attempt (175 ms in total). At most four moves are made.
inline constexpr std::chrono::milliseconds kReplaceRetryWaits[] = {
    std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
inline constexpr int kReplaceAttempts = 4;

/// True for the errors that mean "the destination is in use for a moment" and are worth a retry:
/// busy (EBUSY, ETXTBSY) and access denied (EACCES, EPERM). Every other error is returned at once.
bool is_passing_conflict(const std::error_code& error) noexcept;

/// Moves the finished file `from` over `to` (replacing it), then flushes `to`'s folder so the move
/// is on disk when this returns. A passing conflict is retried after the waits of
/// `kReplaceRetryWaits`; after four failed moves the fourth error is returned. The source is left
/// in place whenever the move failed. Blocks the calling thread. Logs nothing.
std::expected<void, std::error_code> replace_with_retry(const std::filesystem::path& from,
                                                        const std::filesystem::path& to, const Io& io = {});

/// The step of an atomic write that failed.
enum class WriteStep { no_folder, create_temp, write, flush, close, replace };

struct WriteError {
  WriteStep step;
  std::error_code os_error;
  std::filesystem::path path;  // the file the failed step worked on

  /// E.g. "failed to flush /x/.settings.json.1f2e.tmp: Input/output error (os error 5)".
  std::string message() const;
};

struct WriteOptions {
  /// Permission bits of the new file (before the umask). Use 0600 for files that hold a secret.
  mode_t mode = 0644;
  /// Prefix of the temporary file's name; when empty, "." + the destination's file name + ".".
  /// The name is the prefix, 32 random lower-case hex digits and `temp_suffix`.
  std::string temp_prefix;
  std::string temp_suffix = ".tmp";
};

/// A fresh temporary path in `destination`'s folder for `options` (random, never reused).
std::filesystem::path temporary_path_for(const std::filesystem::path& destination,
                                         const WriteOptions& options = {});

/// Writes `content` to `destination` atomically: create a new temporary file (create-new),
/// write all of it, fsync, close, `replace_with_retry`. On failure the destination is left as it
/// was and the temporary file is removed.
std::expected<void, WriteError> write_file_atomic(const std::filesystem::path& destination,
                                                  std::string_view content, const WriteOptions& options = {},
                                                  const Io& io = {});

// --- Published state files of the extension installer ------------------------------------

/// Writes the extension registry ("extensions.json") as JSON with two-space indentation and no
/// trailing newline, through a temporary file ".extensions.registry.<32 hex digits>.tmp" in the
/// same folder, replaced with `replace_with_retry`. The registry is either the old or the
/// complete new file afterwards. A registry file that already holds exactly these bytes is left as
/// it is (nothing is written or flushed).
std::expected<void, WriteError> publish_extension_registry(const std::filesystem::path& registry_path,
                                                           const nlohmann::json& registry, const Io& io = {});

/// The state of an unpacked extension's ".tgz_fingerprint" marker compared with `expected`.
enum class FingerprintState {
  Match = 0,    // the marker's text equals `expected` exactly
  Stale = 1,    // a well-formed "sha256:" + 64 lower-case hex digits, but another one
  Invalid = 2,  // anything else: missing, not a plain single-link file, unreadable, malformed
};

/// Name of the marker file inside an unpacked extension folder.
inline constexpr std::string_view kFingerprintMarkerName = ".tgz_fingerprint";
/// Bytes of the marker that are read; anything after them is ignored.
inline constexpr std::size_t kFingerprintMarkerReadLimit = 80;

/// Reads `folder`'s marker only when the folder is a real folder (not a link) and the marker a
/// regular file that is not a link and has exactly one hard link. Never fails.
FingerprintState tgz_fingerprint_state(const std::filesystem::path& folder, std::string_view expected);

}  // namespace vellumo::core::fs_atomic
