// What the working-directory scan needs of the working copy on disk, behind
// one small interface so that the working-copy file system can be plugged in:
// a folder's entries, one path's facts, whether a folder holds a repository of
// its own, and the content comparison of a file with its stored content. The
// operating-system forms read through the file I/O driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/error-set/sets.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::scan {

using error_set::LibraryErrorKind;

// A folder with more entries than this fails its listing.
inline constexpr std::size_t MAX_DIRECTORY_ENTRIES = 4'000'000;

enum class WorkingEntryKind : std::uint8_t { File, Directory };

// One usable entry of a folder listing: a folder or a regular file.
struct WorkingEntry {
  std::string name;            // as listed (not always text: the scan leaves such a name out)
  std::uint64_t name_hash = 0; // folded name hash
  WorkingEntryKind kind = WorkingEntryKind::File;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;     // milliseconds since 1970; 0 before it
  bool executable = false;     // a file the owner may execute
};

// What one path is on disk.
struct PathFacts {
  enum class Kind : std::uint8_t { Missing, File, Directory } kind = Kind::Missing;
  WorkingEntry entry;  // for a file: its facts
};

class WorkingFileSystem {
 public:
  virtual ~WorkingFileSystem();
  // The entries of a folder in listing order. None: the path cannot be listed
  // as a folder. Links, FIFOs, sockets, devices and items the listing could
  // not read are left out; a name that is not UTF-8 is handed out as it is.
  virtual boost::asio::awaitable<std::expected<std::optional<std::vector<WorkingEntry>>, LibraryErrorKind>>
  list_directory(std::filesystem::path folder) = 0;
  // A path's facts without following a link (a link, a FIFO, a socket or a
  // device is Missing).
  virtual boost::asio::awaitable<std::expected<PathFacts, LibraryErrorKind>> path_facts(
      std::filesystem::path path) = 0;
  // True when the folder holds a ".kestrine" folder (false when it cannot be asked).
  virtual boost::asio::awaitable<bool> is_repository_root(std::filesystem::path folder) = 0;
};

// The operating-system working copy, through the file I/O driver.
class OsWorkingFileSystem final : public WorkingFileSystem {
 public:
  boost::asio::awaitable<std::expected<std::optional<std::vector<WorkingEntry>>, LibraryErrorKind>> list_directory(
      std::filesystem::path folder) override;
  boost::asio::awaitable<std::expected<PathFacts, LibraryErrorKind>> path_facts(std::filesystem::path path) override;
  boost::asio::awaitable<bool> is_repository_root(std::filesystem::path folder) override;
};

// The usable entries of a folder (what `OsWorkingFileSystem::list_directory`
// answers), read on the calling thread. None: the path cannot be listed as a
// folder.
std::expected<std::optional<std::vector<WorkingEntry>>, LibraryErrorKind> list_working_folder(
    const std::filesystem::path& folder);

// True when `folder` holds a ".kestrine" entry that is a folder.
boost::asio::awaitable<bool> is_repository_root(std::filesystem::path folder);

// The operating-system content comparison: the file below the working tree
// against the content stored at the address in the repository's immutable
// store (`file_times::compare_with_stored_content`, which holds one permit of
// the process-wide file limit). A store failure is "Failed to compare the
// file to stored content".
class OsContentComparer final : public file_times::FileContentComparer {
 public:
  OsContentComparer(std::shared_ptr<repository::RepositoryContext> repository, std::filesystem::path root)
      : repository_(std::move(repository)), root_(std::move(root)) {}
  boost::asio::awaitable<file_times::FileTimeResult<file_times::ContentComparison>> compare_file_with_stored(
      const paths::RepoPath& path, const base::Address& address, std::uint64_t size,
      const file_times::ContentProbe& probe, storage::FileHashes& hashes) override;

 private:
  std::shared_ptr<repository::RepositoryContext> repository_;
  std::filesystem::path root_;
};

// The working copy of a virtual file system is not part of this system.
inline constexpr std::string_view SWFS_FEATURE_DISABLED_TEXT = "SWFS feature not enabled";
inline constexpr std::string_view SWFS_HANDLE_CLOSED_TEXT = "Accessing SWFS handle after closing";
LibraryErrorKind swfs_feature_disabled();
LibraryErrorKind swfs_handle_closed();

// A virtual-file-system handle: open with its value, or closed.
template <class T>
struct SwfsHandle {
  enum class State : std::uint8_t { Open, Closed } state = State::Closed;
  std::optional<T> value;
};

// The value of an open handle; any other state is an error.
template <class T>
std::expected<T, LibraryErrorKind> swfs_handle_value(const SwfsHandle<T>& handle) {
  if (handle.state != SwfsHandle<T>::State::Open || !handle.value) return std::unexpected(swfs_handle_closed());
  return *handle.value;
}

// A call of the virtual-file-system interface in this build: its argument is
// released and the answer is "SWFS feature not enabled".
template <class Argument>
LibraryErrorKind swfs_disabled_call(Argument argument) {
  { Argument released = std::move(argument); }
  return swfs_feature_disabled();
}

}  // namespace kestrine::revision::scan
