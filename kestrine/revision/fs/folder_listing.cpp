/*
 * Turns the raw entries of one open folder into a vector of entries and failures. The callback
 * given to the raw listing settles each entry: answering none goes on to the next, answering an
 * error ends the pass and becomes the last item. A path that holds a NUL or a folder that does not
 * open is answered as an error in place of the vector.
 */
#include "kestrine/revision/fs/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/dir.h"
#include "kestrine/io/driver/file_info.h"
#include "kestrine/io/driver/path_at.h"

namespace kestrine::revision::fs {

namespace {

struct FolderFd {
  int fd;
  ~FolderFd() { ::close(fd); }
};

}  // namespace

std::expected<std::vector<ListedItem>, io::IoError> list_working_folder_blocking(const std::filesystem::path& folder,
                                                                                 std::size_t max_entries) {
  // The open takes a C string, which would end at the first NUL and name another folder.
  if (folder.native().find('\0') != std::string::npos) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, io::kNulInPathText));
  }
  auto opened = io::open_folder_at(folder, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  const FolderFd closer{fd};
  std::vector<ListedItem> items;
  auto failed = io::read_raw_listing(fd, [&](const io::RawFolderEntry& raw) -> std::optional<io::IoError> {
    // Failed look-ups count too, as they take a place in the vector. With max_entries 2 it ends
    // with three items at most: two, then this error.
    if (items.size() >= max_entries) {
      return io::IoError::custom(io::IoErrorKind::InvalidData, std::string(io::kFolderTooLargeText));
    }
    FileInfo info;
    switch (raw.type) {
      case DT_DIR:
        info = FileInfo{FileKind::Directory, 2, 0, 0};
        break;
      case DT_LNK:
      case DT_FIFO:
      case DT_SOCK:
      case DT_CHR:
      case DT_BLK:
        return std::nullopt;  // never handed out
      default: {  // a regular file, or a type the listing does not tell
        struct stat facts;
        if (::fstatat(fd, raw.name, &facts, AT_SYMLINK_NOFOLLOW) != 0) {
          // Removed between the listing and this look-up: no longer there.
          if (errno == ENOENT) return std::nullopt;
          items.emplace_back(std::unexpected(io::IoError::last_os_error()));
          return std::nullopt;
        }
        info = classify_dir_entry(io::file_info_from_stat(facts, false));
        // Where the listing told no type, the status may show a kind that is not handed out.
        if (info.kind == FileKind::None) return std::nullopt;
        break;
      }
    }
    DirEntry entry;
    entry.name.assign(raw.name);
    entry.name_hash = fsutil::folded_name_hash(entry.name);
    entry.info = info;
    items.emplace_back(std::move(entry));
    return std::nullopt;
  });
  // A failing listing would fail for ever: it ends with the failure.
  if (failed) items.emplace_back(std::unexpected(std::move(*failed)));
  return items;
}

std::size_t folders_per_listing_task(std::size_t folders) {
  // At least 1: a single processor would otherwise give 0 and the division below would fail.
  static const std::size_t tasks = static_cast<std::size_t>(std::max<std::uint64_t>(1, base::processor_count() / 2));
  // Rounded up, so that no more than `tasks` tasks are needed. With 16 processors there are 8: 100
  // folders give 107 / 8 = 13 each, while 40 would give 5 and are raised to 8.
  return std::max<std::size_t>(8, (folders + tasks - 1) / tasks);
}

}  // namespace kestrine::revision::fs
