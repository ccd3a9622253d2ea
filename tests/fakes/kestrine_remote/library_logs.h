// What the library logs while one of these lives: it is the host's log
// callback until it goes, and lets every level through meanwhile. The tests of
// the transport read the lines a call left (a warning once per failure, no
// secret in any line, one line per attempt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/base/log.h"

namespace vellumo::tests::fakes {

class LibraryLogs {
 public:
  struct Line {
    std::uint32_t level = 0;
    std::string target;
    std::string message;
  };

  LibraryLogs() : previous_minimum_(kestrine::base::minimum_log_level()) {
    kestrine::base::set_minimum_log_level(0);
    kestrine::base::set_host_log_callback(&LibraryLogs::collect, this);
  }
  ~LibraryLogs() {
    kestrine::base::set_host_log_callback(nullptr, nullptr);
    kestrine::base::set_minimum_log_level(previous_minimum_);
  }
  LibraryLogs(const LibraryLogs&) = delete;
  LibraryLogs& operator=(const LibraryLogs&) = delete;

  // The lines whose message contains `text`, of any target.
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Line& line : lines_) n += line.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // The lines of `target` whose message is `message`, whole.
  std::size_t count(std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Line& line : lines_) n += line.target == target && line.message == message ? 1 : 0;
    return n;
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  static void collect(std::uint32_t level, const char* target, std::size_t target_length, const char* message,
                      std::size_t message_length, void* self) {
    auto* logs = static_cast<LibraryLogs*>(self);
    std::lock_guard lock(logs->mutex_);
    logs->lines_.push_back(Line{level, std::string(target, target_length), std::string(message, message_length)});
  }

  const std::uint32_t previous_minimum_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace vellumo::tests::fakes
