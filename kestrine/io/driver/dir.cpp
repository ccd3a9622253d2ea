#include "kestrine/io/driver/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kestrine/base/memory/reused_room.h"
#include "kestrine/base/memory/sanitizer_heap.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/path_at.h"
#include "kestrine/io/driver/pool.h"

namespace kestrine::io {

class DirSearch {
 public:
  DirSearch(DIR* dir, std::filesystem::path folder) : dir_(dir), folder_(std::move(folder)) {}
  ~DirSearch() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* dir() const { return dir_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  DIR* dir_;
  std::filesystem::path folder_;
};

DirBatch read_dir_batch(std::unique_ptr<DirSearch> search) {
  DirBatch batch;
  batch.items.reserve(kDirBatchCapacity);
  while (batch.items.size() < kDirBatchCapacity) {
    errno = 0;
    dirent* e = ::readdir(search->dir());
    if (e == nullptr) {
      if (errno != 0) {
        batch.items.emplace_back(std::unexpected(IoError::last_os_error()));
        // A failing search would fail for ever; end the listing after reporting it.
        search.reset();
        return batch;
      }
      search.reset();
      return batch;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::string(name);
    struct stat st;
    if (::fstatat(::dirfd(search->dir()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry removed between the search and this look-up is simply no
      // longer there: the listing goes on without it.
      if (errno == ENOENT) continue;
      batch.items.emplace_back(std::unexpected(IoError::last_os_error()));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      entry.is_link = true;
      struct stat target;
      if (::fstatat(::dirfd(search->dir()), e->d_name, &target, 0) == 0) {
        entry.info = file_info_from_stat(target, true);
      }
    } else {
      entry.info = file_info_from_stat(st, false);
    }
    batch.items.emplace_back(std::move(entry));
  }
  batch.search = std::move(search);
  return batch;
}

DirReader::DirReader() = default;
DirReader::DirReader(DirReader&&) noexcept = default;
DirReader& DirReader::operator=(DirReader&&) noexcept = default;
DirReader::~DirReader() = default;

DirReader::DirReader(DirBatch batch) : batch_(std::move(batch.items)), search_(std::move(batch.search)) {}

namespace {

// Opens `folder` for reading its entries; `extra_flags` are added to the open (O_NOFOLLOW).
std::expected<DIR*, IoError> open_folder_stream(const std::filesystem::path& folder, int extra_flags) {
  if (folder.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, kNulInPathText));
  }
  auto opened = open_folder_at(folder, O_RDONLY | extra_flags);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    auto err = IoError::last_os_error();
    ::close(fd);
    return std::unexpected(err);
  }
  return dir;
}

}  // namespace

std::expected<DirReader, IoError> DirReader::open_blocking(const std::filesystem::path& folder) {
  auto dir = open_folder_stream(folder, 0);
  if (!dir) return std::unexpected(dir.error());
  return DirReader(read_dir_batch(std::make_unique<DirSearch>(*dir, folder)));
}

std::expected<std::vector<std::string>, IoError> read_dir_names_blocking(const std::filesystem::path& folder) {
  return read_dir_names_blocking(folder, kDirNamesLimit);
}

std::expected<std::vector<std::string>, IoError> read_dir_names_blocking(
    const std::filesystem::path& folder, std::size_t most, const std::function<bool(std::string_view)>& left_out) {
  const bool bounded = most < kDirNamesLimit;
  if (auto fault = faults::step_fault(faults::FileStep::NameList)) return std::unexpected(*fault);
  auto dir = open_folder_stream(folder, O_NOFOLLOW);
  if (!dir) return std::unexpected(dir.error());
  DirSearch search(*dir, folder);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(search.dir());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last_os_error());
      return names;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (left_out && left_out(name)) continue;
    if (names.size() >= kDirNamesLimit) {
      return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "folder has too many entries"));
    }
    names.emplace_back(name);
    if (bounded && names.size() > most) return names;
  }
}

