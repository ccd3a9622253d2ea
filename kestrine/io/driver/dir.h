// Asynchronous folder listing in batches of 256 entries: opening and every
// refill are one job on the worker pool; handing out read entries costs nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrine/io/driver/file_info.h"
#include "kestrine/io/driver/io_error.h"

namespace kestrine::io {

inline constexpr std::size_t kDirBatchCapacity = 256;

struct DirEntry {
  // Absent only for a link whose target could not be read.
  std::optional<FileInfo> info;
  std::string name;
  bool is_link = false;
};

using DirItem = std::expected<DirEntry, IoError>;

// The open folder search; closed when the folder is exhausted or dropped.
class DirSearch;

struct DirBatch {
  std::vector<DirItem> items;
  std::unique_ptr<DirSearch> search;  // null once the folder is exhausted
};

class DirReader {
 public:
  DirReader();
  DirReader(DirReader&&) noexcept;
  DirReader& operator=(DirReader&&) noexcept;
  ~DirReader();

  // The next listing item, or none when the folder has been read to its end.
  boost::asio::awaitable<std::optional<DirItem>> next_entry();

  // Opens a folder and reads its first batch; blocking, for the pool.
  static std::expected<DirReader, IoError> open_blocking(const std::filesystem::path& folder);

 private:
  explicit DirReader(DirBatch batch);
  std::vector<DirItem> batch_;
  std::size_t position_ = 0;
  std::unique_ptr<DirSearch> search_;
};

// Reads up to 256 items from an open search; blocking, for the pool.
DirBatch read_dir_batch(std::unique_ptr<DirSearch> search);

// A folder holding more names than this fails a names-only listing.
inline constexpr std::size_t kDirNamesLimit = 1u << 20;

// The names of a folder's entries ("." and ".." left out) with no look-up of
// any entry, for callers that only match names; a link is not followed (it
// fails as not a folder); blocking, for the pool.
std::expected<std::vector<std::string>, IoError> read_dir_names_blocking(const std::filesystem::path& folder);

}  // namespace kestrine::io
