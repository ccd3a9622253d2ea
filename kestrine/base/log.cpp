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

// The callback runs under the shared lock, so a change of callback waits for the calls in
// flight: once `set_host_log_callback` returns, the previous callback and its data are no
// longer used. A record logged from inside the callback itself is dropped (it would re-enter).
thread_local bool t_in_callback = false;

void log_to_host_callback(std::uint32_t level, const char* target, std::size_t target_len,
                          const char* message, std::size_t message_len) {
  if (t_in_callback) {
    return;
  }
  std::shared_lock lock(slot_lock());
  if (g_slot.callback == nullptr) {
    return;
  }
  t_in_callback = true;
  g_slot.callback(level, target, target_len, message, message_len, g_slot.user_data);
  t_in_callback = false;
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
