/*
 * Confines an output folder to the workspaces root and reads or writes files in it through folder
 * handles. `open_path_within_root` turns request text into a `RootedPath`, and the functions that
 * create, commit, read or verify a file pass it to `recheck_output_dir` again, since the folder
 * may have changed since the last call. They then use the fresh handle with a bare file name.
 * Writing takes two calls: `create_staged_file`, then, once the caller has written and closed the
 * file, `commit_staged_file`.
 */
#include "src/core/server/media/media_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/safe_path/safe_path.h"
#include "common/text/utf8.h"
#include "common/text/uuid.h"
#include "src/core/filesystem/workspace_media.h"

namespace vellumo::core::server::media {
namespace {

namespace safe_path = common::safe_path;

// An absolute path text without NUL bytes or ".." components, short enough to be a path.
bool acceptable_path_text(std::string_view text) {
  // A NUL byte would end the text early in `lstat` or `open`, so the path checked and the path
  // used could differ.
  if (text.empty() || text.size() > kMaxOutputDirBytes || safe_path::has_nul_byte(text)) return false;
  if (text.front() != '/') return false;
  // Whole components are compared, so "/w/a..b" passes while "/w/../b" is refused.
  for (const auto& part : fs::path(text)) {
    if (part == "..") return false;
  }
  return true;
}

// An existing folder that is not itself a link (links not followed).
bool is_plain_folder(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode);
}

// O_NOFOLLOW covers just the last component of a path, which is why folders below the root are
// opened one component at a time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// For example "/data/threads/" is first cut to "/data/threads", then gives "/data" joined with the
// workspaces folder name.
std::optional<fs::path> workspaces_root(const std::optional<fs::path>& threads_folder) {
  if (!threads_folder || threads_folder->empty()) return std::nullopt;
  fs::path threads = *threads_folder;
  // "a/threads/" names the same folder as "a/threads".
  if (!threads.has_filename()) threads = threads.parent_path();
  // A bare "threads" has no parent, and "/" is its own parent; neither has a place beside it for
  // the workspaces folder.
  if (!threads.has_parent_path() || threads.parent_path() == threads) return std::nullopt;
  return threads.parent_path() / filesystem::kWorkspacesFolderName;
}

std::expected<common::UniqueFd, int> open_dir_beneath(const RootedPath& path) {
  common::UniqueFd current(::open(path.requested_root.c_str(), kDirFlags));
  if (!current) return std::unexpected(errno);
  // The canonical remainder holds no link, no "." and no ".."; each step refuses a link that
  // appeared since, so the chain cannot leave the root whatever is renamed meanwhile.
  const fs::path remainder = path.canonical_target.lexically_relative(path.canonical_root);
  // "/w" to "/w/a/b" leaves "a/b", while "/w" to "/x" leaves "../x" and is refused. Equal paths
  // leave ".", which the loop skips, so refusing the root itself is up to the callers' strict
  // check.
  if (remainder.empty() || *remainder.begin() == "..") return std::unexpected(EXDEV);
  for (const auto& part : remainder) {
    if (part == "." || part.empty()) continue;
    if (!safe_path::is_safe_name(part.native())) return std::unexpected(EINVAL);
    // `current` has to stay open until `next` is opened, because the name is resolved relative to
    // it.
    common::UniqueFd next(::openat(current.get(), part.c_str(), kDirFlags));
    // errno is copied into the result before the descriptors in scope are destroyed, so their
    // closing cannot overwrite it.
    if (!next) return std::unexpected(errno);
    current = std::move(next);
  }
  return current;
}

std::optional<RootedPath> open_path_within_root(const fs::path& root, std::string_view target) {
  if (!acceptable_path_text(root.native()) || !acceptable_path_text(target)) return std::nullopt;
  RootedPath rooted;
  rooted.requested_root = root;
  rooted.requested_target = fs::path(target);
  // The link check has to run on the requested paths: canonical forms have their links resolved,
  // so a link would no longer show there.
  if (!is_plain_folder(rooted.requested_root) || !is_plain_folder(rooted.requested_target)) return std::nullopt;
  rooted.canonical_root = safe_path::canonicalize_existing(rooted.requested_root);
  rooted.canonical_target = safe_path::canonicalize_existing(rooted.requested_target);
  if (!safe_path::is_strictly_inside(rooted.canonical_target, rooted.canonical_root)) return std::nullopt;
  // The handle is dropped at once. This open only proves that the chain can be walked now; later
  // work opens it again.
  if (!open_dir_beneath(rooted)) return std::nullopt;
  return rooted;
}

std::optional<common::UniqueFd> recheck_output_dir(const RootedPath& path) {
  if (!is_plain_folder(path.requested_root) || !is_plain_folder(path.requested_target)) return std::nullopt;
  // The canonical forms stored at the first check are the reference. A parent folder swapped for a
  // link elsewhere changes the canonical form and is refused here.
  if (safe_path::canonicalize_existing(path.requested_root) != path.canonical_root) return std::nullopt;
  if (safe_path::canonicalize_existing(path.requested_target) != path.canonical_target) return std::nullopt;
  if (!safe_path::is_strictly_inside(path.canonical_target, path.canonical_root)) return std::nullopt;
  auto handle = open_dir_beneath(path);
  if (!handle) return std::nullopt;
  return std::move(*handle);
}

StagedFile::~StagedFile() {
  // A moved-from object still has `committed_` false, so the `folder_` test is what keeps it from
  // removing the file its successor now owns.
  if (!committed_ && folder_) ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
}

std::optional<StagedOpen> create_staged_file(const RootedPath& path, std::string_view extension) {
  // The extension is one part without its dot: "png" is accepted, ".png" and "tar.gz" are refused.
  if (!safe_path::is_safe_name(extension) || extension.find('.') != std::string_view::npos) return std::nullopt;
  auto folder = recheck_output_dir(path);
  if (!folder) return std::nullopt;
  std::string temp_name = ".generated-" + common::text::random_uuid_v4() + ".tmp";
  std::string final_name = "generated-" + common::text::random_uuid_v4() + "." + std::string(extension);
  // O_EXCL makes the open fail when the name exists in any form, so an existing file is never
  // truncated or written into.
  common::UniqueFd file(
      ::openat(folder->get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return std::nullopt;
  // The folder handle moves into the `StagedFile`, which needs it for cleanup. The file descriptor
  // stays separate so that the caller can close it before the commit.
  return StagedOpen{StagedFile(std::move(*folder), std::move(temp_name), std::move(final_name)), std::move(file)};
}

// `staged` is taken by value, so its destructor runs at each return and removes the temporary file
// unless `committed_` was set.
std::optional<std::string> commit_staged_file(StagedFile staged, const RootedPath& path) {
  auto fresh = recheck_output_dir(path);
  if (!fresh) return std::nullopt;
  // The source is looked up in the folder handle kept since creation, the destination in the fresh
  // one. RENAME_NOREPLACE makes an existing final name an error.
  if (::renameat2(staged.folder_.get(), staged.temp_name_.c_str(), fresh->get(), staged.final_name_.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return std::nullopt;  // the drop removes the temporary file
  }
  // The temporary name is gone now: whatever appears under it later is not ours to remove.
  staged.committed_ = true;
  // The rename moves whatever entry held the temporary name at that moment, so the type of the
  // result is checked without following a link.
  struct stat info {};
  if (::fstatat(fresh->get(), staged.final_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
    ::unlinkat(fresh->get(), staged.final_name_.c_str(), 0);
    return std::nullopt;
  }
  // The new entry survives a crash only once its folder is synced.
  if (::fsync(fresh->get()) != 0) return std::nullopt;
  return staged.final_name_;
}

// The bytes of `name`, a plain file directly inside the rechecked folder, at most `limit` long.
std::expected<std::string, FileFailure> read_workspace_file(const RootedPath& folder, std::string_view name,
                                                            std::uint64_t limit) {
  if (name.empty() || name.size() > 255 || name.find('\\') != std::string_view::npos ||
      !common::safe_path::is_safe_name(name)) {
    return std::unexpected(FileFailure::refused);
  }
  auto handle = recheck_output_dir(folder);
  if (!handle) return std::unexpected(FileFailure::refused);
  const std::string entry(name);
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; with it the open returns and the
  // type check below refuses the entry.
  common::UniqueFd file(::openat(handle->get(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::unexpected(FileFailure::refused);
  struct stat info {};
  // The open descriptor is examined, not the name, so the file checked is the file read.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(FileFailure::refused);
  if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(FileFailure::too_large);
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  // Reads one byte past the limit at most: a file that grew since is noticed without reading it.
  while (true) {
    // With a limit of 10 and a 10-byte file, the full buffer grows to 11 and the next read returns
    // 0, so 10 bytes are returned. If the file has grown, that read fills byte 11 and the next
    // pass answers `too_large`.
    if (filled == bytes.size()) {
      if (bytes.size() > limit) return std::unexpected(FileFailure::too_large);
      bytes.resize(std::min<std::uint64_t>(limit + 1, bytes.size() + 65536));
      if (filled == bytes.size()) return std::unexpected(FileFailure::too_large);
    }
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileFailure::refused);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // A file that shrank after `fstat` leaves unused zero bytes at the end, which are cut off here.
  bytes.resize(filled);
  if (bytes.size() > limit) return std::unexpected(FileFailure::too_large);
  return bytes;
}

std::optional<std::string> verify_saved_file(const RootedPath& path, std::string_view name) {
  if (!safe_path::is_safe_name(name)) return std::nullopt;
  auto folder = recheck_output_dir(path);
  if (!folder) return std::nullopt;
  const std::string entry(name);
  struct stat info {};
  if (::fstatat(folder->get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  // The text is built on the requested folder, not the canonical one, so it keeps the caller's
  // spelling of the path.
  return common::text::to_valid_utf8((path.requested_target / entry).native());
}

}  // namespace vellumo::core::server::media
