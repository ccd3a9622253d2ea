// The warm-up's read of a pack folder: one descriptor for the folder, its
// names and their types from one listing, each packfile opened from the folder
// without following a link and checked through its own descriptor. Where the
// usual load takes a look-up and a check before each open and two after, this
// takes the open, one status and one flag change per packfile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/io/driver/dir.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/storage/packstore.h"

namespace kestrine::storage {

namespace {

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The packfile numbers of the folder, each a plain file by its listed type;
// none when a name needs more than the listing tells (a type it does not give,
// a packfile name on anything but a plain file or a folder or link, which the
// usual load skips too), when the folder holds too many names, or on any failure.
std::optional<std::vector<std::uint32_t>> listed_packfiles(int folder_fd) {
  std::vector<std::uint32_t> ids;
  std::size_t names = 0;
  const auto give_up = [] { return io::IoError::custom(io::IoErrorKind::Other, "left to the usual load"); };
  const auto stopped = io::read_raw_listing(folder_fd, [&](const io::RawFolderEntry& record) -> std::optional<io::IoError> {
    const std::string_view name(record.name);
    if (++names > io::kDirNamesLimit) return give_up();
    const auto id = parse_packfile_name(name);
    if (!id) return std::nullopt;
    if (record.type == DT_DIR || record.type == DT_LNK) return std::nullopt;
    if (record.type != DT_REG) return give_up();
    // "007" and "7" name one packfile; the usual load opens it by its plain number.
    if (name != std::to_string(*id)) return give_up();
    ids.push_back(*id);
    return std::nullopt;
  });
  if (stopped) return std::nullopt;
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return std::nullopt;
  return ids;
}

}  // namespace

std::optional<PackFolderListing> read_pack_folder_blocking(const fs::path& folder) {
  if (folder.native().find('\0') != std::string::npos) return std::nullopt;
  // A link at the folder's place is not followed: the usual load reports it.
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return std::nullopt;
  auto ids = listed_packfiles(dir.fd);
  if (!ids) return std::nullopt;
  // Every packfile from 1 to the highest must be there: a gap is left to the usual load, which lists it missing.
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if ((*ids)[i] != i + 1) return std::nullopt;
  }
  const std::shared_ptr<io::IoDriver> driver = io::io_backend();
  PackFolderListing listing;
  listing.files.reserve(ids->size());
  for (const std::uint32_t id : *ids) {
    const std::string name = std::to_string(id);
    const fs::path path = folder / name;
    io::faults::before_open_for_write(path);
    // Not blocking, so that a FIFO put there since the listing cannot hold the open; a link fails.
    int fd = -1;
    do {
      fd = ::openat(dir.fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    io::faults::opened_for_write(path, fd);
    auto handle = std::make_shared<io::FileHandle>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // Transfers on it block as usual.
    if (::fcntl(fd, F_SETFL, O_RDWR) != 0) return std::nullopt;
    listing.files.push_back(
        PackFolderListing::Found{id, io::IoFile{driver, std::move(handle)}, static_cast<std::uint64_t>(info.st_size)});
  }
  return listing;
}

}  // namespace kestrine::storage
