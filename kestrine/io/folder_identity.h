// A folder (or a file) as the file system tells it: its device, inode and birth time. A folder
// moved away and another put in its place (a copy, a backup restored, one laid out again) is
// another one, whatever its path; an inode number reused after a removed folder differs by its
// birth time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrine::io {

struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t born_seconds = 0;
  std::uint32_t born_nanoseconds = 0;
  bool born_known = false;  // the file system tells birth times; else both are zero
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

namespace detail {

inline std::optional<FolderIdentity> identity_of(const struct statx& info) {
  if ((info.stx_mask & STATX_INO) == 0) return std::nullopt;
  FolderIdentity identity;
  identity.device = (std::uint64_t{info.stx_dev_major} << 32) | info.stx_dev_minor;
  identity.inode = info.stx_ino;
  if ((info.stx_mask & STATX_BTIME) != 0) {
    identity.born_known = true;
    identity.born_seconds = info.stx_btime.tv_sec;
    identity.born_nanoseconds = info.stx_btime.tv_nsec;
  }
  return identity;
}

}  // namespace detail

// None when the folder cannot be asked (not there, or a NUL in its path); a link at `folder` is
// told as itself, not followed.
inline std::optional<FolderIdentity> folder_identity(const std::filesystem::path& folder) {
  if (folder.native().find('\0') != std::string::npos) return std::nullopt;
  struct statx info {};
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
  return detail::identity_of(info);
}

// The file open at `fd` (a lock file's descriptor, say), told as `folder_identity` tells the entry at
// a path, so the two compare: whether the path still names the file opened through it. None when
// the descriptor cannot be asked.
inline std::optional<FolderIdentity> open_file_identity(int fd) {
  if (fd < 0) return std::nullopt;
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
  return detail::identity_of(info);
}

}  // namespace kestrine::io
