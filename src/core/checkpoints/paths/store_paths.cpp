#include "src/core/checkpoints/paths/store_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "common/digest/sha256.h"

namespace vellumo::core::checkpoints::paths {

namespace {

std::error_code errno_code(int value) { return std::error_code(value, std::generic_category()); }

// Writes all of `data` to `fd`.
std::error_code write_all(fs_atomic::FileOps& ops, int fd, const char* data, std::size_t size) {
  while (size > 0) {
    auto written = ops.write(fd, data, size);
    if (!written) return written.error();
    if (*written == 0) return errno_code(EIO);
    data += *written;
    size -= *written;
  }
  return {};
}

std::error_code make_parent(const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  fs::create_directories(parent, error);
  return error;
}

// One in-kernel copy step: small enough that write-back of one stretch overlaps the copy of the next.
constexpr std::size_t kCopyStretch = std::size_t{16} << 20;

// Starts the write-back of every whole stretch copied so far, so that the device writes while the
// copy goes on. Only a hint: the flush before the rename is what makes the copy durable, and a
// file system that refuses the hint loses nothing.
class WriteBack {
 public:
  explicit WriteBack(int fd) : fd_(fd) {}
  void copied(std::uint64_t count) {
    done_ += count;
    if (done_ - started_ < kCopyStretch) return;
    (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(done_ - started_),
                            SYNC_FILE_RANGE_WRITE);
    started_ = done_;
  }

 private:
  int fd_;
  std::uint64_t started_ = 0;
  std::uint64_t done_ = 0;
};

// Copies everything from `in` (at its start) to `out`, starting the write-back of each stretch as it
// goes. In-kernel copy first; a file system that cannot do it gets the plain read and write loop.
std::error_code copy_content(int in, int out, fs_atomic::FileOps& ops) {
  WriteBack write_back(out);
  bool kernel_copy = true;
  while (kernel_copy) {
    const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, kCopyStretch, 0);
    if (moved > 0) {
      write_back.copied(static_cast<std::uint64_t>(moved));
      continue;
    }
    if (moved == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno_code(errno);
    kernel_copy = false;
  }
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    if (got == 0) return {};
    if (auto error = write_all(ops, out, buffer.data(), static_cast<std::size_t>(got))) return error;
    write_back.copied(static_cast<std::uint64_t>(got));
  }
}

// Opens a regular file to copy from; its mode comes back in `mode`. The open never waits: a FIFO
// or device at the path is opened without blocking and refused at once (EINVAL).
std::expected<int, std::error_code> open_regular_source(const fs::path& source, mode_t& mode) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return std::unexpected(errno_code(errno));
  struct stat info {};
  if (::fstat(in, &info) != 0) {
    const int saved = errno;
    ::close(in);
    return std::unexpected(errno_code(saved));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(in);
    return std::unexpected(errno_code(EINVAL));
  }
  mode = info.st_mode & 07777;
  return in;
}

// Renames a flushed temporary over the target and flushes the folder; a failed rename removes the
// temporary. With `replaced`, a regular file the rename replaced is handed over still open.
std::expected<void, std::error_code> rename_into_place(const fs::path& temporary, const fs::path& target,
                                                       fs_atomic::FileOps& ops, ReplacedFile* replaced) {
  ReplacedFile previous;
  if (replaced != nullptr) previous = hold_regular_file(target);
  if (auto error = ops.rename(temporary, target)) {
    (void)ops.unlink(temporary);
    return std::unexpected(error);
  }
  if (replaced != nullptr) *replaced = std::move(previous);
  const fs::path parent = target.parent_path();
  if (auto synced = sync_folder(parent.empty() ? fs::path(".") : parent, ops)) return std::unexpected(synced);
  return {};
}

// Fills the temporary with `produce`, flushes and closes it, renames it over the target and
// flushes the folder; the temporary is removed on every path. Whatever a killed run left at the
// temporary name is removed, never written through: it may be a link, or a second name of a file
// that is not ours (see share_or_copy_file_atomic).
template <class Produce>
std::expected<void, std::error_code> replace_through_tmp(const fs::path& target, fs_atomic::FileOps& ops,
                                                         Produce produce, ReplacedFile* replaced = nullptr) {
  if (auto error = make_parent(target)) return std::unexpected(error);
  const fs::path temporary = tmp_sibling_path(target);
  if (auto stale = ops.unlink(temporary); stale && stale != std::errc::no_such_file_or_directory) {
    return std::unexpected(stale);
  }
  auto fd = ops.open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!fd) return std::unexpected(fd.error());
  std::error_code error = produce(*fd);
  if (!error) error = ops.fsync(*fd);
  const std::error_code closed = ops.close(*fd);
  if (!error) error = closed;
  if (error) {
    (void)ops.unlink(temporary);
    return std::unexpected(error);
  }
  return rename_into_place(temporary, target, ops, replaced);
}

}  // namespace

