#include "kestrine/storage/store_lock_watch.h"

#include <fmt/format.h>

#include "kestrine/base/log.h"

namespace kestrine::storage {

std::string lost_lock_text(const std::filesystem::path& lock) {
  return fmt::format(
      "the store's lock file {} was removed or replaced since the store locked it: the store writes nothing more; "
      "open it again",
      lock.string());
}

std::string writes_under_way_text(const std::filesystem::path& lock, std::chrono::nanoseconds bound) {
  return fmt::format(
      "the store's lock file {} was removed or replaced while writes of the store open in this process were under "
      "way, and they have not ended after {} s: the store is not opened beside them; open it again later",
      lock.string(), std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

void StoreLockWatch::WriteToken::release() {
  if (auto watch = std::move(watch_)) watch->end_write();
}

std::optional<std::string> StoreLockWatch::refusal(std::string_view store_log_target) {
  if (!file_) return std::nullopt;
  if (!lost()) {
    looks_.fetch_add(1, std::memory_order_relaxed);
    if (io::still_at_its_path(*file_)) return std::nullopt;
    lost_.store(true);
  }
  return lost_refusal(store_log_target);
}

std::optional<std::string> StoreLockWatch::refusal_after_admission(std::string_view store_log_target) {
  if (!file_ || !lost()) return std::nullopt;
  return lost_refusal(store_log_target);
}

std::optional<std::string> StoreLockWatch::lost_refusal(std::string_view store_log_target) {
  std::string text = lost_lock_text(file_->path);
  if (!reported_.exchange(true)) base::kestrine_log(base::LogLevel::Warn, store_log_target, "{}", text);
  return text;
}

std::expected<StoreLockWatch::WriteToken, std::string> StoreLockWatch::admit_write(std::string_view store_log_target) {
  if (!file_) return WriteToken{};
  // Counted first: `mark_lost` stores the mark before the waiter reads the count, so either this
  // write sees the mark below or the waiter sees it counted (both sequentially consistent).
  writes_.fetch_add(1);
  WriteToken token{shared_from_this()};
  if (auto refused = refusal(store_log_target)) return std::unexpected(std::move(*refused));
  return token;
}

void StoreLockWatch::end_write() {
  // The one waiter (the cache's open, under its folder's guard) is woken; a wake stored while
  // nobody waits only makes it look at the count once more.
  if (writes_.fetch_sub(1) == 1) ended_.notify_one();
}

void StoreLockWatch::mark_lost() {
  if (file_) lost_.store(true);
}

boost::asio::awaitable<std::optional<std::string>> StoreLockWatch::writes_ended(std::chrono::nanoseconds bound) {
  const vellumo::common::Clock& clock = clock_ ? *clock_ : vellumo::common::system_clock();
  const auto deadline = clock.monotonic_now() + bound;
  while (writes_.load() != 0) {
    const auto now = clock.monotonic_now();
    if (now >= deadline) {
      co_return writes_under_way_text(file_ ? file_->path : std::filesystem::path{}, bound);
    }
    auto waiting = ended_.wait_for(clock, deadline - now);
    co_await std::move(waiting);
  }
  co_return std::nullopt;
}

}  // namespace kestrine::storage
