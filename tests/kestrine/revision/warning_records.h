// The library's warning records, as the host's log callback receives them.
// The record list is never destroyed: the runtime's threads may log through
// the callback at any time, also after a test has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrine/base/log.h"

namespace kestrine::revision::testing {

class WarningRecords {
 public:
  // The one list, its callback installed (again) by every call.
  static WarningRecords& installed() {
    static auto* records = new WarningRecords;
    base::set_host_log_callback(&WarningRecords::record, records);
    return *records;
  }

  // The warning texts received since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(texts_, {});
  }

  // The texts received since the last call that hold every one of `parts`.
  std::vector<std::string> take_holding(const std::vector<std::string>& parts) {
    std::vector<std::string> found;
    for (std::string& text : take()) {
      bool all = true;
      for (const std::string& part : parts) all = all && text.find(part) != std::string::npos;
      if (all) found.push_back(std::move(text));
    }
    return found;
  }

 private:
  static void record(std::uint32_t level, const char*, std::size_t, const char* message, std::size_t length,
                     void* user) {
    if (level != static_cast<std::uint32_t>(base::LogLevel::Warn)) return;
    auto* self = static_cast<WarningRecords*>(user);
    std::lock_guard lock(self->mutex_);
    self->texts_.emplace_back(message, length);
  }
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace kestrine::revision::testing
