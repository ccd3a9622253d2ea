// Whether a store may still write in its folder. A store holds the lock of the file it opened at
// <folder>/"lock" for its life; once that file is no longer what stands at the path (removed, or
// replaced by another file, a folder or a link), the lock guards nothing: another opener, in this
// process or another, takes the lock of what stands there now and writes beside the store. From
// then on the store writes nothing more; what it already holds may still be read.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrine/io/file_lock.h"

namespace kestrine::storage {

// The refusal of a write by a store whose lock file at `lock` was removed or replaced.
std::string lost_lock_text(const std::filesystem::path& lock);

class StoreLockWatch {
 public:
  // `file`: the lock file the store locked; none for a store that holds no lock file (one in
  // memory), which may always write.
  explicit StoreLockWatch(std::optional<io::LockedFile> file) : file_(std::move(file)) {}
  StoreLockWatch(const StoreLockWatch&) = delete;
  StoreLockWatch& operator=(const StoreLockWatch&) = delete;

  // Called once at the start of each write (a put, a flush, a delayed flush, a maintenance step,
  // a new packfile), never per byte: none while the store may write, else the refusal's text.
  // One look at the lock path (not following a link) while the lock is held; once found lost,
  // the lock stays lost (logged the first time) and no look is taken any more. A write that
  // passed this check before the lock was found lost goes on to its end: only the writes that
  // start afterwards are refused.
  std::optional<std::string> refusal(std::string_view store_log_target);
  // Marks the lock lost (the process's store cache found its file replaced).
  void mark_lost();
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  const std::optional<io::LockedFile>& file() const { return file_; }

 private:
  const std::optional<io::LockedFile> file_;
  std::atomic<bool> lost_{false};
  std::atomic<bool> reported_{false};
};

}  // namespace kestrine::storage
