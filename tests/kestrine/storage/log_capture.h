// Collects the library's log records of one target while it lives.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/base/log.h"

namespace kestrine::storage::testing {

class TargetLogCapture {
 public:
  // `observe`, when given, is handed each line of the target as it is logged, on the logging
  // thread and after the line is kept (outside the capture's lock: it may wait).
  explicit TargetLogCapture(std::string target, std::function<void(std::string_view)> observe = {})
      : target_(std::move(target)), observe_(std::move(observe)) {
    base::set_minimum_log_level(0);
    base::set_host_log_callback(&TargetLogCapture::record, this);
  }
  ~TargetLogCapture() { base::set_host_log_callback(nullptr, nullptr); }
  TargetLogCapture(const TargetLogCapture&) = delete;
  TargetLogCapture& operator=(const TargetLogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(std::string_view line) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  static void record(std::uint32_t, const char* target, std::size_t target_len, const char* message,
                     std::size_t message_len, void* self) {
    auto* capture = static_cast<TargetLogCapture*>(self);
    if (std::string_view(target, target_len) != capture->target_) return;
    {
      std::lock_guard lock(capture->mutex_);
      capture->lines_.emplace_back(message, message_len);
    }
    if (capture->observe_) capture->observe_(std::string_view(message, message_len));
  }
  const std::string target_;
  const std::function<void(std::string_view)> observe_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestrine::storage::testing
