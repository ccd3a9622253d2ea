/*
 * Replaces files through a temporary sibling, and classifies the fingerprint marker of an unpacked
 * extension folder. A write goes temporary file, fsync, close, rename, folder fsync, and that
 * order is what makes the result hold across a crash. Those steps go through the FileOps in Io,
 * with retry waits on its clock, so both can be swapped. The registry publisher adds serialisation
 * and an unchanged-content check in front of the same path. The marker check is separate: it calls
 * the system directly and reports every failure as Invalid.
 */
#include "src/core/fs_atomic/fs_atomic.h"

#include "common/same_content/same_content.h"
#include "common/text/utf8.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/os_error/os_error.h"

namespace vellumo::core::fs_atomic {
namespace fs = std::filesystem;

namespace {

// Call this straight after the failing call, before another one can overwrite errno.
std::error_code errno_code() { return common::last_os_error(); }

std::string random_hex32() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from what
  // is already filled.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the random source, fall back on something unique to this process and moment.
      const auto stamp = static_cast<unsigned long long>(common::MonotonicClock::now().time_since_epoch().count());
      // The clock value overwrites the first eight bytes, while the process id is XORed into the
      // last eight, which keeps any random bytes already there.
      for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(stamp >> (8 * i));
      const auto pid = static_cast<unsigned long long>(::getpid());
      for (std::size_t i = 0; i < 8; ++i) bytes[8 + i] ^= static_cast<unsigned char>(pid >> (8 * i));
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (const unsigned char b : bytes) {
    // Each byte gives two digits, high half first: 0x1F becomes "1f", so 16 bytes make 32
    // characters.
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

// A bare name such as "state.json" has an empty parent path, which cannot be opened; "." stands
// for the same folder.
fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Makes a rename in the folder durable, since fsync on a file does not cover its directory entry.
// The descriptor is closed even when the flush fails, and the flush error takes precedence over
// the close error.
std::error_code sync_folder(const fs::path& folder, FileOps& ops) {
  auto fd = ops.open(folder, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return fd.error();
  std::error_code error = ops.fsync(*fd);
  const std::error_code close_error = ops.close(*fd);
  return error ? error : close_error;
}

}  // namespace

std::expected<int, std::error_code> FileOps::open(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_code());
  return fd;
}

// Only an interrupted call is repeated. A short write is returned as it is, and write_file_atomic
// loops over the remainder.
std::expected<std::size_t, std::error_code> FileOps::write(int fd, const void* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno_code());
  return static_cast<std::size_t>(n);
}

std::error_code FileOps::fsync(int fd) {
  if (::fsync(fd) != 0) return errno_code();
  return {};
}

std::error_code FileOps::close(int fd) {
  // Never retry close(2) on Linux: the descriptor is released even when it reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return errno_code();
  return {};
}

std::error_code FileOps::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_code();
  return {};
}

std::error_code FileOps::unlink(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return errno_code();
  return {};
}

FileOps& system_file_ops() noexcept {
  // Created on first use and shared by every Io that keeps its default.
  static FileOps ops;
  return ops;
}

bool is_passing_conflict(const std::error_code& error) noexcept {
  return common::is_busy(error) || common::is_access_denied(error);
}

std::expected<void, std::error_code> replace_with_retry(const fs::path& from, const fs::path& to, const Io& io) {
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    const std::error_code error = io.ops->rename(from, to);
    if (!error) {
      // The move counts once it is on disk: flush the destination's folder.
      if (const std::error_code sync_error = sync_folder(folder_of(to), *io.ops)) {
        return std::unexpected(sync_error);
      }
      return {};
    }
    // The last attempt has to return here: there are four attempts but only three waits, so
    // attempt 3 would read past the end of kReplaceRetryWaits.
    if (!is_passing_conflict(error) || attempt == kReplaceAttempts - 1) return std::unexpected(error);
    io.clock->sleep_for(kReplaceRetryWaits[attempt]);
  }
  // The loop always returns from inside.
  return std::unexpected(std::make_error_code(std::errc::state_not_recoverable));
}

std::string WriteError::message() const {
  // Stays empty for a step without a case, so a new WriteStep needs its verb added here.
  std::string_view action;
  switch (step) {
    case WriteStep::no_folder: action = "find the folder of"; break;
    case WriteStep::create_temp: action = "create"; break;
    case WriteStep::write: action = "write"; break;
    case WriteStep::flush: action = "flush"; break;
    case WriteStep::close: action = "close"; break;
    case WriteStep::replace: action = "replace"; break;
  }
  std::string text = "failed to ";
  text += action;
  text += ' ';
  text += path.string();
  text += ": ";
  text += common::os_error_text(os_error);
  return text;
}

fs::path temporary_path_for(const fs::path& destination, const WriteOptions& options) {
  std::string name = options.temp_prefix.empty() ? "." + destination.filename().string() + "." : options.temp_prefix;
  name += random_hex32();
  name += options.temp_suffix;
  // The temporary file must share the destination's folder, because rename cannot move a file
  // across file systems. For "/x/settings.json" and default options the result is
  // "/x/.settings.json.", 32 hex digits and ".tmp".
  return destination.parent_path() / name;
}

