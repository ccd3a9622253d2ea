#include "kestrine/revision/fs/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/file_info.h"

namespace kestrine::revision::fs {

namespace {

// The raw listing's record: the kernel lays these end to end.
struct RawRecord {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// A few hundred names per system call.
constexpr std::size_t kRawBuffer = 32 * 1024;

struct FolderFd {
  int fd;
  ~FolderFd() { ::close(fd); }
};

}  // namespace

std::expected<std::vector<ListedItem>, io::IoError> list_working_folder_blocking(const std::filesystem::path& folder) {
  if (folder.native().find('\0') != std::string::npos) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, io::kNulInPathText));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io::IoError::last_os_error());
  const FolderFd closer{fd};
  // Kept per thread: every folder a thread lists reuses it.
  thread_local std::unique_ptr<std::array<char, kRawBuffer>> buffer;
  if (!buffer) buffer = std::make_unique<std::array<char, kRawBuffer>>();
  std::vector<ListedItem> items;
  for (;;) {
    const long read = ::syscall(SYS_getdents64, fd, buffer->data(), buffer->size());
    if (read == 0) break;
    if (read < 0) {
      // A failing listing would fail for ever: it ends with the failure.
      items.emplace_back(std::unexpected(io::IoError::last_os_error()));
      break;
    }
    for (long at = 0; at < read;) {
      const auto* record = reinterpret_cast<const RawRecord*>(buffer->data() + at);
      const char* raw_name = buffer->data() + at + offsetof(RawRecord, name);
      at += record->length;
      const std::string_view name(raw_name);
      if (name == "." || name == "..") continue;
      FileInfo info;
      switch (record->type) {
        case DT_DIR:
          info = FileInfo{FileKind::Directory, 2, 0, 0};
          break;
        case DT_LNK:
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK:
          continue;  // never handed out
        default: {  // a regular file, or a type the listing does not tell
          struct stat facts;
          if (::fstatat(fd, raw_name, &facts, AT_SYMLINK_NOFOLLOW) != 0) {
            // Removed between the listing and this look-up: no longer there.
            if (errno == ENOENT) continue;
            items.emplace_back(std::unexpected(io::IoError::last_os_error()));
            continue;
          }
          info = classify_dir_entry(io::file_info_from_stat(facts, false));
          if (info.kind == FileKind::None) continue;
          break;
        }
      }
      DirEntry entry;
      entry.name.assign(name);
      entry.name_hash = fsutil::folded_name_hash(entry.name);
      entry.info = info;
      items.emplace_back(std::move(entry));
    }
  }
  return items;
}

}  // namespace kestrine::revision::fs
