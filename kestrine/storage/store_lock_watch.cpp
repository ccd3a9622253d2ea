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

std::optional<std::string> StoreLockWatch::refusal(std::string_view store_log_target) {
  if (!file_) return std::nullopt;
  if (!lost()) {
    if (io::still_at_its_path(*file_)) return std::nullopt;
    lost_.store(true, std::memory_order_release);
  }
  std::string text = lost_lock_text(file_->path);
  if (!reported_.exchange(true)) base::kestrine_log(base::LogLevel::Warn, store_log_target, "{}", text);
  return text;
}

void StoreLockWatch::mark_lost() {
  if (file_) lost_.store(true, std::memory_order_release);
}

}  // namespace kestrine::storage
