/*
 * Sorts each log record by level and target, and drops it, keeps it as a breadcrumb or sends it as
 * an error event. The target comes from the logger's name or a leading bracketed tag, and an event
 * must also pass the limiter. The limiter guards its per-key times and its window count with its
 * own mutex, since the sink is built on a null mutex. Installation hangs one such sink on the
 * default logger.
 */
#include "src/core/logging/error_reports/log_bridge.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "src/core/logging/error_reports/error_reports.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/record_chain/record_chain.h"
#include "src/core/logging/small_rules.h"

namespace vellumo::core::logging::error_reports {
namespace {

constexpr std::array<std::string_view, 2> kExcludedTargets = {"webview", "sentry"};
// The updater's and the hardware plug-in's errors are expected in normal use: breadcrumbs only.
constexpr std::array<std::string_view, 2> kDemotedTargets = {"updater", "hardware"};

// A target matches by its beginning, so "webview_host" counts as "webview"; an empty logger name
// matches nothing.
bool starts_with_any(std::string_view text, const std::array<std::string_view, 2>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

}  // namespace

bool BridgeLimiter::admit(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.monotonic_now();
  const auto found = last_sent_.find(key);
  // A repeat is refused before any state changes, so it does not lengthen the wait: a key sent at
  // 0 s and repeated at 299 s may pass again at 300 s.
  if (found != last_sent_.end() && now - found->second < kBridgeWindow) return false;
  // Only a new key can grow the map, so a known one needs no room made. If the map still holds 256
  // keys after the expiry call, the key sent longest ago is forgotten, and its next record is
  // treated as new.
  if (found == last_sent_.end() && last_sent_.size() >= kBridgeMaxKeys) {
    expire_before_window(last_sent_, now, kBridgeWindow);
    if (last_sent_.size() >= kBridgeMaxKeys) {
      const auto oldest = std::min_element(last_sent_.begin(), last_sent_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
      last_sent_.erase(oldest);
    }
  }
  if (!window_start_) window_start_ = now;
  // With the window begun at 0 s and 30 events counted, another key is refused at 299 s; at 300 s
  // the count restarts and that key becomes event 1.
  if (now - *window_start_ >= kBridgeWindow) {
    window_count_ = 0;
    window_start_ = now;
  } else if (window_count_ >= kBridgeMaxEventsPerWindow) {
    return false;
  }
  // Reached only on admission: a key refused by the full window is not recorded, so it is not held
  // back by its own refusal.
  last_sent_[key] = now;
  ++window_count_;
  return true;
}

std::size_t BridgeLimiter::key_count() const {
  std::lock_guard lock(mutex_);
  return last_sent_.size();
}

std::string record_target(std::string_view logger_name, std::string_view message) {
  if (!logger_name.empty() && logger_name != "app") return std::string(logger_name);
  if (message.starts_with('[')) {
    const auto end = message.find(']');
    // The tag must have 1 to 63 bytes: "[]" puts the bracket at 1 and falls through to "app",
    // while "[logging] x" puts it at 8 and yields the 7 bytes between.
    if (end != std::string_view::npos && end > 1 && end <= 64) return std::string(message.substr(1, end - 1));
  }
  return "app";
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size()) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at the
    // first byte of the character after the last one wanted, so a multi-byte character is not
    // split: two characters of "aéb" take 3 bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
    ++i;
  }
  return text.substr(0, i);
}

std::string breadcrumb_message(std::string_view record) {
  // The record comes redacted whole from the chain's head; the reports' own redaction (e-mail
  // addresses too) is applied whole as well, and only then is the text cut.
  return truncate_report_text(redact_text(record), kBreadcrumbMessageLimit);
}

void LogBridgeSink::sink_it_(const spdlog::details::log_msg& msg) {
  const auto level = msg.level;
  if (level != spdlog::level::err && level != spdlog::level::critical && level != spdlog::level::warn &&
      level != spdlog::level::info) {
    return;
  }
  const std::string_view logger_name(msg.logger_name.data(), msg.logger_name.size());
  const std::string_view message(msg.payload.data(), msg.payload.size());
  // Cheap checks first: the target of a named logger is known before the message is looked at.
  if (starts_with_any(logger_name, kExcludedTargets)) return;
  if (!capture_enabled()) return;
  const std::string target = record_target(logger_name, message);
  // Checked again because a record of the process logger shows its target only in its message, as
  // in "[webview] ...".
  if (starts_with_any(target, kExcludedTargets)) return;
  const bool is_error = level == spdlog::level::err || level == spdlog::level::critical;
  // An error from a demoted target leaves here as a "warning" breadcrumb and uses up none of the
  // limiter's 30 events.
  if (!is_error || starts_with_any(target, kDemotedTargets)) {
    add_report_breadcrumb("log", breadcrumb_message(message), is_error || level == spdlog::level::warn ? "warning" : "info");
    return;
  }
  const std::string event_message = breadcrumb_message(message);
  // Cut from the redacted text, so neither the limiter key nor the fingerprint carries what
  // redaction removed. Messages that differ only after 64 characters share one key.
  const std::string prefix(first_chars(event_message, kBridgeKeyPrefixChars));
  if (!limiter_.admit(target + "|" + prefix)) return;
  // Capture may have been switched off since the check above, so the client can be null here; the
  // shared pointer keeps it alive during the call.
  auto client = current_client();
  if (!client) return;
  nlohmann::json event = {
      {"level", "error"},
      {"logger", target},
      {"message", {{"formatted", event_message}}},
      {"tags", {{"handled", "true"}, {"area", "log_bridge"}, {"log_target", target}}},
      {"fingerprint", {"log_bridge", target, prefix}},
  };
  client->capture_event(std::move(event), true, true);
}

void install_log_bridge(const common::Clock& clock) {
  static std::mutex mutex;
  static std::weak_ptr<spdlog::logger> installed_on;
  auto logger = spdlog::default_logger();
  if (!logger) return;
  std::lock_guard lock(mutex);
  // The weak pointer does not keep a replaced logger alive, and a new default logger compares
  // unequal and gets its own bridge. The lock makes this check and the assignment below one step.
  if (installed_on.lock() == logger) return;
  installed_on = logger;
  auto bridge = std::make_shared<LogBridgeSink>(clock);
  // Behind the chain's head, with the other outputs: it takes the record redacted whole.
  if (auto chain = chain_of(logger)) {
    chain->add_output(std::move(bridge));
    return;
  }
  // A logger without the chain (a tool's, a test's): the bridge gets a head of its own.
  logger->sinks().push_back(std::make_shared<RecordChain>(std::vector<spdlog::sink_ptr>{std::move(bridge)},
                                                          kBridgeRecordLimit));
}

}  // namespace vellumo::core::logging::error_reports
