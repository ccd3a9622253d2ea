// File information of a virtual file system mount: what stands at a path is
// answered from the revision state the mount shows, never from a file on
// disk. Mounting itself is not part of this system (a provider of the
// virtual file system cannot be begun: "SWFS feature not enabled"); these
// queries serve the mount's resources whoever fills them.
#pragma once

#include <memory>
#include <shared_mutex>

#include <boost/asio/awaitable.hpp>

#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::fs {

inline constexpr std::string_view NODE_NOT_FOUND_CONTEXT = "Unable to find file node";
inline constexpr std::string_view NODE_FILE_INFO_CONTEXT = "Getting node's file info";

// The resources of one mount, as far as file queries read them: the state
// the mount shows (none before one is mounted) under a reader-writer lock,
// and the mounted repository (paths across links resolve through its
// repository handle; recorded modification times are read from it).
struct MountResources {
  mutable std::shared_mutex lock;
  state::RevisionStateHandle mounted;
  std::shared_ptr<repository::RepositoryContext> repository;
};

// The mounted state, taken under the reader lock and let go at once.
state::RevisionStateHandle mounted_state(const MountResources& resources);

// None when nothing is mounted; Directory for a node with neither the file
// nor the link bit; otherwise File with the node's mode bit 0 as mode flag,
// its size and the path's recorded modification time (0 when none can be
// read). A path without a node, or whose node cannot be read, fails with
// "Unable to find file node".
boost::asio::awaitable<FsResult<FileInfo>> mount_file_info(const MountResources& resources,
                                                           const paths::RepoPath& path);

// `mount_file_info` with its failures under "Getting node's file info".
boost::asio::awaitable<FsResult<FileInfo>> swfs_file_info(const MountResources& resources,
                                                          const paths::RepoPath& path);

}  // namespace kestrine::revision::fs
