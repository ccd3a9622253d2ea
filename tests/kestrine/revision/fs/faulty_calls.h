// A file-call seam that fails chosen calls: metadata of a path, one listing
// entry, removals (a number of times), renames and stored-content writes. The
// suite runs as root, so failures are made here, never with permissions.
// A content comparison queries the file's metadata first: a metadata failure
// set for the path makes it unreadable. It also counts, per path, the
// comparisons that had to hash the file (whole or chunked). A clone of one
// file into another can be made to fail as on a file system without shared
// extents, or be stood in for by a plain copy of the bytes (outside the file
// layer's fault seam, as a clone writes nothing).
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "kestrine/revision/fs/fs.h"

namespace kestrine::revision::fs::testing {

class FaultyCalls : public WorkingFileCalls {
 public:
  std::map<std::filesystem::path, int> metadata_errors;  // path -> errno
  // path -> the first metadata query of it that fails (EIO), counted from 1
  std::map<std::filesystem::path, int> metadata_errors_from;
  std::set<std::string> failing_entries;                 // listing entry names that fail (EIO)
  std::map<std::filesystem::path, int> remove_failures;  // path -> how many removals fail (EBUSY)
  std::set<std::filesystem::path> failing_renames;       // source paths
  int rename_error = EXDEV;                              // the errno they fail with
  std::set<std::filesystem::path> failing_writes;        // stored-content destinations
  std::set<std::filesystem::path> unreadable_files;      // files no comparison can read
  std::atomic<int> removals{0};
  std::atomic<int> writes{0};
  std::atomic<int> renames{0};
  std::atomic<int> comparisons{0};
  std::atomic<int> folder_creations{0};
  // CutsSource: no clone, as Unsupported, but the file cloned from is first
  // cut to half its length, as by another program writing it meanwhile.
  enum class Clone { System, Unsupported, ByCopy, CutsSource };
  Clone clone = Clone::System;
  std::atomic<int> clones{0};  // clones made

  // How many comparisons of `path` hashed its content.
  int hashings_of(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    auto found = hashings_.find(path);
    return found == hashings_.end() ? 0 : found->second;
  }