fs::path store_root_in(const fs::path& data_folder) { return data_folder / kStoreFolderName; }
fs::path checkpoints_root_dir(const fs::path& data_folder) { return store_root_in(data_folder); }
fs::path tmp_dir(const fs::path& folder) { return folder / ".tmp"; }

fs::path append_path_suffix(const fs::path& path, std::string_view suffix) {
  std::string text = path.native();
  text.append(suffix);
  return fs::path(std::move(text));
}

fs::path tmp_sibling_path(const fs::path& path) { return append_path_suffix(path, ".tmp"); }

fs::path scene_temporary_path(const fs::path& scene, std::string_view suffix) {
  std::string name = "." + common::digest::sha256_hex(scene.filename().native(), 10);
  name.append(suffix);
  return scene.parent_path() / name;
}

void ensure_tmp_dir(const fs::path& folder) {
  std::error_code ignored;
  fs::create_directories(tmp_dir(folder), ignored);
}

void sweep_stale_staging(const fs::path& folder, common::WallTime now) {
  const auto cutoff = now - kStagingMaxAge;
  if (cutoff > now) return;
  const fs::path staging = tmp_dir(folder);
  std::error_code error;
  fs::directory_iterator entries(staging, error);
  if (error) return;
  for (const auto& entry : entries) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (written >= cutoff) continue;
    std::error_code ignored;
    if (S_ISDIR(info.st_mode)) {
      // remove_all does not follow links below the folder: it unlinks them.
      fs::remove_all(entry.path(), ignored);
    } else {
      ::unlink(entry.path().c_str());
    }
  }
}

void prepare_checkpoint_tmp_dir(const fs::path& folder, const common::Clock& clock) {
  ensure_tmp_dir(folder);
  static std::once_flag swept;
  std::call_once(swept, [&] { sweep_stale_staging(folder, clock.wall_now()); });
}

unsigned __int128 next_capture_number() {
  static std::atomic<std::uint64_t> sequence{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const std::uint64_t high = millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
  const std::uint64_t low = sequence.fetch_add(1, std::memory_order_relaxed);
  return (static_cast<unsigned __int128>(high) << 64) | low;
}

std::string capture_number_text(unsigned __int128 number) {
  if (number == 0) return "0";
  std::string digits;
  while (number > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(number % 10)));
    number /= 10;
  }
  return digits;
}

fs::path checkpoint_shot_tmp_path(const fs::path& folder, std::string_view label, unsigned __int128 number) {
  return tmp_dir(folder) / ("checkpoint_shot_" + std::string(label) + "_" + capture_number_text(number) + ".png");
}

fs::path checkpoint_graph_tmp_path(const fs::path& folder, std::string_view label, unsigned __int128 number) {
  return tmp_dir(folder) / ("checkpoint_graph_" + std::string(label) + "_" + capture_number_text(number) + ".json");
}

fs::path checkpoint_blend_tmp_path(const fs::path& folder, std::string_view label, unsigned __int128 number) {
  return tmp_dir(folder) / ("checkpoint_shot_" + std::string(label) + "_" + capture_number_text(number) + ".blend");
}