namespace {

// The raw listing's record (getdents64): the kernel lays these end to end.
struct RawFolderRecord {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Large enough for a few hundred names per system call.
constexpr std::size_t kRawListingBuffer = 32 * 1024;

// A failure once the folder is open: no OS error of its own, so that callers
// tell it from a folder that could not be opened.
IoError read_failed(const IoError& cause) {
  return IoError::custom(IoErrorKind::Other, std::string(kFolderReadFailedText) + ": " + cause.to_string());
}

FolderEntry::Kind kind_of_mode(unsigned mode) {
  if (S_ISREG(mode)) return FolderEntry::Kind::File;
  if (S_ISDIR(mode)) return FolderEntry::Kind::Directory;
  if (S_ISLNK(mode)) return FolderEntry::Kind::Link;
  return FolderEntry::Kind::Special;
}

}  // namespace

std::optional<IoError> read_raw_listing(int fd,
                                        const std::function<std::optional<IoError>(const RawFolderEntry&)>& each) {
  // The buffer is kept per thread and reused from one folder to the next. A listing takes it out
  // of the thread's slot for as long as it reads, so a folder listed from inside `each` gets a
  // buffer of its own instead of writing over records still being handed out; the buffer goes back
  // when the slot is free. Where AddressSanitizer watches the heap, every listing reads into a
  // block of its own, freed when it ends, so a name kept past its callback is a use after free.
  // Where AddressSanitizer is compiled in, what lies past a read's records (an earlier, longer
  // read's) is poisoned while they are parsed and handed out (reused_room.h): a step past the
  // last record is reported.
  using Buffer = std::array<char, kRawListingBuffer>;
  thread_local std::unique_ptr<Buffer> kept;
  struct Taken {
    std::unique_ptr<Buffer> buffer;
    ~Taken() {
      base::open_room(buffer->data(), buffer->size());
      if (!kept && !base::address_sanitizer_watches_heap()) kept = std::move(buffer);
    }
  } taken{kept ? std::move(kept) : std::make_unique<Buffer>()};
  Buffer* const buffer = taken.buffer.get();
  for (;;) {
    if (auto fault = faults::step_fault(faults::FileStep::ListRead)) return fault;
    base::open_room(buffer->data(), buffer->size());
    const long read = ::syscall(SYS_getdents64, fd, buffer->data(), buffer->size());
    if (read == 0) return std::nullopt;
    if (read < 0) return IoError::last_os_error();
    base::close_room(buffer->data(), static_cast<std::size_t>(read), buffer->size());
    for (long at = 0; at < read;) {
      const auto* record = reinterpret_cast<const RawFolderRecord*>(buffer->data() + at);
      const char* raw_name = buffer->data() + at + offsetof(RawFolderRecord, name);
      at += record->length;
      const std::string_view name(raw_name);
      if (name == "." || name == "..") continue;
      if (auto stop = each(RawFolderEntry{raw_name, record->type})) return stop;
    }
  }
}

std::expected<void, IoError> visit_folder_blocking(const std::filesystem::path& folder, std::size_t max_entries,
                                                   const std::function<void(const FolderEntryView&)>& each) {
  if (folder.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, kNulInPathText));
  }
  auto opened = open_folder_at(folder, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  constexpr unsigned kFactsMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME;
  std::size_t listed = 0;
  bool too_large = false;
  auto failed = read_raw_listing(fd, [&](const RawFolderEntry& raw) -> std::optional<IoError> {
    if (listed >= max_entries) {
      too_large = true;
      return IoError::custom(IoErrorKind::InvalidData, std::string(kFolderTooLargeText));
    }
    FolderEntryView entry;
    switch (raw.type) {
      case DT_DIR:
        entry.kind = FolderEntry::Kind::Directory;
        break;
      case DT_LNK:
        entry.kind = FolderEntry::Kind::Link;
        break;
      case DT_FIFO:
      case DT_SOCK:
      case DT_CHR:
      case DT_BLK:
        entry.kind = FolderEntry::Kind::Special;
        break;
      default: {  // a regular file, or a type the listing does not tell
        struct statx facts;
        if (::statx(fd, raw.name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kFactsMask, &facts) != 0) {
          if (errno == ENOENT) return std::nullopt;  // removed before its look-up
          return IoError::last_os_error();
        }
        entry.kind = kind_of_mode(facts.stx_mode);
        if (entry.kind == FolderEntry::Kind::File) {
          entry.size = facts.stx_size;
          entry.last_write_time = file_time_from(facts.stx_mtime.tv_sec, facts.stx_mtime.tv_nsec);
          entry.executable = (facts.stx_mode & S_IXUSR) != 0;
        }
        break;
      }
    }
    entry.name = raw.name;
    ++listed;
    each(entry);
    return std::nullopt;
  });
  if (failed) return std::unexpected(too_large ? std::move(*failed) : read_failed(*failed));
  return {};
}

std::expected<std::vector<FolderEntry>, IoError> list_folder_blocking(const std::filesystem::path& folder,
                                                                      std::size_t max_entries) {
  std::vector<FolderEntry> entries;
  auto visited = visit_folder_blocking(folder, max_entries, [&](const FolderEntryView& view) {
    FolderEntry& entry = entries.emplace_back();
    entry.name.assign(view.name);
    entry.kind = view.kind;
    entry.size = view.size;
    entry.last_write_time = view.last_write_time;
    entry.executable = view.executable;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return entries;
}

boost::asio::awaitable<std::optional<DirItem>> DirReader::next_entry() {
  for (;;) {
    if (position_ < batch_.size()) co_return std::move(batch_[position_++]);
    if (!search_) co_return std::nullopt;
    // The search travels with the job; if this wait is abandoned it is closed
    // with the discarded result and the reader reports none from then on.
    auto read_batch_job = [search = std::move(search_)]() mutable { return read_dir_batch(std::move(search)); };
    auto blocking = run_blocking<DirBatch>(std::move(read_batch_job));
    DirBatch batch = co_await std::move(blocking);
    if (batch.items.empty()) co_return std::nullopt;
    search_ = std::move(batch.search);
    batch_ = std::move(batch.items);
    position_ = 0;
  }
}

}  // namespace kestrine::io
