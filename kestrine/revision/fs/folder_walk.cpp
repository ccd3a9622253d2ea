/*
 * Reaches a file of the working tree through open folder descriptors, refusing links below the
 * root, and answers its metadata and, if small enough, its content. The coroutine asks a locked
 * cache for the file's folder, runs one blocking job on the I/O pool, and keeps a newly opened
 * folder for later walks; with a kept folder the job skips the walk. The second half compares a
 * small file with a stored address, by size first and then by a content hash that is kept for
 * later comparisons.
 */
#include "kestrine/revision/fs/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "kestrine/base/log.h"
#include "kestrine/io/driver/file_info.h"
#include "kestrine/io/driver/path_at.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::revision::fs {

namespace stdfs = std::filesystem;

// Runs when the last shared_ptr goes: a folder dropped from the cache while a job still works in
// it stays open until that job is done.
WalkedFolder::~WalkedFolder() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<WalkedFolder> FolderWalk::find(const std::string& text) const {
  std::lock_guard hold(lock_);
  auto found = folders_.find(text);
  if (found == folders_.end()) return nullptr;
  // A hit makes the folder the youngest, so that folders in use outlast the next clearing.
  ages_[text] = ++next_age_;
  return found->second;
}

void FolderWalk::keep(const std::string& text, std::shared_ptr<WalkedFolder> folder) const {
  if (!folder) return;
  std::lock_guard hold(lock_);
  // A text already kept only has its folder replaced, which does not grow the map, so nothing is
  // dropped for it.
  if (folders_.size() >= MAX_WALKED_FOLDERS && !folders_.contains(text)) {
    // The oldest half goes; the folders a walk works in now stay.
    std::vector<std::pair<std::uint64_t, std::string>> by_age;
    by_age.reserve(ages_.size());
    for (const auto& [name, age] : ages_) by_age.emplace_back(age, name);
    // A smaller age means a longer time since the last use. Of the ages 3, 7, 8 and 12, the
    // folders at 3 and 7 go. Both maps lose the same names, so that each kept folder still has its
    // age.
    std::sort(by_age.begin(), by_age.end());
    for (std::size_t i = 0; i < by_age.size() / 2; ++i) {
      folders_.erase(by_age[i].second);
      ages_.erase(by_age[i].second);
    }
  }
  folders_[text] = std::move(folder);
  ages_[text] = ++next_age_;
}

std::size_t FolderWalk::kept() const {
  std::lock_guard hold(lock_);
  return folders_.size();
}