fs::path ProjectPaths::project_dir() const { return root / project; }
fs::path ProjectPaths::project_meta_path() const { return project_dir() / "project.json"; }
fs::path ProjectPaths::project_meta_copy_path() const { return project_dir() / "project_copy.json"; }
fs::path ProjectPaths::labels_path() const { return project_dir() / "labels.json"; }
fs::path ProjectPaths::variations_path() const { return project_dir() / "variations.json"; }
fs::path ProjectPaths::obliterated_path() const { return project_dir() / "obliterated.json"; }
fs::path ProjectPaths::obliterating_path() const { return project_dir() / "obliterating.json"; }
fs::path ProjectPaths::obliterated_contents_path() const { return project_dir() / "obliterated_contents.json"; }
fs::path ProjectPaths::damaged_path() const { return project_dir() / "damaged.json"; }
fs::path ProjectPaths::damage_seen_path() const { return project_dir() / "damage_seen"; }
fs::path ProjectPaths::head_scene_path() const { return project_dir() / "head_scene.json"; }
fs::path ProjectPaths::newest_checkpoint_path() const { return project_dir() / "newest_checkpoint.json"; }
fs::path ProjectPaths::acknowledged_turn_path() const { return project_dir() / "acknowledged_turn.json"; }
fs::path ProjectPaths::retention_witness_path() const { return project_dir() / "retention.json"; }
fs::path ProjectPaths::kept_scenes_dir() const { return root / "kept_scenes" / project; }
fs::path ProjectPaths::thumbs_dir() const { return project_dir() / "thumbs"; }
fs::path ProjectPaths::graphs_dir() const { return project_dir() / "graphs"; }
fs::path ProjectPaths::thumb_path(std::string_view checkpoint_id) const {
  return thumbs_dir() / (std::string(checkpoint_id) + ".png");
}
fs::path ProjectPaths::graph_path(std::string_view checkpoint_id) const {
  return graphs_dir() / (std::string(checkpoint_id) + ".json");
}
fs::path ProjectPaths::repo_dir() const { return project_dir() / "repo"; }
fs::path ProjectPaths::repo_dot_dir() const { return repo_dir() / ".kestrine"; }
fs::path ProjectPaths::repo_scene_path() const { return repo_dir() / kRepoSceneName; }
fs::path ProjectPaths::turns_dir() const { return repo_dir() / "turns"; }

std::error_code sync_folder(const fs::path& folder, fs_atomic::FileOps& ops) {
  auto fd = ops.open(folder, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return fd.error();
  std::error_code error = ops.fsync(*fd);
  const std::error_code closed = ops.close(*fd);
  return error ? error : closed;
}

ReplacedFile hold_regular_file(const fs::path& target) {
  const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ReplacedFile{};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return ReplacedFile{};
  }
  return ReplacedFile{fd};
}

std::expected<void, std::error_code> copy_file_atomic(const fs::path& source, const fs::path& target,
                                                      fs_atomic::FileOps& ops, ReplacedFile* replaced) {
  mode_t mode = 0;
  auto opened = open_regular_source(source, mode);
  if (!opened) return std::unexpected(opened.error());
  const int in = *opened;
  auto copied = replace_through_tmp(
      target, ops,
      [&](int out) { return copy_content(in, out, ops); },
      replaced);
  ::close(in);
  return copied;
}

namespace {

// A second name for `source` at `temporary`, flushed, when the source is a regular file with no
// other name and no execute bit: true when made; false (and nothing left at `temporary`) when it
// cannot be, for the caller to copy instead.
bool share_file(const fs::path& source, const fs::path& temporary, fs_atomic::FileOps& ops) {
  // A second name a killed run left here is gone first, so that it does not count as another name.
  (void)ops.unlink(temporary);
  struct stat before {};
  // A file with execute bits is copied: the copy is made without them, and the working copy's
  // scene keeps the mode its commits record.
  if (::lstat(source.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_nlink != 1 ||
      (before.st_mode & 0111) != 0) {
    return false;
  }
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temporary.c_str(), 0) != 0) return false;
  // The name made is checked through itself: the same file the source named, now with two names
  // (a source replaced or linked meanwhile is copied instead).
  bool shared = false;
  if (auto fd = ops.open(temporary, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0)) {
    struct stat after {};
    shared = ::fstat(*fd, &after) == 0 && S_ISREG(after.st_mode) && after.st_ino == before.st_ino &&
             after.st_dev == before.st_dev && after.st_nlink == 2 && !ops.fsync(*fd);
    shared = !ops.close(*fd) && shared;
  }
  if (!shared) (void)ops.unlink(temporary);
  return shared;
}

}  // namespace

std::expected<void, std::error_code> share_or_copy_file_atomic(const fs::path& source, const fs::path& target,
                                                               fs_atomic::FileOps& ops, ReplacedFile* replaced) {
  if (auto error = make_parent(target)) return std::unexpected(error);
  const fs::path temporary = tmp_sibling_path(target);
  if (!share_file(source, temporary, ops)) return copy_file_atomic(source, target, ops, replaced);
  return rename_into_place(temporary, target, ops, replaced);
}

ReplacedFile& ReplacedFile::operator=(ReplacedFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void ReplacedFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, std::error_code> write_file_via_tmp(const fs::path& target, std::string_view content,
                                                        fs_atomic::FileOps& ops) {
  return replace_through_tmp(target, ops, [&](int out) { return write_all(ops, out, content.data(), content.size()); });
}

}  // namespace vellumo::core::checkpoints::paths
