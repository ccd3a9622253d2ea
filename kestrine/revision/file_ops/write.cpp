// File write: one stored file (by content address, or by a path of a
// revision) written out to any destination outside the working tree (inside
// it only with write access). The content always goes to a temporary beside
// the destination and is renamed over it: a failure leaves the old file, and
// a link standing at the destination is replaced, never followed. The
// temporary is known by the write's record in the dot folder; where that
// folder takes no record the temporary is made without a name instead, and
// linked in under a name that carries its identity (see NamelessTemporary).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrine/base/log.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/path_at.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/file_ops/file_ops_detail.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/payload_file.h"

namespace kestrine::revision::file_ops {

namespace stdfs = std::filesystem;
using detail::emit;

namespace detail {

namespace {

constexpr std::string_view TEMPORARY_SUFFIX = storage::TEMPORARY_FILE_SUFFIX;
constexpr std::string_view NAMELESS_MARK = ".nameless-";
constexpr std::string_view PLACING_MARK = ".placing-";
constexpr std::string_view REMOVING_MARK = ".removing.~kestrinetemp";

std::string hex16(std::uint64_t value) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  return digits;
}

bool is_hex(std::string_view text, std::size_t count) {
  return text.size() == count && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string nameless_link_name(std::string_view output_name, std::uint64_t inode) {
  std::string stem = storage::temporary_name_for(output_name);
  stem.resize(stem.size() - TEMPORARY_SUFFIX.size());
  return stem + std::string(NAMELESS_MARK) + hex16(inode) + std::string(TEMPORARY_SUFFIX);
}

std::optional<NamelessLeftover> nameless_leftover_of(std::string_view entry) {
  std::string_view name = entry;
  if (name.size() > REMOVING_MARK.size() + TEMPORARY_SUFFIX.size() && name.ends_with(REMOVING_MARK)) {
    name.remove_suffix(REMOVING_MARK.size());
  }
  const std::string_view base = name;
  if (!name.ends_with(TEMPORARY_SUFFIX)) return std::nullopt;
  name.remove_suffix(TEMPORARY_SUFFIX.size());
  // "." and the stem's 20 digits first.
  constexpr std::size_t STEM = 1 + storage::TEMPORARY_NAME_DIGITS;
  if (name.size() < STEM || name[0] != '.' || !is_hex(name.substr(1, STEM - 1), STEM - 1)) return std::nullopt;
  name.remove_prefix(STEM);
  if (!name.starts_with(NAMELESS_MARK)) return std::nullopt;
  name.remove_prefix(NAMELESS_MARK.size());
  if (name.size() < 16 || !is_hex(name.substr(0, 16), 16)) return std::nullopt;
  const std::string_view inode = name.substr(0, 16);
  name.remove_prefix(16);
  // The placing name of the link carries the same inode again.
  if (!name.empty() && !(name.starts_with(PLACING_MARK) && name.substr(PLACING_MARK.size()) == inode)) {
    return std::nullopt;
  }
  NamelessLeftover out;
  out.name = std::string(base);
  out.inode = std::stoull(std::string(inode), nullptr, 16);
  return out;
}

}  // namespace detail

using detail::nameless_leftover_of;
using detail::nameless_link_name;
using detail::NamelessLeftover;

namespace {

template <class T, class E>
std::expected<T, FileWriteError> step(std::expected<T, E>&& result, std::string_view message,
                                      std::source_location site = std::source_location::current()) {
  return detail::context_of<FileWriteError>(std::move(result), message, site);
}

FileWriteError invalid_path(std::string text, std::source_location site = std::source_location::current()) {
  return FileWriteError::make(error_set::InvalidPath{std::move(text)}, site);
}

FileWriteError internal_io(const io::IoError& error, std::string_view message,
                           std::source_location site = std::source_location::current()) {
  std::expected<void, LibraryErrorKind> failed = std::unexpected(fs::filesystem_provider_error(error, site));
  return step(std::move(failed), message, site).error();
}

bool force_setting() {
  auto call = api::ExecutionContext::try_current();
  return call && call->globals().force != 0;
}

stdfs::path temporary_name(const stdfs::path& output) { return storage::temporary_path_for(output); }

// The components of a path, letters folded to lower case.
std::vector<std::string> folded_components(const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const stdfs::path& part : path) {
    std::string text = part.string();
    if (text.empty() || text == ".") continue;
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    parts.push_back(std::move(text));
  }
  return parts;
}

bool lies_in(const stdfs::path& path, const stdfs::path& folder) {
  const std::vector<std::string> outer = folded_components(folder);
  const std::vector<std::string> inner = folded_components(path);
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// Whether `resolved` (an absolute, normal path) lies in the repository's own
// folder, as written or through a link among its parent folders: no file
// operation writes there (the last component, when a link, is replaced, so
// where it points does not matter).
bool in_own_folder(const repository::RepositoryContext& context, const stdfs::path& resolved) {
  auto dot = context.dot_kestrine_folder();
  if (!dot) return false;
  const stdfs::path own = dot->lexically_normal();
  if (lies_in(resolved, own)) return true;
  std::error_code error;
  const stdfs::path own_real = stdfs::weakly_canonical(own, error);
  if (error) return false;
  const stdfs::path parent_real = stdfs::weakly_canonical(resolved.parent_path(), error);
  if (error) return false;
  return lies_in(parent_real / resolved.filename(), own_real);
}

// The destination resolved and checked: outside the repository's own folder,
// and nothing there yet, or a regular file or a link that `force` lets us
// replace.
boost::asio::awaitable<std::expected<stdfs::path, FileWriteError>> check_output(
    const repository::RepositoryContext& context, const std::string& output) {
  stdfs::path resolved;
  if (!output.empty() && stdfs::path(output).is_absolute()) {
    resolved = stdfs::path(output).lexically_normal();
  } else {
    auto user = paths::resolve_user_path(output);
    if (!user) co_return std::unexpected(invalid_path(output));
    resolved = user->lexically_normal();
  }
  if (!paths::check_os_path_text(resolved.string()) || !resolved.has_filename()) {
    co_return std::unexpected(invalid_path(output));
  }
  if (in_own_folder(context, resolved)) co_return std::unexpected(invalid_path(resolved.string()));
  auto symlink_metadata_awaitable = io::symlink_metadata(resolved);
  auto info = co_await std::move(symlink_metadata_awaitable);
  if (!info) {
    if (io::is_absent(info.error())) co_return resolved;
    co_return std::unexpected(internal_io(info.error(), "checking output destination"));
  }
  // A FIFO, socket or device is never a file to write: opening one would
  // block or write into something that is not a file.
  if (info->is_dir() || info->is_special()) co_return std::unexpected(invalid_path(resolved.string()));
  // A regular file, or a link (replaced by the rename, never written through).
  if (!force_setting()) co_return std::unexpected(invalid_path(resolved.string()));
  co_return resolved;
}

// Where the dot folder cannot take a write's record, the write's temporary
// is made without a name (O_TMPFILE) in the output's folder, filled, given
// its mode and synced while nothing names it, and only then linked in: at
// the output itself where nothing stands there yet, else beside it and
// renamed over the output at once. A stop before the link leaves nothing
// named. A stop between that link and the rename leaves the new content
// whole at a name that tells what it is, since no record can: the output's
// temporary stem, ".nameless-" and the file's own inode in 16 hexadecimal
// digits, in the library's temporary form (61 bytes whatever the output's
// name, so every name a folder holds can be written). The inode is read
// from the descriptor before any link is made, so the name is the file's
// identity: the next file write without a record into that folder (the
// only kind that leaves one) removes an entry of that
// form (or of its placing or set-aside form) only while it is a regular
// file of the folder's device, linked once, whose inode is the one its name
// carries. A user's file never has that shape by chance; a link to it of
// the user's own (two links) stays too, and so does one a write of any
// process holds locked (it is in flight). A file system that makes no
// nameless file refuses it (`Unavailable`).
struct NamelessTemporary {
  int fd = -1;
  int folder = -1;    // the output's folder, every name below made relative to it
  std::string name;   // the output's name in that folder
  io::psync::FileIdentityPair identity;
  NamelessTemporary() = default;
  NamelessTemporary(const NamelessTemporary&) = delete;
  NamelessTemporary& operator=(const NamelessTemporary&) = delete;
  ~NamelessTemporary() {
    if (fd >= 0) ::close(fd);
    if (folder >= 0) ::close(folder);
  }
};
using NamelessHandle = std::shared_ptr<NamelessTemporary>;

struct NamelessOpened {
  NamelessHandle file;
  bool unavailable = false;  // the file system makes no nameless file
};

// The nameless files of this process linked in beside an output and not yet
// renamed over it: a sweep of their folder never takes one of them.
struct LinkedNow {
  std::mutex lock;
  std::set<std::pair<std::uint64_t, std::uint64_t>> files;
};
LinkedNow& linked_now() {
  static LinkedNow held;
  return held;
}
bool is_linked_now(std::uint64_t device, std::uint64_t inode) {
  LinkedNow& now = linked_now();
  std::lock_guard hold(now.lock);
  return now.files.count({device, inode}) != 0;
}
class LinkedWhile {
 public:
  explicit LinkedWhile(io::psync::FileIdentityPair identity) : key_{identity.device, identity.inode} {
    LinkedNow& now = linked_now();
    std::lock_guard hold(now.lock);
    now.files.insert(key_);
  }
  ~LinkedWhile() {
    LinkedNow& now = linked_now();
    std::lock_guard hold(now.lock);
    now.files.erase(key_);
  }
  LinkedWhile(const LinkedWhile&) = delete;
  LinkedWhile& operator=(const LinkedWhile&) = delete;

 private:
  std::pair<std::uint64_t, std::uint64_t> key_;
};

// At most this many leftovers go in one sweep (the rest at the next write).
constexpr std::size_t SWEPT_AT_ONCE = 256;
// At most this many entries of the folder are read in one sweep, so a
// write into a folder of millions of entries pays a bounded cost; a
// leftover listed past them stays (until the folder holds fewer).
constexpr std::size_t LISTED_AT_ONCE = 100000;

// A leftover found in the listing: the entry as listed, the name its removal
// goes by (nameless_leftover_of) and the inode both carry.
struct FoundLeftover {
  std::string entry;
  NamelessLeftover leftover;
  bool aside = false;  // listed at its set-aside name
};

// The entry `entry` of `folder` opened without following a link or
// blocking, and locked as no write of any process holds it (every nameless
// write locks its file from before its link until after its rename): the
// descriptor holding the lock, or -1 where it is in flight, gone, not the
// file of `device` and `inode` or cannot be opened (it stays).
int lock_leftover(int folder, const char* entry, std::uint64_t device, std::uint64_t inode) {
  int fd = -1;
  do {
    fd = ::openat(folder, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != device ||
      static_cast<std::uint64_t>(st.st_ino) != inode) {
    ::close(fd);
    return -1;
  }
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What stopped nameless writes left in the open folder `folder` (named
// `shown` in the log) removed, each only while it is the file its name
// tells of (above) and no write holds it. Each entry of the form is looked
// at first: only one that is such a file is set aside and removed (and
// counts toward the bound), anything else is never moved, save a file a
// removal stopped midway left at its set-aside name, which goes back to its
// name. A removal that fails is logged and the rest goes on: a leftover
// only takes room, and the write itself never meets one (its own names
// carry its own inode). The number removed.
std::size_t sweep_nameless_leftovers_blocking(int folder, const stdfs::path& shown) {
  struct stat own {};
  if (::fstat(folder, &own) != 0) return 0;
  const auto device = static_cast<std::uint64_t>(own.st_dev);
  const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return 0;
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    return 0;
  }
  const auto ours_of = [device](std::uint64_t inode) {
    return [device, inode](const struct stat& st) {
      return S_ISREG(st.st_mode) && st.st_nlink == 1 && static_cast<std::uint64_t>(st.st_dev) == device &&
             static_cast<std::uint64_t>(st.st_ino) == inode && !is_linked_now(device, inode);
    };
  };
  std::vector<FoundLeftover> found;
  std::size_t read = 0;
  while (read < LISTED_AT_ONCE && found.size() < SWEPT_AT_ONCE) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    ++read;
    auto leftover = nameless_leftover_of(entry->d_name);
    if (!leftover) continue;
    const bool aside = leftover->name != entry->d_name;
    struct stat st {};
    if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Anything else at a link name stays where it is, never set aside.
    if (!aside && !ours_of(leftover->inode)(st)) continue;
    found.push_back({entry->d_name, std::move(*leftover), aside});
  }
  ::closedir(listing);
  std::size_t removed = 0;
  for (const FoundLeftover& each : found) {
    const NamelessLeftover& leftover = each.leftover;
    const std::uint64_t inode = leftover.inode;
    // A write of this process between its link and its rename: not even set aside.
    if (is_linked_now(device, inode)) continue;
    const auto ours = ours_of(inode);
    struct stat st {};
    const bool is_ours = ::fstatat(folder, each.entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && ours(st);
    // The lock, held through the removal: a write of another process in
    // flight holds it, and its file stays.
    int held = -1;
    if (is_ours) {
      held = lock_leftover(folder, each.entry.c_str(), device, inode);
      if (held < 0) {
        base::kestrine_log(base::LogLevel::Debug, "kestrine_revision::file_ops",
                           "The file {} stays: a write holds it, or it cannot be locked", (shown / each.entry).string());
        continue;
      }
    } else if (!each.aside) {
      continue;
    }
    bool went = false;
    std::optional<io::IoError> failed;
    if (each.aside) {
      // A removal stopped midway: the file looked for goes, anything else
      // goes back to its name.
      auto settled = io::psync::settle_set_aside_at(folder, leftover.name.c_str(), ours);
      if (!settled) failed = settled.error();
      went = settled && *settled == io::psync::SetAsideOutcome::Removed;
    } else {
      auto took = io::psync::remove_file_at_if(folder, leftover.name.c_str(), ours);
      if (!took) failed = took.error();
      went = took && *took;
    }
    if (held >= 0) ::close(held);
    if (failed) {
      base::kestrine_log(base::LogLevel::Warn, "kestrine_revision::file_ops",
                         "The file {} a stopped write linked in stays: {}", (shown / each.entry).string(),
                         failed->to_string());
      continue;
    }
    if (went) {
      base::kestrine_log(base::LogLevel::Debug, "kestrine_revision::file_ops", "Removed {}, left by a stopped write",
                         (shown / each.entry).string());
      ++removed;
    }
  }
  return removed;
}

}  // namespace

std::size_t detail::sweep_nameless_leftovers_at(int folder, const stdfs::path& shown) {
  return sweep_nameless_leftovers_blocking(folder, shown);
}

namespace {

stdfs::path folder_of(const stdfs::path& output) {
  return output.parent_path().empty() ? stdfs::path(".") : output.parent_path();
}

// The sweep above for the output's folder, opened by its path (of any
// length) for listing; a folder that cannot be listed is not swept (a
// folder that cannot be opened is the write's own error to tell).
boost::asio::awaitable<void> sweep_nameless_leftovers(const stdfs::path& output) {
  auto job = [output]() -> std::size_t {
    auto folder = io::open_folder_at(folder_of(output), O_RDONLY);
    if (!folder) return 0;
    const std::size_t removed = sweep_nameless_leftovers_blocking(*folder, folder_of(output));
    ::close(*folder);
    return removed;
  };
  auto sweeping = io::run_blocking<std::size_t>(std::move(job));
  co_await std::move(sweeping);
}

io::IoResult<NamelessOpened> open_nameless_blocking(const stdfs::path& output, bool executable) {
  NamelessOpened out;
#ifdef O_TMPFILE
  // Only looked up through (openat, linkat, fstatat): a folder the user
  // may write in but not list takes the write.
  auto folder = io::open_folder_at(folder_of(output), O_PATH);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto file = std::make_shared<NamelessTemporary>();
  file->folder = *folder;
  file->name = output.filename().native();
  int fd = -1;
  if (auto fault = io::faults::step_fault(io::faults::FileStep::Nameless)) {
    errno = fault->has_os_error() ? fault->raw_os_error() : EIO;
  } else {
    do {
      fd = ::openat(file->folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) {
    const int error = errno;
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS) {
      out.unavailable = true;
      return out;
    }
    return std::unexpected(io::IoError::from_errno(error));
  }
  file->fd = fd;
  // Locked before any name is linked to it, until its descriptor closes
  // after its rename: a sweep of any process leaves a locked file alone. A
  // file system that keeps no such locks lets no sweep lock it either.
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno != EOPNOTSUPP && errno != ENOLCK && errno != EINVAL) {
    return std::unexpected(io::IoError::last_os_error());
  }
  // The bits of the regular file it replaces, else the default ones (made
  // with 0666 less the umask); the execute bits as stored.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io::IoError::last_os_error());
  std::optional<mode_t> mode = io::psync::replacement_mode_at(file->folder, file->name.c_str(), executable);
  if (!mode) mode = io::psync::mode_with_executable(st.st_mode & 07777, executable);
  if ((st.st_mode & 07777) != *mode && ::fchmod(fd, *mode) != 0) return std::unexpected(io::IoError::last_os_error());
  file->identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  out.file = std::move(file);
#else
  (void)output;
  (void)executable;
  out.unavailable = true;
#endif
  return out;
}

io::IoResult<void> write_nameless_blocking(const NamelessTemporary& file, const std::vector<std::uint8_t>& bytes,
                                           std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < bytes.size()) {
    auto n = io::psync::write_at_blocking(file.fd, bytes.data() + done, bytes.size() - done, offset + done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(io::IoError::custom(io::IoErrorKind::WriteZero, io::psync::kWriteZeroText));
    done += *n;
  }
  return {};
}

// The nameless file synced and linked in over `output`: nothing of it is
// left named after a failure (a link beside the output that could not be
// renamed is taken back by its identity), and a stop leaves it only under
// the name that carries its identity (nameless_link_name).
io::IoResult<void> link_nameless_blocking(const NamelessTemporary& file, const stdfs::path& output) {
  if (auto synced = io::psync::sync_all(file.fd); !synced) return synced;
  const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
  const auto link_at = [&](const std::string& at) -> int {
    int result = -1;
    do {
      result = ::linkat(AT_FDCWD, self.c_str(), file.folder, at.c_str(), AT_SYMLINK_FOLLOW);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
  };
  // Nothing at the output: linked there, no other name ever made.
  const int direct = link_at(file.name);
  if (direct == 0) return {};
  if (direct != EEXIST) return std::unexpected(io::IoError::from_errno(direct));
  const std::string beside = nameless_link_name(file.name, file.identity.inode);
  const stdfs::path beside_path = folder_of(output) / beside;
  // Until it is renamed over the output, no sweep of this process takes it.
  const LinkedWhile linked_while(file.identity);
  const int linked = link_at(beside);
  if (linked == EEXIST) {
    // The name carries this file's inode, which nothing else named has: what
    // stands there is someone's, and stays.
    return std::unexpected(io::IoError::custom(
        io::IoErrorKind::AlreadyExists, "something else stands at " + beside_path.string() +
                                            ", where the written file was to be linked in; it stays as it is"));
  }
  if (linked != 0) return std::unexpected(io::IoError::from_errno(linked));
  auto renamed = io::psync::rename_made_temporary(beside_path, file.identity, output);
  if (!renamed) {
    auto took = io::psync::remove_file_if_same(beside_path, file.identity.device, file.identity.inode);
    return std::unexpected(io::psync::with_take_back(renamed.error(), took));
  }
  return {};
}

// The link made durable: the output's folder synced, or where the user
// may not read it (a folder to write in but not list, which cannot be
// opened to be synced) the whole file system, through the file.
io::IoResult<void> sync_nameless_folder_blocking(const NamelessTemporary& file, const stdfs::path& output) {
  auto synced = io::psync::sync_folder_of(output);
  if (synced || synced.error().kind() != io::IoErrorKind::PermissionDenied) return synced;
  if (::syncfs(file.fd) != 0) return std::unexpected(io::IoError::last_os_error());
  return {};
}

// The content written through a nameless temporary (above). `Unavailable`
// where the output's file system makes none: the caller decides.
enum class NamelessOutcome : std::uint8_t { Written, Unavailable };
constexpr std::uint64_t NAMELESS_PIECE = 1u << 20;

boost::asio::awaitable<std::expected<NamelessOutcome, FileWriteError>> write_content_nameless(
    const repository::RepositoryContext& context, const base::Address& address, std::uint64_t size, bool executable,
    const stdfs::path& output) {
  using Result = std::expected<NamelessOutcome, FileWriteError>;
  auto open_job = [output, executable]() { return open_nameless_blocking(output, executable); };
  auto opening = io::run_blocking<io::IoResult<NamelessOpened>>(std::move(open_job));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(internal_io(opened.error(), "Failed to write file"));
  if (opened->unavailable) co_return Result{NamelessOutcome::Unavailable};
  // What a write of this kind into this folder stopped between its link and
  // its rename left goes first (sweep_nameless_leftovers): only such a
  // write leaves any, so no other write pays for a listing.
  auto sweeping = sweep_nameless_leftovers(output);
  co_await std::move(sweeping);
  const NamelessHandle file = opened->file;
  if (size != 0) {
    // Read in pieces, so no content is held whole: a piece shorter than
    // asked for is the last.
    const immutable::StoreHandle handle = context.revision_store();
    const immutable::ReadOptions options = context.make_read_options();
    for (std::uint64_t at = 0;;) {
      const storage::ContentWindow window = std::make_pair(at, at + NAMELESS_PIECE);
      auto reading = immutable::read_immutable(handle, window, options, address);
      auto piece = co_await std::move(reading);
      if (!piece) co_return std::unexpected(step(std::move(piece), "Failed to write file").error());
      const std::size_t got = piece->size();
      if (got != 0) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(*piece));
        auto write_job = [file, bytes, at]() { return write_nameless_blocking(*file, *bytes, at); };
        auto writing = io::run_blocking<io::IoResult<void>>(std::move(write_job));
        auto written = co_await std::move(writing);
        if (!written) co_return std::unexpected(internal_io(written.error(), "Failed to write file"));
      }
      at += got;
      if (got < NAMELESS_PIECE) break;
    }
  }
  auto link_job = [file, output]() { return link_nameless_blocking(*file, output); };
  auto linking = io::run_blocking_sync<io::IoResult<void>>(std::move(link_job));
  auto linked = co_await std::move(linking);
  if (!linked) co_return std::unexpected(internal_io(linked.error(), "Failed to write file"));
  auto sync_job = [file, output]() { return sync_nameless_folder_blocking(*file, output); };
  auto syncing = io::run_blocking_sync<io::IoResult<void>>(std::move(sync_job));
  auto settled = co_await std::move(syncing);
  if (!settled) co_return std::unexpected(internal_io(settled.error(), "Failed to write file"));
  co_return Result{NamelessOutcome::Written};
}

// The record of the temporary a file write makes, in the repository's dot
// folder (none for a repository without one): started before the temporary
// is made, so that a write killed before its rename leaves nothing a later
// operation does not know for the write's own (fs::take_back_file_write_blocking).
// A record that cannot be started (the dot folder takes no writes: a full
// disk, an I/O error, a read-only medium) is answered as `refused`, its
// error told, for the write to decide.
struct BegunRecord {
  fs::WriteRecordHandle record;
  std::optional<io::IoError> refused;
  bool read_only = false;  // the refusal's: the folder takes no writes at all
  stdfs::path dot;
};

boost::asio::awaitable<BegunRecord> begin_file_write_record(const repository::RepositoryContext& context) {
  BegunRecord out;
  auto dot = context.dot_kestrine_folder();
  if (!dot) co_return out;
  struct stat folder {};
  if (::lstat(dot->c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) co_return out;
  out.dot = *dot;
  fs::WriteRecordHeader header;
  header.kind = fs::FILE_WRITES;
  const stdfs::path file = fs::new_file_write_record_path(*dot);
  auto beginning = fs::WriteRecord::begin(file, header, true);
  auto begun = co_await std::move(beginning);
  if (!begun) {
    // A start that stopped after its rename leaves the record (holding no
    // note yet): it goes now, not at the next lock.
    auto clearing = fs::take_back_failed_file_write(file);
    auto cleared = co_await std::move(clearing);
    if (!cleared) {
      base::kestrine_log(base::LogLevel::Warn, "kestrine_revision::file_ops",
                         "The record {} of a file write that could not start stays: {}", file.string(),
                         cleared.error().to_string());
    }
    fs::let_go_of_file_write_record(file);
    const io::IoError& error = begun.error();
    out.read_only =
        error.kind() == io::IoErrorKind::PermissionDenied || (error.has_os_error() && error.raw_os_error() == EROFS);
    base::kestrine_log(base::LogLevel::Debug, "kestrine_revision::file_ops",
                       "A file write without a record: its dot folder takes none ({})", error.to_string());
    out.refused = error;
    co_return out;
  }
  out.record = std::move(*begun);
  co_return out;
}

// The write's record removed once its temporary is renamed into place and
// the rename is on the device. A failed write takes back what of its
// temporaries is left (the writer removes its own, but that can fail or not
// be on the device yet), known by the identities its record holds, then the
// record, each step synced: a stop in between leaves the record, which the
// next lock's sweep takes back. Where that take-back fails the record stays
// for the sweep, and the failure is logged.
boost::asio::awaitable<void> end_file_write_record(const fs::WriteRecordHandle& record, bool written) {
  if (!record) co_return;
  if (!written) {
    auto taking = fs::take_back_failed_file_write(record->file());
    auto taken = co_await std::move(taking);
    fs::let_go_of_file_write_record(record->file());
    if (!taken) {
      base::kestrine_log(base::LogLevel::Warn, "kestrine_revision::file_ops",
                         "The record {} of a failed file write stays for the next lock: {}", record->file().string(),
                         taken.error().to_string());
    }
    co_return;
  }
  auto clearing = fs::clear_write_record(record->file());
  auto cleared = co_await std::move(clearing);
  fs::let_go_of_file_write_record(record->file());
  if (!cleared) {
    base::kestrine_log(base::LogLevel::Debug, "kestrine_revision::file_ops", "The record {} of a file write stays: {}",
                       record->file().string(), cleared.error().to_string());
  }
}

boost::asio::awaitable<std::expected<void, FileWriteError>> write_content(const repository::RepositoryContext& context,
                                                                         const base::Address& address,
                                                                         std::uint64_t size, bool executable,
                                                                         const stdfs::path& output) {
  // Whatever stands at the temporary name is nobody's write here: it is
  // never followed, replaced or removed, and the temporary is made under a
  // free name beside it. The temporary made is noted in the write's record
  // before it has its name and before any byte goes in. The content reaches
  // the disk before its rename, carrying its execute bits, and the rename
  // reaches it before the write is told done: a written file survives a
  // power loss whole, the empty one as the stored content.
  auto beginning = begin_file_write_record(context);
  BegunRecord begun = co_await std::move(beginning);
  if (begun.refused) {
    // No record to know the temporary by: it is made without a name.
    auto nameless = write_content_nameless(context, address, size, executable, output);
    auto written = co_await std::move(nameless);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (*written == NamelessOutcome::Written) co_return std::expected<void, FileWriteError>{};
    // A repository the user may only read (a read-only medium) still writes
    // its files elsewhere through a named temporary, as before there was a
    // record. Any other refusal is told: a temporary made now under a name
    // could be left where no later operation knows it.
    if (!begun.read_only) {
      co_return std::unexpected(internal_io(*begun.refused, "Failed to write file: its record cannot be kept in the "
                                                            "repository folder " +
                                                                begun.dot.string() +
                                                                " and the output's folder makes no nameless file"));
    }
  }
  const fs::WriteRecordHandle* record = &begun.record;
  std::shared_ptr<const io::psync::TemporaryNotes> notes;
  if (*record) notes = std::make_shared<io::psync::TemporaryNotes>((*record)->temporary_notes(temporary_name(output).string()));
  std::expected<void, FileWriteError> result;
  if (size != 0) {
    const immutable::StoreHandle handle = context.revision_store();
    immutable::ReadOptions options = context.make_read_options();
    options.temporary_place = io::psync::TemporaryPlace::Beside;
    options.temporary_notes = notes;
    options.flush_file = true;
    options.executable = executable;
    auto read_immutable_to_file_awaitable = immutable::read_immutable_to_file(handle, options, address, output);
    auto written = co_await std::move(read_immutable_to_file_awaitable);
    if (!written) result = std::unexpected(step(std::move(written), "Failed to write file").error());
  } else {
    auto writing = io::write_made_then_rename(temporary_name(output), output, io::SharedBytes{}, true, executable,
                                              notes, io::psync::TemporaryPlace::Beside);
    auto written = co_await std::move(writing);
    if (!written) result = std::unexpected(internal_io(written.error().error, "Failed to write file"));
  }
  if (result) {
    // The rename made durable before the record goes: a power loss until
    // then can bring the temporary back at its name, which the record knows.
    auto sync_folder_of_awaitable = io::sync_folder_of(output);
    auto settled = co_await std::move(sync_folder_of_awaitable);
    if (!settled) result = std::unexpected(internal_io(settled.error(), "Failed to write file"));
  }
  auto ending = end_file_write_record(*record, result.has_value());
  co_await std::move(ending);
  co_return result;
}

void emit_file_write(const stdfs::path& output) {
  api::KestrineFileWriteEventData data{};
  data.path = base::KestrineString::make(output.string());
  emit(data);
}

}  // namespace

std::expected<void, FileWriteError> check_write_access(const stdfs::path& working_tree, std::string_view output,
                                                       bool write_access) {
  if (write_access) return {};
  auto parsed = paths::parse_path(working_tree.string(), output);
  if (parsed) return std::unexpected(FileWriteError::make(error_set::WriteRequired{}));
  return {};
}

boost::asio::awaitable<std::expected<void, FileWriteError>> write_file(ContextHandle context, FileWriteRequest request,
                                                                      RevisionResolver resolver) {
  using Result = std::expected<void, FileWriteError>;
  auto tree = context->working_tree_path();
  if (!tree) co_return std::unexpected(step(std::move(tree), "Failed to write file").error());
  auto access = check_write_access(*tree, request.output, request.write_access);
  if (!access) co_return access;

  if (!request.address.empty()) {
    auto address = base::parse_address(request.address);
    if (!address) co_return std::unexpected(FileWriteError::make(error_set::InvalidAddress{request.address}));
    auto output = co_await check_output(*context, request.output);
    if (!output) co_return std::unexpected(std::move(output.error()));
    // The stored content's size is not known here: a zero hash is the empty file.
    const bool empty = base::is_zero_hash(address->hash);
    auto written = co_await write_content(*context, *address, empty ? 0 : 1, false, *output);
    if (!written) co_return written;
    emit_file_write(*output);
    co_return Result{};
  }

  auto path = paths::parse_path(tree->string(), request.path);
  if (!path) co_return std::unexpected(step(std::move(path), "resolving user path").error());
  base::Hash state_address;
  if (request.revision) {
    RevisionResolver resolve = resolver ? resolver : RevisionResolver(resolve_state_address);
    std::string specifier = *request.revision;
    auto resolving = resolve(context, std::move(specifier));
    auto found = co_await std::move(resolving);
    if (!found) co_return std::unexpected(FileWriteError::make(error_set::RevisionNotFound{*request.revision}));
    state_address = *found;
  } else {
    auto current = co_await anchor::load_current_anchor(*context);
    if (!current) co_return std::unexpected(step(std::move(current), "Failed to deserialize current revision anchor").error());
    state_address = current->hash;
    auto staged = co_await anchor::load_staged_anchor(*context);
    if (staged && *staged && !base::is_zero_hash(**staged)) state_address = **staged;
  }
  auto output = co_await check_output(*context, request.output);
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto state = co_await state::read_state_data(*context, state_address);
  if (!state) co_return std::unexpected(step(std::move(state), "Failed to deserialize state").error());
  const std::string path_text(path->text());
  auto resolve_path_awaitable = state::resolve_path(*state, context, 0, *path);
  auto resolved = co_await std::move(resolve_path_awaitable);
  if (!resolved || !node::is_real_node(resolved->node)) {
    co_return std::unexpected(FileWriteError::make(error_set::FileNotFound{path_text}));
  }
  // A path inside a linked repository names a node of the linked state the
  // look-up went through: it is read there, from that repository's store.
  auto owner = co_await detail::state_holding(context, *state, *resolved);
  if (!owner) co_return std::unexpected(step(std::move(owner), "Failed to deserialize state").error());
  auto record = co_await state::get_node(*owner->state, resolved->node);
  if (!record || (record->flags & node::flags::File) == 0) {
    co_return std::unexpected(FileWriteError::make(error_set::FileNotFound{path_text}));
  }
  auto written =
      co_await write_content(*owner->context, record->address, record->size, (record->mode & 1) != 0, *output);
  if (!written) co_return written;
  emit_file_write(*output);
  co_return Result{};
}

}  // namespace kestrine::revision::file_ops
