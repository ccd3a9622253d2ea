// The relay's payload-fallback memory. Per chat thread (keyed by thread id) it keeps the last
// record of a request payload that the relay had to handle specially (one too large for the
// WebSocket path, sent over HTTP instead) for six hours, so that the front end can be told about
// it later. At most 128 threads are remembered, the oldest
// forgotten first. Nothing is written to disk.
//
// The relay's use of the record's fields: label = the turn id that recorded it, size kind = 1
// when the request size is known, flag = the wall evidence class, carried marker = 1 once the
// fallback has been reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"

namespace vellumo::core::logging {

inline constexpr std::size_t kPayloadFallbackCapacity = 128;
inline constexpr std::chrono::seconds kPayloadFallbackLifetime{21600};
inline constexpr std::size_t kMaxFallbackKeyBytes = 128;

struct PayloadFallbackRecord {
  std::uint64_t size_kind = 0;  // 1 when `size` is known
  std::uint64_t size = 0;
  std::string label;
  common::WallTime recorded_at{};
  std::uint8_t carried_marker = 0;
  std::uint8_t flag = 0;
  friend bool operator==(const PayloadFallbackRecord&, const PayloadFallbackRecord&) = default;
};

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":", "_".
bool is_valid_fallback_key(std::string_view key);

// "unknown" unless the size is known; then "lt16", "16to32", "32to64" or "gt64" (MiB).
std::string_view payload_size_bucket(std::uint64_t size_kind, std::uint64_t size);

class PayloadFallbackMemory {
 public:
  explicit PayloadFallbackMemory(const common::Clock& clock = common::system_clock()) : clock_(clock) {}

  // Replaces the key's record (keeping its carried marker) as the newest one.
  void record(std::string_view key, std::string label, std::uint64_t size_kind, std::uint64_t size,
              std::uint8_t flag);
  // A copy of the key's record while it is younger than six hours; an older one is removed.
  std::optional<PayloadFallbackRecord> recent(std::string_view key);
  // Removes the key's record; whether there was one.
  bool forget(std::string_view key);
  // Sets the carried marker of a live record to `marker`; true when it changed it (false when
  // there is no live record or it already held that marker).
  bool set_carried_marker(std::string_view key, std::uint8_t marker);
  std::size_t size();

 private:
  bool expired(const PayloadFallbackRecord& record, common::WallTime now) const;

  const common::Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, PayloadFallbackRecord, std::less<>> records_;
  std::deque<std::string> order_;
};

// The process-wide memory (system clock).
PayloadFallbackMemory& payload_fallback_memory();

void record_payload_fallback(std::string_view key, std::string label, std::uint64_t size_kind, std::uint64_t size,
                             std::uint8_t flag);
std::optional<PayloadFallbackRecord> recent_payload_fallback(std::string_view key);
bool forget_payload_fallback(std::string_view key);

}  // namespace vellumo::core::logging
