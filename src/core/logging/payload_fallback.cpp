#include "src/core/logging/payload_fallback.h"

#include <algorithm>

namespace vellumo::core::logging {

namespace {

constexpr std::uint64_t kMiB = 1048576;

bool is_key_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

void drop_from_order(std::deque<std::string>& order, std::string_view key) {
  auto it = std::find(order.begin(), order.end(), key);
  if (it != order.end()) order.erase(it);
}

}  // namespace

bool is_valid_fallback_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxFallbackKeyBytes) return false;
  return std::all_of(key.begin(), key.end(), is_key_byte);
}

std::string_view payload_size_bucket(std::uint64_t size_kind, std::uint64_t size) {
  if (size_kind != 1) return "unknown";
  if (size > 64 * kMiB) return "gt64";
  if (size > 32 * kMiB) return "32to64";
  if (size >= 16 * kMiB) return "16to32";
  return "lt16";
}

bool PayloadFallbackMemory::expired(const PayloadFallbackRecord& record, common::WallTime now) const {
  const auto age = now >= record.recorded_at ? now - record.recorded_at : record.recorded_at - now;
  return age >= kPayloadFallbackLifetime;
}

void PayloadFallbackMemory::record(std::string_view key, std::string label, std::uint64_t size_kind,
                                   std::uint64_t size, std::uint8_t flag) {
  const common::WallTime now = clock_.wall_now();
  if (!is_valid_fallback_key(key)) return;
  std::lock_guard lock(mutex_);
  std::uint8_t carried = 0;
  if (auto it = records_.find(key); it != records_.end()) {
    carried = it->second.carried_marker;
    records_.erase(it);
    drop_from_order(order_, key);
  }
  while (records_.size() >= kPayloadFallbackCapacity && !order_.empty()) {
    records_.erase(order_.front());
    order_.pop_front();
  }
  order_.emplace_back(key);
  records_.emplace(std::string(key), PayloadFallbackRecord{size_kind, size, std::move(label), now, carried, flag});
}

std::optional<PayloadFallbackRecord> PayloadFallbackMemory::recent(std::string_view key) {
  const common::WallTime now = clock_.wall_now();
  if (!is_valid_fallback_key(key)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  if (expired(it->second, now)) {
    records_.erase(it);
    drop_from_order(order_, key);
    return std::nullopt;
  }
  return it->second;
}

bool PayloadFallbackMemory::forget(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) return false;
  records_.erase(it);
  drop_from_order(order_, key);
  return true;
}

bool PayloadFallbackMemory::set_carried_marker(std::string_view key, std::uint8_t marker) {
  const common::WallTime now = clock_.wall_now();
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end() || expired(it->second, now) || it->second.carried_marker == marker) return false;
  it->second.carried_marker = marker;
  return true;
}

std::size_t PayloadFallbackMemory::size() {
  std::lock_guard lock(mutex_);
  return records_.size();
}

PayloadFallbackMemory& payload_fallback_memory() {
  static PayloadFallbackMemory memory;
  return memory;
}

void record_payload_fallback(std::string_view key, std::string label, std::uint64_t size_kind, std::uint64_t size,
                             std::uint8_t flag) {
  payload_fallback_memory().record(key, std::move(label), size_kind, size, flag);
}
std::optional<PayloadFallbackRecord> recent_payload_fallback(std::string_view key) {
  return payload_fallback_memory().recent(key);
}
bool forget_payload_fallback(std::string_view key) { return payload_fallback_memory().forget(key); }

}  // namespace vellumo::core::logging
