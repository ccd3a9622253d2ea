// Whether a store may still write in its folder. A store holds the lock of the file it opened at
// <folder>/"lock" for its life; once that file is no longer what stands at the path (removed, or
// replaced by another file, a folder or a link), the lock guards nothing: another opener, in this
// process or another, takes the lock of what stands there now and writes beside the store. From
// then on the store writes nothing more; what it already holds may still be read.
//
// A write admitted before the lock was found lost goes on to its last byte. The watch counts those
// writes (each holds a `WriteToken` from its admission to its end), so that the process's store
// cache, having marked the lock lost, opens the store anew only once they have all ended: the new
// store appends where the old one's last write has landed, never at an offset the old one is about
// to fill.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/notify.h"
#include "common/clock/clock.h"
#include "kestrine/io/file_lock.h"

namespace kestrine::storage {

// The refusal of a write by a store whose lock file at `lock` was removed or replaced.
std::string lost_lock_text(const std::filesystem::path& lock);
// The refusal of an open beside a store whose lock file at `lock` was lost while writes it had
// admitted were still under way, and did not end within `bound`.
std::string writes_under_way_text(const std::filesystem::path& lock, std::chrono::nanoseconds bound);

// How long an open waits for the writes of a store that lost its lock file to end.
inline constexpr std::chrono::seconds WRITES_UNDER_WAY_BOUND{30};

class StoreLockWatch : public std::enable_shared_from_this<StoreLockWatch> {
 public:
  // A write under way: held from the write's admission to its last byte. An empty token (a store
  // with no lock file) counts nothing.
  class WriteToken {
   public:
    WriteToken() = default;
    WriteToken(WriteToken&& other) noexcept : watch_(std::move(other.watch_)) {}
    WriteToken& operator=(WriteToken&& other) noexcept {
      if (this != &other) {
        release();
        watch_ = std::move(other.watch_);
      }
      return *this;
    }
    WriteToken(const WriteToken&) = delete;
    WriteToken& operator=(const WriteToken&) = delete;
    ~WriteToken() { release(); }

   private:
    friend class StoreLockWatch;
    explicit WriteToken(std::shared_ptr<StoreLockWatch> watch) : watch_(std::move(watch)) {}
    void release();
    std::shared_ptr<StoreLockWatch> watch_;
  };

  // `file`: the lock file the store locked; none for a store that holds no lock file (one in
  // memory), which may always write. `clock`: the store's clock, on which an open waits for the
  // writes under way; none: the system's.
  explicit StoreLockWatch(std::optional<io::LockedFile> file,
                          std::shared_ptr<const vellumo::common::Clock> clock = nullptr)
      : file_(std::move(file)), clock_(std::move(clock)) {}
  StoreLockWatch(const StoreLockWatch&) = delete;
  StoreLockWatch& operator=(const StoreLockWatch&) = delete;

  // Called once at the start of each write (a put, a flush, a delayed flush, a maintenance step,
  // a record written), never per byte and never again for a step of the same write (a packfile
  // made for a put, its append: `refusal_after_admission`): none while the store may write, else
  // the refusal's text.
  // One look at the lock path (not following a link) while the lock is held; once found lost,
  // the lock stays lost (logged the first time) and no look is taken any more. The write is not
  // counted: a write whose bytes may land after the check holds a token from `admit_write`.
  std::optional<std::string> refusal(std::string_view store_log_target);
  // The same check, admitting the write as under way until the token it returns is dropped. The
  // write is counted before the lock is looked at, so that a mark of the lock lost either refuses
  // it or finds it counted.
  std::expected<WriteToken, std::string> admit_write(std::string_view store_log_target);
  // A later step of a write admitted before (the caller holds its token): none unless the lock
  // was found lost (by any look, or marked) since, else the refusal `refusal` gives. No look is
  // taken: a write looks at the lock path once, at its admission, and its steps (a packfile made,
  // an append, a record written) go on under that look.
  std::optional<std::string> refusal_after_admission(std::string_view store_log_target);
  // Marks the lock lost (the process's store cache found its file replaced).
  void mark_lost();
  bool lost() const { return lost_.load(); }
  const std::optional<io::LockedFile>& file() const { return file_; }
  // The writes admitted and not yet ended.
  std::size_t writes_under_way() const { return writes_.load(); }
  // The looks taken at the lock path so far.
  std::uint64_t looks() const { return looks_.load(std::memory_order_relaxed); }
  // Waits, without blocking a thread, until no admitted write is under way; after `bound` on the
  // store's clock the refusal of the open, naming the lock file.
  boost::asio::awaitable<std::optional<std::string>> writes_ended(
      std::chrono::nanoseconds bound = WRITES_UNDER_WAY_BOUND);

 private:
  void end_write();
  std::optional<std::string> lost_refusal(std::string_view store_log_target);
  const std::optional<io::LockedFile> file_;
  const std::shared_ptr<const vellumo::common::Clock> clock_;
  std::atomic<bool> lost_{false};
  std::atomic<bool> reported_{false};
  std::atomic<std::size_t> writes_{0};
  std::atomic<std::uint64_t> looks_{0};
  vellumo::common::async::Notify ended_;
};

}  // namespace kestrine::storage
