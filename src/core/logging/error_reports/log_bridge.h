// The log bridge: an spdlog sink behind the head of the process logger's chain, beside its other
// outputs, so that it takes every record redacted whole before any cut of its own. While error
// capture is on, error records become error-report events (at most one per key in 300 s, at most
// 30 in any 300 s window, at most 256 keys remembered), and warning and info records become
// breadcrumbs that later events carry. Records of the excluded targets ("webview", "sentry") and debug and
// trace records are left to the other outputs alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "common/clock/clock.h"

namespace vellumo::core::logging::error_reports {

inline constexpr std::size_t kBridgeMaxKeys = 256;
inline constexpr std::chrono::seconds kBridgeWindow{300};
inline constexpr std::size_t kBridgeMaxEventsPerWindow = 30;
inline constexpr std::size_t kBreadcrumbMessageLimit = 1000;
inline constexpr std::size_t kBridgeKeyPrefixChars = 64;
// The line limit of the head a bridge gets on a logger without the chain.
inline constexpr std::size_t kBridgeRecordLimit = 16384;

/// The limiter of the bridge's events, on an injectable clock.
class BridgeLimiter {
 public:
  explicit BridgeLimiter(const common::Clock& clock) : clock_(clock) {}
  /// Whether an event for `key` may be sent now; when it may, it is counted.
  bool admit(const std::string& key);
  std::size_t key_count() const;

 private:
  const common::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, common::MonotonicTime> last_sent_;
  std::optional<common::MonotonicTime> window_start_;
  std::size_t window_count_ = 0;
};

/// The target of a record: the logger's name, or for the process logger ("app", or no name) the
/// bracketed tag its message starts with ("[logging] …" → "logging"), else "app".
std::string record_target(std::string_view logger_name, std::string_view message);

/// The first `count` characters (UTF-8 code points) of `text`.
std::string_view first_chars(std::string_view text, std::size_t count);

/// The text of a breadcrumb or an event made from a record: redacted whole, then cut to
/// `kBreadcrumbMessageLimit` bytes ("...[truncated]" after a cut).
std::string breadcrumb_message(std::string_view record);

class LogBridgeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit LogBridgeSink(const common::Clock& clock = common::system_clock()) : limiter_(clock) {}
  const BridgeLimiter& limiter() const { return limiter_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  BridgeLimiter limiter_;
};

/// Adds one bridge to the process logger (the default logger), behind its chain's head; a second
/// call for the same logger does nothing.
void install_log_bridge(const common::Clock& clock = common::system_clock());

}  // namespace vellumo::core::logging::error_reports
