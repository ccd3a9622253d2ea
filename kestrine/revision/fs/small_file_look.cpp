#include "kestrine/revision/fs/small_file_look.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/file_info.h"
#include "kestrine/io/driver/path_at.h"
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
std::optional<base::Hash> hash_whole_content(const io::PathAt& path, struct stat& st, std::uint64_t limit) {
  const int fd = ::openat(path.folder(), path.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

LookOutcome look_blocking(const stdfs::path& path, std::uint64_t limit, std::optional<ContentStamp> settled) {
  LookOutcome out;
  auto at = io::PathAt::of(path);
  if (!at) {
    out.failure = std::move(at.error());
    return out;
  }
  struct stat st {};
  if (::fstatat(at->folder(), at->name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    out.failure = io::IoError::from_errno(errno);
    return out;
  }
  out.info = io::file_info_from_stat(st, true);
  const bool settles = settled && static_cast<std::uint64_t>(st.st_size) == settled->size &&
                       fsutil::file_time_to_unix_ms(out.info->last_write_time) == settled->modified;
  if (!settles && S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= limit) {
    out.hash = hash_whole_content(*at, st, limit);
    out.info = io::file_info_from_stat(st, true);
  }
  return out;
}

// The outermost folder above `path` that is not a folder on disk, each
// looked at without following a link (a folder's entry is in the kernel's
// caches once the look of the path went through it).
std::optional<SmallFileLook::Above> non_folder_above_blocking(const stdfs::path& root, const paths::RepoPath& path) {
  stdfs::path at = root;
  std::string walked;
  const std::vector<std::string_view> components = paths::split_path_components(path.text());
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    at /= std::string(components[i]);
    walked += (walked.empty() ? "" : "/") + std::string(components[i]);
    auto place = io::PathAt::of(at);
    if (!place) return std::nullopt;
    struct stat st {};
    if (::fstatat(place->folder(), place->name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) continue;
    return SmallFileLook::Above{paths::path_from_str(walked), S_ISREG(st.st_mode)};
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<FsResult<SmallFileLook>> look_at_small_file(const FilesystemProvider& provider,
                                                                   const paths::RepoPath& path,
                                                                   std::uint64_t content_limit,
                                                                   std::optional<ContentStamp> settled) {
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
      // ENOTDIR is told as "not found" by its kind: only the system's code tells it apart.
      look.below_non_folder = !standing && (standing.error().raw_os_error() == ENOTDIR ||
                                            standing.error().kind() == io::IoErrorKind::NotADirectory);
      // A folder above that is not one is in the way, never an absence: found through the seam too.
      std::string walked;
      const std::vector<std::string_view> components =
          look.below_non_folder ? paths::split_path_components(path.text()) : std::vector<std::string_view>{};
      for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        walked += (walked.empty() ? "" : "/") + std::string(components[i]);
        const paths::RepoPath above = paths::path_from_str(walked);
        auto above_os = provider.os_path(above);
        if (!above_os) break;
        auto looking_above = provider.calls().symlink_metadata(*above_os);
        auto found = co_await std::move(looking_above);
        if (!found) break;
        if (found->is_dir()) continue;
        look.non_folder_above = SmallFileLook::Above{above, found->is_file()};
        break;
      }
    }
    co_return look;
  }
  auto os = provider.os_path(path);
  if (!os) co_return std::unexpected(std::move(os.error()));
  // The metadata is one call the kernel answers from its caches: made here,
  // cheaper than a hand-off to the I/O pool and back. It is the whole look
  // where the stamp settles the file, where nothing stands at the path and
  // where what stands there is no small regular file; only a file whose
  // content is to be read goes on to the job (which looks again, at the
  // file it reads).
  LookOutcome out = look_blocking(*os, 0, std::nullopt);
  if (settled && out.info && out.info->is_file() && out.info->size == settled->size &&
      fsutil::file_time_to_unix_ms(out.info->last_write_time) == settled->modified) {
    co_return SmallFileLook{classify_dir_entry(*out.info), std::nullopt};
  }
  const bool read_content = out.info && out.info->is_file() && out.info->size > 0 && out.info->size <= content_limit;
  if (read_content) {
    auto look_job = [os = std::move(*os), content_limit, settled]() { return look_blocking(os, content_limit, settled); };
    auto blocking = io::run_blocking<LookOutcome>(std::move(look_job));
    out = co_await std::move(blocking);
  }
  if (!out.info) {
    // As node_file_info: only a path that is not there is nothing; a failed
    // look-up is an error, never a deletion.
    const io::IoError& error = *out.failure;
    if (error.kind() == io::IoErrorKind::NotFound || error.kind() == io::IoErrorKind::NotADirectory) {
      SmallFileLook nothing;
      nothing.below_non_folder = error.raw_os_error() == ENOTDIR || error.kind() == io::IoErrorKind::NotADirectory;
      // Not an absence: a file (or a link) stands above, and the answer names it.
      if (nothing.below_non_folder) nothing.non_folder_above = non_folder_above_blocking(provider.root(), path);
      co_return nothing;
    }
    co_return std::unexpected(filesystem_provider_error(error));
  }
  SmallFileLook look{classify_dir_entry(*out.info), out.hash};
  look.other_kind = look.info.kind == FileKind::None;
  co_return look;
}

}  // namespace kestrine::revision::fs
