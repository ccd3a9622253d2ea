#include "kestrine/revision/fs/small_file_look.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kestrine/io/driver/file_info.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/storage/hashes.h"

namespace kestrine::revision::fs {

namespace {

namespace stdfs = std::filesystem;

struct LookOutcome {
  std::optional<io::FileInfo> info;
  std::optional<io::IoError> failure;
  std::optional<base::Hash> hash;
};

// The content is read only from a descriptor that names the file the look
// found (same device and inode, still regular, same size), through to its end.
std::optional<base::Hash> hash_whole_content(const stdfs::path& path, struct stat& st, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<base::Hash> hash;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev &&
      opened.st_ino == st.st_ino && opened.st_size == st.st_size) {
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size) + 1);
    std::size_t at = 0;
    bool failed = false;
    while (at < buffer.size()) {
      const ssize_t got = ::pread(fd, buffer.data() + at, buffer.size() - at, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      if (got <= 0) break;
      at += static_cast<std::size_t>(got);
    }
    if (!failed && at == size && size <= limit) {
      hash = storage::payload_hash(std::span<const std::uint8_t>(buffer.data(), at));
      st = opened;
    }
  }
  ::close(fd);
  return hash;
}

LookOutcome look_blocking(const stdfs::path& path, std::uint64_t limit) {
  LookOutcome out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out.failure = io::IoError::from_errno(errno);
    return out;
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= limit) {
    out.hash = hash_whole_content(path, st, limit);
  }
  out.info = io::file_info_from_stat(st, true);
  return out;
}

}  // namespace

boost::asio::awaitable<FsResult<SmallFileLook>> look_at_small_file(const FilesystemProvider& provider,
                                                                   const paths::RepoPath& path,
                                                                   std::uint64_t content_limit) {
  if (!provider.folds_file_steps()) {
    auto info = co_await provider.node_file_info(path);
    if (!info) co_return std::unexpected(std::move(info.error()));
    SmallFileLook look{*info, std::nullopt};
    if (info->kind == FileKind::None) {
      auto os = provider.os_path(path);
      if (!os) co_return std::unexpected(std::move(os.error()));
      auto looking = provider.calls().symlink_metadata(*os);
      auto standing = co_await std::move(looking);
      look.other_kind = standing.has_value();
      look.below_non_folder = !standing && standing.error().kind() == io::IoErrorKind::NotADirectory;
    }
    co_return look;
  }
  auto os = provider.os_path(path);
  if (!os) co_return std::unexpected(std::move(os.error()));
  auto look_job = [os = std::move(*os), content_limit]() { return look_blocking(os, content_limit); };
  LookOutcome out = co_await io::run_blocking<LookOutcome>(std::move(look_job));
  if (!out.info) {
    // As node_file_info: only a path that is not there is nothing; a failed
    // look-up is an error, never a deletion.
    const io::IoError& error = *out.failure;
    if (error.kind() == io::IoErrorKind::NotFound || error.kind() == io::IoErrorKind::NotADirectory) {
      SmallFileLook nothing;
      nothing.below_non_folder = error.kind() == io::IoErrorKind::NotADirectory;
      co_return nothing;
    }
    co_return std::unexpected(filesystem_provider_error(error));
  }
  SmallFileLook look{classify_dir_entry(*out.info), out.hash};
  look.other_kind = look.info.kind == FileKind::None;
  co_return look;
}

}  // namespace kestrine::revision::fs
