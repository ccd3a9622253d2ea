// One look at a working file for a comparison: its metadata as
// FilesystemProvider::node_file_info reads it (a final link not followed),
// and for a small regular file the hash of its whole content, read in the
// same job from the very file the metadata describes. Over the provider's own
// seam of a test (not folds_file_steps) the metadata is its own call and
// nothing is read.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/revision/fs/fs.h"

namespace kestrine::revision::fs {

struct SmallFileLook {
  FileInfo info;                         // kind None: nothing usable at the path (see below)
  std::optional<base::Hash> content_hash;  // storage::payload_hash of the whole content, when read
  // A link, FIFO, socket or device stands at the path (kind None all the same).
  bool other_kind = false;
  // Nothing at the path because a folder above it is not a folder on disk.
  bool below_non_folder = false;
  // Then what stands in the way, looked at without following a link: the
  // outermost folder above the path that is not one on disk, and whether
  // it is a regular file (else a link or special file). None when the walk
  // found every folder above a folder again (changed since the look).
  struct Above {
    paths::RepoPath path;
    bool is_file = false;
  };
  std::optional<Above> non_folder_above = std::nullopt;
};

// Files of 1 to `content_limit` bytes are read and hashed, but for one found
// with the size and time of `settled` (the size and recorded time that settle
// the file unchanged without its content): its metadata is the whole look.
boost::asio::awaitable<FsResult<SmallFileLook>> look_at_small_file(const FilesystemProvider& provider,
                                                                   const paths::RepoPath& path,
                                                                   std::uint64_t content_limit,
                                                                   std::optional<ContentStamp> settled = std::nullopt);

}  // namespace kestrine::revision::fs