std::expected<void, WriteError> write_file_atomic(const fs::path& destination, std::string_view content,
                                                  const WriteOptions& options, const Io& io) {
  FileOps& ops = *io.ops;
  // A path that is empty or ends in a slash names no file, and is refused before anything is
  // created.
  if (destination.filename().empty()) {
    return std::unexpected(WriteError{WriteStep::no_folder, std::make_error_code(std::errc::is_a_directory), destination});
  }
  const fs::path temp = temporary_path_for(destination, options);
  // O_EXCL makes the open fail if the name already exists, so another writer's temporary file is
  // never truncated.
  auto fd = ops.open(temp, O_WRONLY | O_CREAT | O_EXCL, options.mode);
  if (!fd) return std::unexpected(WriteError{WriteStep::create_temp, fd.error(), temp});

  // Shared cleanup for every failure after the temporary file exists. Errors from the cleanup
  // itself are dropped so that the caller sees the original one. The reported path is the
  // destination for a failed replace and the temporary file for the other steps.
  auto fail = [&](WriteStep step, std::error_code error, bool close_fd) -> std::unexpected<WriteError> {
    if (close_fd) ops.close(*fd);
    ops.unlink(temp);
    return std::unexpected(WriteError{step, error, step == WriteStep::replace ? destination : temp});
  };

  std::size_t written = 0;
  // If 4 of 10 bytes are written, the next call starts at offset 4 with 6 left. Empty content
  // skips the loop and produces an empty file.
  while (written < content.size()) {
    auto n = ops.write(*fd, content.data() + written, content.size() - written);
    if (!n) return fail(WriteStep::write, n.error(), true);
    // Without this check, a write that makes no progress would loop forever.
    if (*n == 0) return fail(WriteStep::write, std::make_error_code(std::errc::io_error), true);
    written += *n;
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the
  // destination's name on incomplete content.
  if (const std::error_code error = ops.fsync(*fd)) return fail(WriteStep::flush, error, true);
  // The descriptor is released even when close fails, so cleanup must not close it again: the
  // number may already belong to another open file.
  if (const std::error_code error = ops.close(*fd)) return fail(WriteStep::close, error, false);

  auto replaced = replace_with_retry(temp, destination, io);
  if (!replaced) {
    // When the move happened and only the folder flush failed, the temporary name is gone.
    return fail(WriteStep::replace, replaced.error(), false);
  }
  return {};
}

std::expected<void, WriteError> publish_extension_registry(const fs::path& registry_path,
                                                           const nlohmann::json& registry, const Io& io) {
  std::string content;
  try {
    // dump throws when a string is not valid UTF-8. Serialising first means such a registry fails
    // before any file is touched.
    content = registry.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(WriteError{WriteStep::write, std::make_error_code(std::errc::invalid_argument), registry_path});
  }
  // A bare file name is refused here, although write_file_atomic would accept one and use the
  // working directory.
  if (!registry_path.has_parent_path()) {
    return std::unexpected(WriteError{WriteStep::no_folder, std::make_error_code(std::errc::no_such_file_or_directory),
                                      registry_path});
  }
  // Published at every start: a registry that already reads so is not flushed again.
  if (common::file_holds_exactly(registry_path, content)) return {};
  WriteOptions options;
  options.temp_prefix = ".extensions.registry.";
  options.temp_suffix = ".tmp";
  return write_file_atomic(registry_path, content, options, io);
}

namespace {

bool is_well_formed_fingerprint(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  // substr shortens its result when the text is too short, so a short marker simply fails the
  // comparison. Once it passes, the text has at least seven characters and the next substr cannot
  // throw.
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view digits = text.substr(kPrefix.size());
  if (digits.size() != 64) return false;
  for (const char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

FingerprintState tgz_fingerprint_state(const fs::path& folder, std::string_view expected) {
  struct stat info {};
  // lstat does not follow a link in the last path component, so a link to a folder is Invalid.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return FingerprintState::Invalid;
  const fs::path marker = folder / kFingerprintMarkerName;
  if (::lstat(marker.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return FingerprintState::Invalid;

  const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FingerprintState::Invalid;
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Checks the file that was actually opened, since the name may have come to mean another file
  // after the lstat above.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return FingerprintState::Invalid;

  std::array<char, kFingerprintMarkerReadLimit> buffer{};
  std::size_t filled = 0;
  // A well-formed marker has 71 bytes, below the limit of 80, so extra characters are seen too.
  // One trailing newline makes 72 bytes, which is not well formed.
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FingerprintState::Invalid;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  const std::string_view text(buffer.data(), filled);
  if (!vellumo::common::text::is_valid_utf8(text)) return FingerprintState::Invalid;
  // Equality is tested before the format, so expected itself need not have the sha256 form to
  // match.
  if (text == expected) return FingerprintState::Match;
  if (is_well_formed_fingerprint(text)) return FingerprintState::Stale;
  return FingerprintState::Invalid;
}

}  // namespace vellumo::core::fs_atomic
