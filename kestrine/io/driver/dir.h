// Asynchronous folder listing in batches of 256 entries: opening and every
// refill are one job on the worker pool; handing out read entries costs nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// The same, reading no further than `most` names: a folder holding more
// answers `most` + 1 of them (the read stops there, however many it holds),
// so that a caller bounded by a count tells a folder too large to look
// through without listing it whole. Names `left_out` answers true for
// (where given) are neither answered nor counted: a folder holding `most`
// other names and any number of those answers its `most` names.
std::expected<std::vector<std::string>, IoError> read_dir_names_blocking(
    const std::filesystem::path& folder, std::size_t most,
    const std::function<bool(std::string_view)>& left_out = {});

// One entry of a folder read in one pass with the facts of its regular files.
struct FolderEntry {
  enum class Kind : std::uint8_t { File, Directory, Link, Special };
  std::string name;
  Kind kind = Kind::File;
  // For a file: its size, its modification time (as FileInfo::last_write_time)
  // and whether the owner may execute it.
  std::uint64_t size = 0;
  std::uint64_t last_write_time = 0;
  bool executable = false;
};

// The text of a listing that fails because the folder holds more entries
// (of any kind) than the caller's limit.
inline constexpr std::string_view kFolderTooLargeText = "folder has more entries than allowed";

// The text of a listing that fails after its folder was opened.
inline constexpr std::string_view kFolderReadFailedText = "reading the folder's listing failed";

// One entry of a folder's raw listing: its name (NUL-terminated, valid until
// the callback returns) and the type the listing tells (a DT_* value;
// DT_UNKNOWN when the file system does not tell).
struct RawFolderEntry {
  const char* name;
  unsigned char type;
};

// Reads the raw listing (getdents64) of the open folder `fd` in large batches
// on the calling thread and calls `each(entry)` for every entry, "." and ".."
// left out, in listing order. `each` returns an empty optional to go on, or an
// error that ends the read with it. A failed read of the listing is its own
// error (the OS error; the fault seam's `ListRead` step can fail it). The read
// buffer is reused from one listing of the calling thread to the next, but never
// while a listing still reads into it: `each` may list another folder.
std::optional<IoError> read_raw_listing(int fd,
                                        const std::function<std::optional<IoError>(const RawFolderEntry&)>& each);

// Every entry of a folder ("." and ".." left out) in listing order, read in
// large batches of the raw listing, with one status look-up per regular file
// (type, mode, size and modification time only) and per entry whose type the
// listing does not tell; folders, links, FIFOs, sockets and devices are told
// by the listing itself and never looked up (a link is not followed). An
// entry removed before its look-up is left out. Once the folder is open, a
// failed read of the listing or any other failed look-up fails the whole
// listing with an error that carries no OS error (kind Other, text
// kFolderReadFailedText and the cause): a caller never takes a part of a
// folder for all of it. More than `max_entries` entries is an error
// (InvalidData, no OS error). A folder that cannot be opened is the OS error.
// Blocking, and cheap enough for the calling thread: no job is queued.
std::expected<std::vector<FolderEntry>, IoError> list_folder_blocking(const std::filesystem::path& folder,
                                                                      std::size_t max_entries);

// One entry of `visit_folder_blocking`: as a FolderEntry, its name valid
// until the visit of the entry returns.
struct FolderEntryView {
  std::string_view name;
  FolderEntry::Kind kind = FolderEntry::Kind::File;
  std::uint64_t size = 0;
  std::uint64_t last_write_time = 0;
  bool executable = false;
};

// The listing of `list_folder_blocking`, handed to `each` entry by entry in
// listing order instead of gathered, with the same look-ups and the same
// errors (an entry handed out before a failure is still part of a listing
// that fails whole). Blocking.
std::expected<void, IoError> visit_folder_blocking(const std::filesystem::path& folder, std::size_t max_entries,
                                                   const std::function<void(const FolderEntryView&)>& each);

}  // namespace kestrine::io