namespace {

LibraryErrorKind invalid_path(std::string_view text) {
  return LibraryErrorKind::make(error_set::InvalidPath{std::string(text)});
}

// What the job found; `link` and `walk_error` are the walk's refusals.
struct WalkOutcome {
  bool link = false;
  // Ends the whole call with an error, while `failure` is handed out inside the file's answer. A
  // missing folder is a `failure`; one that may not be entered is a `walk_error`.
  std::optional<io::IoError> walk_error;
  std::shared_ptr<WalkedFolder> walked;  // the file's folder when this job opened it
  std::optional<io::FileInfo> info;
  std::optional<io::IoError> failure;
  std::optional<io::SharedBytes> content;
};

// Holds its own copies and a share of the start folder, since it runs on a pool thread while the
// cache may drop that folder.
struct WalkJob {
  stdfs::path root;
  std::shared_ptr<WalkedFolder> start;  // the file's folder when kept; none: walk from the root
  std::vector<std::string> folders;     // the folders to walk below the root when `start` is none
  std::string name;
  // 0 asks for metadata alone.
  std::uint64_t content_limit = 0;
};

io::IoError errno_error(int code) { return io::IoError::from_errno(code); }

// The whole content of a regular file of at most `limit` bytes, from the
// file `st` describes; none on any surprise.
std::optional<io::SharedBytes> read_small_content(int folder, const std::string& name, struct stat& st,
                                                  std::uint64_t limit) {
  // The name may have changed hands since its status was read: O_NOFOLLOW refuses a link, and
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat opened {};
  std::optional<io::SharedBytes> content;
  // The same device and inode show that this is the file `st` describes. Its size is taken afresh,
  // as it may have grown past the limit in between.
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev &&
      opened.st_ino == st.st_ino && opened.st_size > 0 && static_cast<std::uint64_t>(opened.st_size) <= limit) {
    const auto size = static_cast<std::size_t>(opened.st_size);
    io::GrowableBuffer buffer(size);
    std::size_t at = 0;
    while (at < size) {
      const ssize_t got = ::pread(fd, buffer.data() + at, size - at, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      // A file cut short meanwhile, or a failed read, leaves `at` below `size`, and no content is
      // answered.
      if (got <= 0) break;
      at += static_cast<std::size_t>(got);
    }
    if (at == size) {
      // The caller's facts become those of the open file, so that the size it reports matches the
      // content handed out.
      st = opened;
      content.emplace(std::move(buffer));
    }
  }
  ::close(fd);
  return content;
}

WalkOutcome walk_blocking(const WalkJob& job) {
  WalkOutcome out;
  std::shared_ptr<WalkedFolder> at = job.start;
  if (!at) {
    // O_PATH: a folder that may be passed through but not listed is walked too.
    const int root = ::open(job.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      const int error = errno;
      if (error == ENOENT) {
        out.failure = errno_error(ENOENT);
      } else {
        out.walk_error = errno_error(error);
      }
      return out;
    }
    at = std::make_shared<WalkedFolder>(root);
    for (const std::string& name : job.folders) {
      const int next = ::openat(at->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        // Replacing `at` drops the last hold on the folder above, which closes it: one folder is
        // open at a time once each step is done.
        at = std::make_shared<WalkedFolder>(next);
        continue;
      }
      // Saved at once, since the status call below may overwrite errno.
      const int error = errno;
      if (error == ENOENT) {
        out.failure = errno_error(ENOENT);
        return out;
      }
      if (error == ENOTDIR) {
        // A file ends the walk; so would a link (O_PATH opens no link as a
        // folder), which is told apart without following it.
        struct stat facts {};
        if (::fstatat(at->fd, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(facts.st_mode)) {
          out.link = true;
        } else {
          out.failure = errno_error(ENOTDIR);
        }
        return out;
      }
      out.walk_error = errno_error(error);
      return out;
    }
    // Set only after a complete walk, and before the file is looked up: a missing file still
    // leaves its folder to be kept.
    out.walked = at;
  }
  struct stat st {};
  if (::fstatat(at->fd, job.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    out.failure = errno_error(errno);
    return out;
  }
  if (S_ISLNK(st.st_mode)) {
    out.link = true;
    return out;
  }
  // A first filter that spares the open for files without readable content of the wanted size; the
  // read checks the open file again.
  if (job.content_limit > 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= job.content_limit) {
    out.content = read_small_content(at->fd, job.name, st, job.content_limit);
  }
  // Must follow the read, which may have replaced `st`.
  out.info = io::file_info_from_stat(st, true);
  return out;
}

}  // namespace

// An error refuses the path; a file that could not be looked up is an answer with `failure` set.
// The provider, the walk and the path are used again after the job, so they must outlive the wait.
boost::asio::awaitable<FsResult<WalkedFile>> walk_to_file(const FilesystemProvider& provider, const FolderWalk& walk,
                                                          const paths::RepoPath& path, std::uint64_t content_limit) {
  const std::string_view text = path.text();
  // Kept folders are known by their path below the root, so the cache serves only a provider with
  // the same root. An empty path has no last component for the job to look up. This branch leaves
  // `content` unset whatever the limit.
  if (text.empty() || !provider.folds_file_steps() || walk.root() != provider.root()) {
    // Each step a call of its own, through the seam.
    auto checked = co_await provider.checked_os_path(path, true);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    WalkedFile file;
    file.path = std::move(*checked);
    auto looking = provider.calls().symlink_metadata(file.path);
    auto info = co_await std::move(looking);
    if (info) {
      file.info = std::move(*info);
    } else {
      file.failure = std::move(info.error());
    }
    co_return file;
  }
  if (paths::plain_path_refusal(text)) co_return std::unexpected(invalid_path(text));
  const std::vector<std::string_view> components = paths::split_path_components(text);
  const std::string folder(paths::parent_text_or_empty(text));
  WalkJob job;
  job.root = provider.root();
  job.start = walk.find(folder);
  if (!job.start) {
    job.folders.reserve(components.size() - 1);
    // For a/b/c.txt the folders are a and b, and c.txt is left as the name.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) job.folders.emplace_back(components[i]);
  }
  job.name = std::string(components.back());
  job.content_limit = content_limit;
  auto walk_job = [job = std::move(job)]() { return walk_blocking(job); };
  auto blocking = io::run_blocking<WalkOutcome>(std::move(walk_job));
  WalkOutcome out = co_await std::move(blocking);
  // The caller gets the same error as for a path refused by its text; only the log tells that a
  // link was the reason.
  if (out.link) {
    base::kestrine_log(base::LogLevel::Debug, FS_LOG_TARGET, "Refusing the path {}: a component is a link", text);
    co_return std::unexpected(invalid_path(text));
  }
  if (out.walk_error) co_return std::unexpected(filesystem_provider_error(*out.walk_error));
  // Two walks at once may both open this folder. The later one takes the place in the cache, and
  // the earlier descriptor closes with its last holder.
  if (out.walked) walk.keep(folder, std::move(out.walked));
  WalkedFile file;
  file.path = provider.root() / stdfs::path(std::string(text));
  file.info = std::move(out.info);
  file.failure = std::move(out.failure);
  file.content = std::move(out.content);
  co_return file;
}

}  // namespace kestrine::revision::fs

namespace kestrine::revision::fs {

namespace {

struct SmallCompareOutcome {
  // False also when the look-up failed; `size` and `hash` then tell nothing.
  bool regular = false;
  std::uint64_t size = 0;
  std::optional<base::Hash> hash;  // of the whole content, when it was read
};

SmallCompareOutcome compare_small_blocking(const stdfs::path& path, std::uint64_t stored_size, bool read) {
  SmallCompareOutcome out;
  auto at = io::PathAt::of(path);
  if (!at) return out;
  struct stat st {};
  if (::fstatat(at->folder(), at->name(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return out;
  out.regular = true;
  out.size = static_cast<std::uint64_t>(st.st_size);
  // Without a wanted read, or where the sizes already decide, the file is not opened and `hash`
  // stays unset.
  if (!read || out.size != stored_size || out.size == 0 || out.size > storage::COMPARE_WHOLE_HASH_LIMIT) return out;
  const int fd = ::openat(at->folder(), at->name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev &&
      opened.st_ino == st.st_ino) {
    // As a whole-file read does: every byte the file holds now.
    std::uint8_t buffer[storage::COMPARE_WHOLE_HASH_LIMIT + 1];
    std::size_t at = 0;
    bool failed = false;
    // The buffer holds one byte more than the limit: a file that has grown past it fills the
    // buffer and is told from one of exactly the limit, which still gets its hash.
    while (at < sizeof buffer) {
      const ssize_t got = ::pread(fd, buffer + at, sizeof buffer - at, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      if (got <= 0) break;
      at += static_cast<std::size_t>(got);
    }
    if (!failed && at <= storage::COMPARE_WHOLE_HASH_LIMIT) {
      out.hash = storage::payload_hash(std::span<const std::uint8_t>(buffer, at));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// None means that no verdict was reached here, not that the contents differ. `hashes` and
// `address` are references used after the wait for the permit, so the caller keeps them alive
// until the answer.
boost::asio::awaitable<std::optional<storage::StoredContentComparison>> compare_small_file(
    stdfs::path path, storage::FileHashes& hashes, const base::Address& address, std::uint64_t stored_size) {
  using Comparison = storage::StoredContentComparison;
  if (stored_size > storage::COMPARE_WHOLE_HASH_LIMIT) co_return std::nullopt;
  // Held until the coroutine ends, so that it covers the opens of the comparison.
  auto file_permit = co_await storage::acquire_file_limit_permit();
  if (!file_permit) co_return std::nullopt;
  // A kept hash, or an address without content, settles the comparison without reading the file.
  const bool read = !hashes.content_hash.get() && !base::is_zero_hash(address.hash);
  // At most 32 KiB read from a file the caller just listed: a few calls the
  // kernel answers from its caches, cheaper here than a hand-off to the I/O
  // pool and back.
  const SmallCompareOutcome out = compare_small_blocking(path, stored_size, read);
  if (!out.regular) co_return Comparison::Unreadable;
  // What the sizes and a kept hash decide, as the storage's comparison does.
  if (out.size != stored_size) co_return Comparison::Different;
  const bool no_content = base::is_zero_hash(address.hash);
  // The sizes matched above, so the stored size is 0 as well and the address alone decides.
  if (out.size == 0) co_return no_content ? Comparison::Equal : Comparison::Different;
  if (no_content) co_return Comparison::Different;
  std::optional<base::Hash> hash = hashes.content_hash.get();
  if (!hash && out.hash) {
    // The hash that `set` answers is the one compared; the fresh one is used when it answers none.
    hash = hashes.content_hash.set(*out.hash);
    if (!hash) hash = out.hash;
  }
  // The file could not be opened or read, was replaced, or grew past the limit after its size was
  // taken.
  if (!hash) co_return std::nullopt;
  co_return *hash == address.hash ? Comparison::Equal : Comparison::Different;
}

}  // namespace kestrine::revision::fs
