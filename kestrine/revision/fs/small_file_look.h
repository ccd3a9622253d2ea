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
};

// Files of 1 to `content_limit` bytes are read and hashed.
boost::asio::awaitable<FsResult<SmallFileLook>> look_at_small_file(const FilesystemProvider& provider,
                                                                   const paths::RepoPath& path,
                                                                   std::uint64_t content_limit);

}  // namespace kestrine::revision::fs
