// An incremental reader of a text/event-stream body: events (name and data) as their blank line
// arrives. A line or an event's data longer than the limit ends the stream with an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumo::core::mcp::client {

struct SseEvent {
  std::string event = "message";
  std::string data;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseParser {
 public:
  explicit SseParser(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}
  // Adds bytes; false once the limit was passed (nothing more is accepted).
  bool feed(std::string_view bytes, std::vector<SseEvent>& events);
  bool failed() const { return failed_; }

 private:
  void take_line(std::string_view line, std::vector<SseEvent>& events);
  std::size_t max_event_bytes_;
  std::string pending_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  bool failed_ = false;
};

}  // namespace vellumo::core::mcp::client
