/*
 * Cuts a byte stream into lines and gathers their fields into events, keeping an unfinished line
 * in pending_ between calls to feed. The lines "data: a" and "data: b" followed by a blank line
 * give one event named "message" whose data is a and b joined by a newline. Once failed_ is set it
 * stays set.
 */
#include "src/core/mcp/client/sse_parser.h"

namespace vellumo::core::mcp::client {

bool SseParser::feed(std::string_view bytes, std::vector<SseEvent>& events) {
  if (failed_) return false;
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const auto end = pending_.find('\n', start);
    if (end == std::string::npos) break;
    std::string_view line(pending_.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take_line(line, events);
    start = end + 1;
    if (failed_) return false;
  }
  pending_.erase(0, start);
  // Only the unfinished line is left here, so this bounds a line whose end never comes.
  if (pending_.size() > max_event_bytes_) failed_ = true;
  return !failed_;
}

void SseParser::take_line(std::string_view line, std::vector<SseEvent>& events) {
  if (line.empty()) {
    // An event without a data line is dropped, and its name does not carry over to the next.
    if (has_data_) {
      events.push_back(SseEvent{event_.empty() ? std::string("message") : event_, std::move(data_)});
    }
    event_.clear();
    data_.clear();
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;  // a comment
  const auto colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
    if (data_.size() > max_event_bytes_) failed_ = true;
  }
}

}  // namespace vellumo::core::mcp::client