  io::IoTask<io::FileInfo> symlink_metadata(std::filesystem::path path) override {
    if (auto error = metadata_error(path)) co_return std::unexpected(io::IoError::from_errno(*error));
    auto symlink_metadata_awaitable = WorkingFileCalls::symlink_metadata(std::move(path));
    co_return co_await std::move(symlink_metadata_awaitable);
  }
  boost::asio::awaitable<immutable::ImmutableResult<storage::StoredContentComparison>> compare_stored_content(
      const immutable::StoreHandle& handle, std::filesystem::path path, FileHashCache& hashes, base::Address address,
      std::uint64_t size) override {
    ++comparisons;
    if (unreadable_files.count(path) != 0 || metadata_fails(path)) {
      co_return storage::StoredContentComparison::Unreadable;
    }
    const bool had_content = hashes.content_hash.get().has_value();
    const bool had_tree = hashes.tree_hash.get().has_value();
    auto compare_stored_content_awaitable = WorkingFileCalls::compare_stored_content(
        handle, path, hashes, address, size);
    auto compared = co_await std::move(compare_stored_content_awaitable);
    if ((!had_content && hashes.content_hash.get()) || (!had_tree && hashes.tree_hash.get())) {
      std::lock_guard lock(mutex_);
      ++hashings_[path];
    }
    co_return compared;
  }
  io::DirItem listing_item(const std::filesystem::path& folder, io::DirItem item) override {
    if (item && failing_entries.count(item->name) != 0) return std::unexpected(io::IoError::from_errno(EIO));
    return WorkingFileCalls::listing_item(folder, std::move(item));
  }
  io::IoTask<void> create_dir_all(std::filesystem::path path) override {
    ++folder_creations;
    auto create_dir_all_awaitable = WorkingFileCalls::create_dir_all(std::move(path));
    co_return co_await std::move(create_dir_all_awaitable);
  }
  io::IoTask<void> remove_file(std::filesystem::path path) override {
    ++removals;
    if (take_remove_failure(path)) co_return std::unexpected(io::IoError::from_errno(EBUSY));
    auto remove_file_awaitable = WorkingFileCalls::remove_file(std::move(path));
    co_return co_await std::move(remove_file_awaitable);
  }
  io::IoTask<void> remove_dir(std::filesystem::path path) override {
    ++removals;
    if (take_remove_failure(path)) co_return std::unexpected(io::IoError::from_errno(EBUSY));
    auto remove_dir_awaitable = WorkingFileCalls::remove_dir(std::move(path));
    co_return co_await std::move(remove_dir_awaitable);
  }
  io::IoTask<void> remove_tree(std::filesystem::path path) override {
    ++removals;
    if (take_remove_failure(path)) co_return std::unexpected(io::IoError::from_errno(EBUSY));
    auto remove_tree_awaitable = WorkingFileCalls::remove_tree(std::move(path));
    co_return co_await std::move(remove_tree_awaitable);
  }
  io::IoTask<void> rename(std::filesystem::path from, std::filesystem::path to) override {
    ++renames;
    if (failing_renames.count(from) != 0) co_return std::unexpected(io::IoError::from_errno(rename_error));
    auto rename_awaitable = WorkingFileCalls::rename(std::move(from), std::move(to));
    co_return co_await std::move(rename_awaitable);
  }
  io::IoTask<void> rename_temporary(io::psync::MadeTemporary made, std::filesystem::path to) override {
    ++renames;
    if (failing_renames.count(made.path) != 0) co_return std::unexpected(io::IoError::from_errno(rename_error));
    auto rename_temporary_awaitable = WorkingFileCalls::rename_temporary(std::move(made), std::move(to));
    co_return co_await std::move(rename_temporary_awaitable);
  }
  io::IoTask<void> clone_file(const io::IoFile& from, const io::IoFile& to) override {
    if (clone == Clone::CutsSource) {
      // Opened for reading only: cut through the path of its descriptor.
      struct stat info {};
      const std::string by_descriptor = "/proc/self/fd/" + std::to_string(from.handle->fd());
      if (::fstat(from.handle->fd(), &info) != 0 || ::truncate(by_descriptor.c_str(), info.st_size / 2) != 0) {
        co_return std::unexpected(io::IoError::from_errno(errno));
      }
    }
    if (clone == Clone::Unsupported || clone == Clone::CutsSource) {
      co_return std::unexpected(io::IoError::from_errno(EOPNOTSUPP));
    }
    if (clone == Clone::System) {
      auto made = co_await WorkingFileCalls::clone_file(from, to);
      if (made) ++clones;
      co_return made;
    }
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(from.handle->fd(), buffer, sizeof buffer, at);
      if (got < 0) co_return std::unexpected(io::IoError::from_errno(errno));
      if (got == 0) break;
      if (::pwrite(to.handle->fd(), buffer, static_cast<std::size_t>(got), at) != got) {
        co_return std::unexpected(io::IoError::from_errno(EIO));
      }
      at += got;
    }
    ++clones;
    co_return io::IoResult<void>{};
  }
  boost::asio::awaitable<immutable::ImmutableResult<void>> write_stored_content(
      const immutable::StoreHandle& handle, const immutable::ReadOptions& options, base::Address address,
      std::filesystem::path path) override {
    ++writes;
    if (failing_writes.count(path) != 0) {
      co_return std::unexpected(error_set::traced_error_in<immutable::StoreError>("write refused by the test"));
    }
    auto write_stored_content_awaitable = WorkingFileCalls::write_stored_content(
        handle, options, address, std::move(path));
    co_return co_await std::move(write_stored_content_awaitable);
  }

 private:
  // The errno a metadata query of `path` fails with now, counting the query.
  std::optional<int> metadata_error(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    auto found = metadata_errors.find(path);
    if (found != metadata_errors.end()) return found->second;
    auto later = metadata_errors_from.find(path);
    if (later != metadata_errors_from.end() && ++metadata_queries_[path] >= later->second) return EIO;
    return std::nullopt;
  }
  bool metadata_fails(const std::filesystem::path& path) { return metadata_error(path).has_value(); }
  bool take_remove_failure(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    auto found = remove_failures.find(path);
    if (found == remove_failures.end() || found->second == 0) return false;
    --found->second;
    return true;
  }
  std::mutex mutex_;
  std::map<std::filesystem::path, int> metadata_queries_;
  std::map<std::filesystem::path, int> hashings_;
};

}  // namespace kestrine::revision::fs::testing
