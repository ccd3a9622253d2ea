#include "src/core/logging/log_snapshots/receipt_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/text/utf8.h"
#include "common/unique_fd/unique_fd.h"
#include "src/core/logging/records/telemetry_records.h"
#include "src/core/records/records.h"

namespace vellumo::core::logging::log_snapshots {
namespace {

using common::UniqueFd;
constexpr std::string_view kCorrupt = "pending_state_corrupt";
constexpr std::string_view kIoFailed = "pending_state_io_failed";
constexpr std::string_view kHandoffInvalid = "installer_handoff_invalid";
constexpr std::string_view kVersionInvalid = "artifact_version_invalid";
constexpr std::string_view kSerializationFailed = "pending_serialization_failed";
constexpr std::string_view kClearFailed = "pending_clear_failed";
constexpr int kMaxMarkers = 8;

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// A folder opened without following a link at its last component; ENOENT gives an empty fd with
// errno kept, a link or another kind of entry gives ELOOP/ENOTDIR.
UniqueFd open_dir_at(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// What a folder holds (names only), or nothing on an error.
std::optional<std::vector<std::string>> list_names(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  ::rewinddir(dir);
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
    if (names.size() > 64) break;  // far more than a valid folder holds
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

// A regular file's bytes (no link followed), when it holds `min` to `max` bytes.
std::expected<std::string, int> read_small_file(int dir_fd, const char* name, std::size_t min, std::size_t max) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) < min || static_cast<std::size_t>(st.st_size) > max) {
    return std::unexpected(EFBIG);
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

bool is_marker_name(std::string_view name) {
  if (!name.starts_with("initial-attempt-") || name.size() != std::string_view("initial-attempt-").size() + 1) {
    return false;
  }
  const char digit = name.back();
  return digit >= '1' && digit <= '8';
}

std::expected<PendingReceipt, std::string> decode_state(std::string_view text) {
  auto record = core::records::read_text_or_message<records::PendingRecord>(text);
  if (!record) return fail(kCorrupt);
  if (record->schema_version != 1 || !is_receipt_text(record->receipt.text) ||
      !is_artifact_version(record->original_artifact_version) ||
      record->consumed_at_unix_seconds > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(kCorrupt);
  }
  return PendingReceipt{record->receipt.text, record->original_artifact_version,
                        static_cast<std::int64_t>(record->consumed_at_unix_seconds)};
}

std::string encode_state(const PendingReceipt& receipt) {
  records::PendingRecord record;
  record.schema_version = 1;
  record.receipt = records::ReceiptText{receipt.receipt};
  record.original_artifact_version = receipt.artifact_version;
  record.consumed_at_unix_seconds = static_cast<std::uint64_t>(receipt.consumed_at_unix_seconds);
  return core::records::to_compact(record);
}

// The pending record of an open pending folder, after the folder's rules are checked.
std::expected<PendingReceipt, std::string> read_pending(int pending_fd) {
  const auto names = list_names(pending_fd);
  if (!names) return fail(kIoFailed);
  if (names->size() > 1 + kMaxMarkers) return fail(kCorrupt);
  for (const auto& name : *names) {
    if (name != kReceiptStateFile && !is_marker_name(name)) return fail(kCorrupt);
  }
  auto bytes = read_small_file(pending_fd, std::string(kReceiptStateFile).c_str(), 1, kPendingStateMaxBytes);
  if (!bytes) return fail(bytes.error() == EIO ? kIoFailed : kCorrupt);
  return decode_state(*bytes);
}

// Reads the pending folder of `root_fd`: nothing when there is none.
std::expected<std::optional<PendingReceipt>, std::string> pending_of(int root_fd) {
  UniqueFd pending = open_dir_at(root_fd, std::string(kReceiptPendingFolder).c_str());
  if (!pending) {
    if (errno == ENOENT) return std::optional<PendingReceipt>();
    return fail(errno == ELOOP || errno == ENOTDIR ? kCorrupt : kIoFailed);
  }
  auto record = read_pending(pending.get());
  if (!record) return std::unexpected(record.error());
  return std::optional<PendingReceipt>(std::move(*record));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Removes a folder's plain entries (never following links) and the folder itself.
bool remove_flat_folder(int root_fd, const char* name) {
  UniqueFd folder = open_dir_at(root_fd, name);
  if (!folder) return errno == ENOENT;
  const auto names = list_names(folder.get());
  if (!names) return false;
  for (const auto& entry : *names) {
    if (::unlinkat(folder.get(), entry.c_str(), 0) != 0 && errno != ENOENT) return false;
  }
  ::fsync(folder.get());
  return ::unlinkat(root_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// The store's root and its held lock for the length of one change.
struct LockedRoot {
  UniqueFd root;
  UniqueFd lock;
};

std::expected<std::optional<LockedRoot>, std::string> lock_root(const std::filesystem::path& path) {
  UniqueFd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) return std::optional<LockedRoot>();
    return fail(errno == ELOOP || errno == ENOTDIR ? kCorrupt : kIoFailed);
  }
  UniqueFd lock(::openat(root.get(), std::string(kReceiptLockFile).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return fail(errno == ELOOP ? kCorrupt : kIoFailed);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  if (::fcntl(lock.get(), F_OFD_SETLK, &range) != 0) return fail(kIoFailed);
  return std::optional<LockedRoot>(LockedRoot{std::move(root), std::move(lock)});
}

}  // namespace

bool is_artifact_version(std::string_view version) {
  if (version.empty() || version.size() > 11) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= version.size()) {
    const auto dot = version.find('.', start);
    const std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (part.size() > 1 && part.front() == '0') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

bool is_receipt_text(std::string_view text) {
  if (text.empty() || text.size() > records::kReceiptDecodedMaxBytes) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

std::expected<TakenReceipt, std::string> FileReceiptStore::take_pending_receipt(std::string_view app_version,
                                                                                std::int64_t now) {
  auto locked = lock_root(root_);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return TakenReceipt{};
  const int root = (*locked)->root.get();
  auto pending = pending_of(root);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) return TakenReceipt{std::move(*pending), false};

  UniqueFd committed = open_dir_at(root, std::string(kCommittedFolder).c_str());
  if (!committed) return TakenReceipt{};
  struct stat marker {};
  if (::fstatat(committed.get(), std::string(kEverInstalledFile).c_str(), &marker, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(marker.st_mode)) {
    return TakenReceipt{};
  }
  auto handoff = read_small_file(committed.get(), std::string(kHandoffFile).c_str(), 1,
                                 records::kReceiptDecodedMaxBytes);
  if (!handoff) {
    if (handoff.error() == ENOENT) return TakenReceipt{};
    return fail(kHandoffInvalid);
  }
  if (!common::text::is_valid_utf8(*handoff) || !is_receipt_text(*handoff)) return fail(kHandoffInvalid);
  if (!is_artifact_version(app_version)) return fail(kVersionInvalid);
  const PendingReceipt record{*handoff, std::string(app_version), now};
  const std::string state = encode_state(record);
  if (state.size() > kPendingStateMaxBytes) return fail(kSerializationFailed);

  const std::string staging_name(kReceiptStagingFolder);
  if (::mkdirat(root, staging_name.c_str(), 0700) != 0) {
    if (errno != EEXIST) return fail(kIoFailed);
    // A staging folder left by an interrupted take-over: reused when it holds this very record,
    // otherwise cleared and prepared again.
    UniqueFd leftover = open_dir_at(root, staging_name.c_str());
    if (!leftover) return fail(errno == ELOOP || errno == ENOTDIR ? kCorrupt : kIoFailed);
    auto existing = read_pending(leftover.get());
    const bool same = existing && existing->receipt == record.receipt &&
                      existing->artifact_version == record.artifact_version;
    if (!same) {
      leftover = UniqueFd();
      if (!remove_flat_folder(root, staging_name.c_str())) return fail(kIoFailed);
      if (::mkdirat(root, staging_name.c_str(), 0700) != 0) return fail(kIoFailed);
    }
  }
  UniqueFd staging = open_dir_at(root, staging_name.c_str());
  if (!staging) return fail(kIoFailed);
  PendingReceipt published = record;
  if (auto existing = read_pending(staging.get()); existing && existing->receipt == record.receipt) {
    published = *existing;
  } else {
    UniqueFd file(::openat(staging.get(), std::string(kReceiptStateFile).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail(kIoFailed);
    if (!write_all(file.get(), state) || ::fsync(file.get()) != 0) return fail(kIoFailed);
    file = UniqueFd();
    auto back = read_pending(staging.get());
    if (!back || back->receipt != record.receipt || back->artifact_version != record.artifact_version ||
        back->consumed_at_unix_seconds != record.consumed_at_unix_seconds) {
      return fail(kIoFailed);
    }
  }
  if (::fsync(staging.get()) != 0) return fail(kIoFailed);
  if (::renameat(root, staging_name.c_str(), root, std::string(kReceiptPendingFolder).c_str()) != 0) {
    return fail(kIoFailed);
  }
  if (::fsync(root) != 0) return fail(kIoFailed);
  TakenReceipt taken{published, false};
  if (::unlinkat(committed.get(), std::string(kHandoffFile).c_str(), 0) != 0 || ::fsync(committed.get()) != 0) {
    taken.handoff_cleanup_failed = true;
  }
  return taken;
}

std::expected<std::optional<PendingReceipt>, std::string> FileReceiptStore::reserve_receipt_attempt(
    std::int64_t now, bool stale_allowed) {
  auto locked = lock_root(root_);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return std::optional<PendingReceipt>();
  const int root = (*locked)->root.get();
  auto pending = pending_of(root);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return std::optional<PendingReceipt>();
  const std::int64_t age = std::max<std::int64_t>(0, now - (*pending)->consumed_at_unix_seconds);
  if (age >= kReceiptExpirySeconds) {
    if (!remove_flat_folder(root, std::string(kReceiptPendingFolder).c_str())) {
      return fail("pending_expiry_cleanup_failed");
    }
    return std::optional<PendingReceipt>();
  }
  if (age >= kReceiptFreshSeconds) return stale_allowed ? std::move(*pending) : std::optional<PendingReceipt>();
  UniqueFd folder = open_dir_at(root, std::string(kReceiptPendingFolder).c_str());
  if (!folder) return fail(kIoFailed);
  for (int i = 1; i <= kMaxMarkers; ++i) {
    const std::string name = "initial-attempt-" + std::to_string(i);
    UniqueFd marker(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (marker) {
      ::fsync(folder.get());
      return std::move(*pending);
    }
    if (errno != EEXIST) return fail(kIoFailed);
  }
  return std::optional<PendingReceipt>();
}

std::expected<void, std::string> FileReceiptStore::clear_pending_receipt() {
  auto locked = lock_root(root_);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return {};
  const int root = (*locked)->root.get();
  if (!remove_flat_folder(root, std::string(kReceiptPendingFolder).c_str())) return fail(kClearFailed);
  ::fsync(root);
  return {};
}

}  // namespace vellumo::core::logging::log_snapshots
