/*
 * Answers file queries for a mount in two layers: the outer one awaits the inner and only adds its
 * own error context. A query takes its own handle to the mounted state, then resolves the path in
 * it and builds the answer from the node found.
 */
#include "kestrine/revision/fs/swfs.h"

#include <mutex>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/file_times/file_times.h"

namespace kestrine::revision::fs {

state::RevisionStateHandle mounted_state(const MountResources& resources) {
  // The returned handle is copied before `hold` is destroyed, so the copy is made under the lock
  // and callers hold no lock across a co_await.
  std::shared_lock hold(resources.lock);
  return resources.mounted;
}

boost::asio::awaitable<FsResult<FileInfo>> mount_file_info(const MountResources& resources,
                                                           const paths::RepoPath& path) {
  // The state cloned here is used to the end, whatever is mounted meanwhile.
  state::RevisionStateHandle mounted = mounted_state(resources);
  // Tested before the repository: a mount with neither answers None instead of failing.
  if (!mounted) co_return FileInfo{};
  if (!resources.repository) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error_with_context(
        std::string("mount has no repository"), NODE_NOT_FOUND_CONTEXT)));
  }
  auto lookup = state::get_node_by_path(mounted, resources.repository, path);
  auto found = co_await std::move(lookup);
  if (!found) {
    co_return error_set::with_context<LibraryErrorKind>(FsResult<FileInfo>(std::unexpected(std::move(found.error()))),
                                                        NODE_NOT_FOUND_CONTEXT);
  }
  // Either bit is enough, so a link node is reported as File too.
  if ((found->flags & (node::flags::File | node::flags::Link)) == 0) {
    co_return FileInfo{FileKind::Directory, 2, 0, 0};
  }
  FileInfo info;
  info.kind = FileKind::File;
  // Only the lowest bit is kept: 0755 gives 1, 0644 gives 0.
  info.mode_flag = static_cast<std::uint8_t>(found->mode & 1);
  info.size = found->size;
  info.modified = co_await file_times::load_recorded_file_mtime(*resources.repository, path);
  co_return info;
}

boost::asio::awaitable<FsResult<FileInfo>> swfs_file_info(const MountResources& resources,
                                                          const paths::RepoPath& path) {
  auto info = co_await mount_file_info(resources, path);
  co_return error_set::with_context<LibraryErrorKind>(std::move(info), NODE_FILE_INFO_CONTEXT);
}

}  // namespace kestrine::revision::fs
