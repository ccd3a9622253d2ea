#include "kestrine/base/log.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace kestrine::base {

namespace {
struct Slot {
  HostLogCallback callback = nullptr;
  void* user_data = nullptr;
};

std::shared_mutex& slot_lock() {
  static std::shared_mutex* lock = new std::shared_mutex;
  return *lock;
}
Slot g_slot;
std::atomic<std::uint32_t> g_minimum_level{0};
}  // namespace

void log_to_host_callback(std::uint32_t level, const char* target, std::size_t target_len,
                          const char* message, std::size_t message_len) {
  Slot copy;
  {
    std::shared_lock lock(slot_lock());
    copy = g_slot;
  }
  if (copy.callback != nullptr) {
    copy.callback(level, target, target_len, message, message_len, copy.user_data);
  }
}

void set_host_log_callback(HostLogCallback callback, void* user_data) {
  std::unique_lock lock(slot_lock());
  g_slot = Slot{callback, user_data};
}

std::uint32_t minimum_log_level() { return g_minimum_level.load(std::memory_order_relaxed); }

void set_minimum_log_level(std::uint32_t level) {
  g_minimum_level.store(level, std::memory_order_relaxed);
}

bool log_enabled(LogLevel level) {
  const std::uint32_t minimum = minimum_log_level();
  const auto value = static_cast<std::uint32_t>(level);
  return !(minimum > value && minimum <= 5);
}

}  // namespace kestrine::base
