// Reading many working files of one operation without walking from the tree's
// root for each. A FolderWalk keeps, for the folders it has walked, a
// descriptor of the folder as it was found (every component opened relative
// to the one before it, never through a link); a file in such a folder is
// looked at and opened relative to that descriptor, in one job of the I/O
// pool: its metadata (a final link not followed), and for a small regular
// file its whole content, read from the very file the metadata describes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "kestrine/io/driver/driver.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/storage/file_hashes.h"
#include "kestrine/storage/file_writing.h"

namespace kestrine::revision::fs {

// The folders a FolderWalk keeps open at most; past that the oldest half is
// closed (a descriptor in use by a running job stays open until it ends).
inline constexpr std::size_t MAX_WALKED_FOLDERS = 64;
// Files up to this size are read whole by the job that looks at them.
inline constexpr std::uint64_t WALKED_READ_LIMIT = 64 * 1024;

// One open folder descriptor, closed with the last holder.
struct WalkedFolder {
  int fd = -1;
  explicit WalkedFolder(int descriptor) : fd(descriptor) {}
  ~WalkedFolder();
  WalkedFolder(const WalkedFolder&) = delete;
  WalkedFolder& operator=(const WalkedFolder&) = delete;
};

class FolderWalk {
 public:
  explicit FolderWalk(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  // The kept descriptor of the folder `text` ("" is the root), none when it
  // is not kept.
  std::shared_ptr<WalkedFolder> find(const std::string& text) const;
  void keep(const std::string& text, std::shared_ptr<WalkedFolder> folder) const;
  std::size_t kept() const;

 private:
  std::filesystem::path root_;
  mutable std::mutex lock_;
  mutable std::unordered_map<std::string, std::shared_ptr<WalkedFolder>> folders_;
  mutable std::uint64_t next_age_ = 0;
  mutable std::unordered_map<std::string, std::uint64_t> ages_;
};

// What one look at a working file found.
struct WalkedFile {
  std::filesystem::path path;  // the file's path on disk
  // Its metadata, a final link not followed; none when the look-up failed
  // (`failure`, e.g. missing, or a folder above it is a file).
  std::optional<io::FileInfo> info;
  std::optional<io::IoError> failure;
  // The whole content of a regular file of at most the asked limit, read
  // from the file `info` describes; none for anything else, and when the
  // open or the read did not succeed at once (the caller reads it its usual
  // way, with its retries and errors).
  std::optional<io::SharedBytes> content;
};

// The file at `path` as checked_os_path(path, true) followed by a metadata
// look-up would find it: a component below the root (the file included) that
// is a link is InvalidPath, any other failure of the walk the provider's
// error, a missing file or folder `failure`. With `content_limit` > 0 a
// regular file of at most that many bytes is also read. Over the provider's
// own seam of a test (not folds_file_steps) each step is its own call and
// nothing is read.
boost::asio::awaitable<FsResult<WalkedFile>> walk_to_file(const FilesystemProvider& provider, const FolderWalk& walk,
                                                          const paths::RepoPath& path, std::uint64_t content_limit);

}  // namespace kestrine::revision::fs

namespace kestrine::revision::fs {

// A small working file compared with stored content in one job of the I/O
// pool: its metadata (a link not followed), and when it is a regular file of
// the stored size, at most storage::COMPARE_WHOLE_HASH_LIMIT bytes and of no
// content hash kept in `hashes` yet, its whole content read from the file
// the metadata describes and hashed there. The answer is what
// storage::compare_file_with_stored answers for it; none when the job cannot
// decide (a larger file, an open or read that did not succeed at once): the
// caller compares its usual way.
boost::asio::awaitable<std::optional<storage::StoredContentComparison>> compare_small_file(
    std::filesystem::path path, storage::FileHashes& hashes, const base::Address& address, std::uint64_t stored_size);

}  // namespace kestrine::revision::fs
