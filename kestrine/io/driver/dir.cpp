#include "kestrine/io/driver/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <liburing.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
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
    if (names.size() >= kDirNamesLimit) {
      return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "folder has too many entries"));
    }
    names.emplace_back(name);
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

void fill_file_facts(FolderEntry& entry, const struct statx& st) {
  entry.size = st.stx_size;
  entry.last_write_time = file_time_from(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  entry.executable = (st.stx_mode & S_IXUSR) != 0;
}

FolderEntry::Kind kind_of_mode(unsigned mode) {
  if (S_ISREG(mode)) return FolderEntry::Kind::File;
  if (S_ISDIR(mode)) return FolderEntry::Kind::Directory;
  if (S_ISLNK(mode)) return FolderEntry::Kind::Link;
  return FolderEntry::Kind::Special;
}

// A ring per thread for the status look-ups of a folder: submitted together,
// they run side by side in the kernel's own workers. None when the kernel
// gives no ring: the look-ups are then made one by one.
class LookupRing {
 public:
  static constexpr unsigned kEntries = 256;
  LookupRing() { ready_ = io_uring_queue_init(kEntries, &ring_, 0) == 0; }
  ~LookupRing() {
    if (ready_) io_uring_queue_exit(&ring_);
  }
  LookupRing(const LookupRing&) = delete;
  LookupRing& operator=(const LookupRing&) = delete;
  bool ready() const { return ready_; }

  // Looks up `names[i]` into `out[i]` below `fd`; `ok[i]` says whether it succeeded.
  // False when the ring failed (nothing is known then of the unfinished ones).
  bool look_up(int fd, const std::vector<const char*>& names, std::vector<struct statx>& out,
               std::vector<std::uint8_t>& ok, unsigned mask) {
    for (std::size_t first = 0; first < names.size(); first += kEntries) {
      const std::size_t count = std::min<std::size_t>(kEntries, names.size() - first);
      for (std::size_t i = 0; i < count; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) return fail();
        io_uring_prep_statx(sqe, fd, names[first + i], AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask,
                            &out[first + i]);
        io_uring_sqe_set_data64(sqe, first + i);
      }
      if (io_uring_submit_and_wait(&ring_, static_cast<unsigned>(count)) < 0) return fail();
      for (std::size_t done = 0; done < count;) {
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe(&ring_, &cqe) != 0) return fail();
        const std::uint64_t index = io_uring_cqe_get_data64(cqe);
        if (index < ok.size()) ok[index] = cqe->res == 0 ? 1 : 0;
        io_uring_cqe_seen(&ring_, cqe);
        ++done;
      }
    }
    return true;
  }

 private:
  bool fail() {
    // A ring in an unknown state is not used again on this thread.
    io_uring_queue_exit(&ring_);
    ready_ = false;
    return false;
  }
  io_uring ring_{};
  bool ready_ = false;
};

}  // namespace

std::expected<std::vector<FolderEntry>, IoError> list_folder_blocking(const std::filesystem::path& folder,
                                                                      std::size_t max_entries) {
  if (folder.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, kNulInPathText));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The buffer is kept per thread: every folder of a scan reuses it.
  thread_local std::unique_ptr<std::array<char, kRawListingBuffer>> buffer;
  if (!buffer) buffer = std::make_unique<std::array<char, kRawListingBuffer>>();
  std::vector<FolderEntry> entries;
  std::vector<std::size_t> to_look_up;  // entries whose facts (or type) need a look-up
  for (;;) {
    const long read = ::syscall(SYS_getdents64, fd, buffer->data(), buffer->size());
    if (read <= 0) break;  // the end, or a failure: what was read so far stands
    for (long at = 0; at < read;) {
      const auto* record = reinterpret_cast<const RawFolderRecord*>(buffer->data() + at);
      const char* raw_name = buffer->data() + at + offsetof(RawFolderRecord, name);
      at += record->length;
      const std::string_view name(raw_name);
      if (name == "." || name == "..") continue;
      if (entries.size() >= max_entries) {
        return std::unexpected(IoError::custom(IoErrorKind::InvalidData, std::string(kFolderTooLargeText)));
      }
      FolderEntry entry;
      switch (record->type) {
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
        default:  // a regular file, or a type the listing does not tell
          to_look_up.push_back(entries.size());
          break;
      }
      entry.name.assign(name);
      entries.push_back(std::move(entry));
    }
  }
  if (to_look_up.empty()) return entries;

  constexpr unsigned kFactsMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME;
  std::vector<struct statx> facts(to_look_up.size());
  std::vector<std::uint8_t> found(to_look_up.size(), 0);
  thread_local std::unique_ptr<LookupRing> ring;
  bool looked_up = false;
  if (to_look_up.size() > 1) {
    if (!ring) ring = std::make_unique<LookupRing>();
    if (ring->ready()) {
      std::vector<const char*> names;
      names.reserve(to_look_up.size());
      for (std::size_t index : to_look_up) names.push_back(entries[index].name.c_str());
      looked_up = ring->look_up(fd, names, facts, found, kFactsMask);
    }
  }
  if (!looked_up) {
    for (std::size_t i = 0; i < to_look_up.size(); ++i) {
      found[i] = ::statx(fd, entries[to_look_up[i]].name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kFactsMask,
                         &facts[i]) == 0
                     ? 1
                     : 0;
    }
  }
  std::vector<std::uint8_t> dropped(entries.size(), 0);
  bool any_dropped = false;
  for (std::size_t i = 0; i < to_look_up.size(); ++i) {
    FolderEntry& entry = entries[to_look_up[i]];
    if (found[i] == 0) {
      // Removed before its look-up, or not ours to look at: left out.
      dropped[to_look_up[i]] = 1;
      any_dropped = true;
      continue;
    }
    entry.kind = kind_of_mode(facts[i].stx_mode);
    if (entry.kind == FolderEntry::Kind::File) fill_file_facts(entry, facts[i]);
  }
  if (any_dropped) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (dropped[i] == 0) entries[kept++] = std::move(entries[i]);
    }
    entries.resize(kept);
  }
  return entries;
}

boost::asio::awaitable<std::optional<DirItem>> DirReader::next_entry() {
  for (;;) {
    if (position_ < batch_.size()) co_return std::move(batch_[position_++]);
    if (!search_) co_return std::nullopt;
    // The search travels with the job; if this wait is abandoned it is closed
    // with the discarded result and the reader reports none from then on.
    auto read_batch_job = [search = std::move(search_)]() mutable { return read_dir_batch(std::move(search)); };
    DirBatch batch = co_await run_blocking<DirBatch>(std::move(read_batch_job));
    if (batch.items.empty()) co_return std::nullopt;
    search_ = std::move(batch.search);
    batch_ = std::move(batch.items);
    position_ = 0;
  }
}

}  // namespace kestrine::io
