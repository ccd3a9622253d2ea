#include "src/core/server/model_relay/sse_observer.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/model_relay/turn_stops.h"

namespace vellumo::core::server::model_relay {

namespace {

namespace text = common::text;

// Where the first frame end of `text` (the earlier of "\n\n" and "\r\n\r\n") at or after `from`
// begins, and how long it is. Each line end is looked at once, so a search costs the length of
// the frame it finds, not of the whole text.
std::optional<std::pair<std::size_t, std::size_t>> frame_end(std::string_view text, std::size_t from = 0) {
  std::size_t at = from;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '\n', text.size() - at);
    if (found == nullptr) return std::nullopt;
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (lf >= 1 && text[lf - 1] == '\r' && lf + 2 < text.size() && text[lf + 1] == '\r' && text[lf + 2] == '\n') {
      return std::pair{lf - 1, std::size_t{4}};
    }
    if (lf + 1 < text.size() && text[lf + 1] == '\n') return std::pair{lf, std::size_t{2}};
    at = lf + 1;
  }
  return std::nullopt;
}

// Whether every byte is ASCII (eight at a time): such a frame needs no UTF-8 check.
bool is_ascii(std::string_view text) {
  std::size_t at = 0;
  std::uint64_t any = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    any |= word;
  }
  for (; at < text.size(); ++at) any |= static_cast<unsigned char>(text[at]);
  return (any & 0x8080808080808080ull) == 0;
}

std::string last_bytes(std::string_view text, std::size_t count) {
  return std::string(text.substr(text.size() > count ? text.size() - count : 0));
}

}  // namespace

std::string format_counts(const std::map<std::string, std::uint64_t>& counts) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, count] : counts) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\": {}", name, count);
  }
  out += "}";
  return out;
}

SseObserver::SseObserver(std::optional<std::string> turn_id, TurnStores& stores)
    : turn_id_(std::move(turn_id)), stores_(stores) {}

// Chunks are kept as received; each frame is made valid UTF-8 once, when it is observed (a frame
// end is plain ASCII, so splitting before the repair finds the same frames).
void SseObserver::feed(std::string_view chunk) {
  if (skipping_) {
    std::string joined = tail_;
    joined.append(chunk);
    const auto end = frame_end(joined);
    if (!end) {
      tail_ = last_bytes(joined, 3);
      return;
    }
    observe(buffer_);
    buffer_.clear();
    scanned_ = 0;
    skipping_ = false;
    tail_.clear();
    buffer_.append(std::string_view(joined).substr(end->first + end->second));
  } else {
    buffer_.append(chunk);
  }
  std::size_t consumed = 0;
  std::size_t from = std::min(scanned_, buffer_.size());
  while (true) {
    const std::string_view rest = std::string_view(buffer_).substr(consumed);
    const auto end = frame_end(rest, from);
    if (!end) break;
    observe(rest.substr(0, end->first));
    consumed += end->first + end->second;
    from = 0;
  }
  buffer_.erase(0, consumed);
  // The next search starts where this one could not yet see a whole frame end.
  scanned_ = buffer_.size() > 3 ? buffer_.size() - 3 : 0;
  if (buffer_.size() > kSseMaxPendingFrameBytes) {
    tail_ = last_bytes(buffer_, 3);
    buffer_.resize(kSseFrameHeadBytes);
    scanned_ = 0;
    skipping_ = true;
  }
}

void SseObserver::observe(std::string_view raw_frame) {
  std::string repaired;
  std::string_view frame = raw_frame;
  if (!is_ascii(raw_frame) && !text::is_valid_utf8(raw_frame)) {
    repaired = text::to_valid_utf8(raw_frame);
    frame = repaired;
  }
  const auto event = parse_sse_block(frame);
  if (!event) return;
  const std::string event_name = event->event.value_or("(message)");
  std::string data_type;
  std::optional<RecordedTurnStop> stop;
  if (text::trim(event->data).empty()) {
    data_type = "(empty)";
  } else if (auto facts = read_event_data(event->data)) {
    data_type = facts->type ? std::move(*facts->type) : std::string("(non-json)");
    if (turn_id_) stop = std::move(facts->stop);
  } else {
    data_type = "(non-json)";
  }
  if (stop && turn_id_) {
    stores_.record_turn_stop(*turn_id_, std::move(*stop));
    stop_recorded_ = true;
  }
  ++frames_;
  ++events_[event_name];
  ++data_types_[data_type];
  if (frames_logged_ < kSseFrameLogLimit) {
    ++frames_logged_;
    spdlog::debug("[agent-messages] upstream sse frame #{} event={} data_type={} data_bytes={}", frames_, event_name,
                 data_type, event->data.size());
  }
}

void SseObserver::finish() {
  if (skipping_ || !text::trim(buffer_).empty()) observe(buffer_);
  buffer_.clear();
  scanned_ = 0;
  tail_.clear();
  skipping_ = false;
  spdlog::debug("[agent-messages] upstream sse summary frames={} events={} data_types={}", frames_,
               format_counts(events_), format_counts(data_types_));
}

bool SseObserver::seen(std::string_view name) const {
  const std::string key(name);
  return events_.contains(key) || data_types_.contains(key);
}

bool SseObserver::completed_seen() const { return seen("response.completed"); }

void SseObserver::check_ended_early(std::string_view outcome) {
  bool responses_stream = false;
  for (const auto* counts : {&events_, &data_types_}) {
    for (const auto& [name, count] : *counts) {
      responses_stream = responses_stream || name.starts_with("response.");
    }
  }
  if (!responses_stream || completed_seen()) return;
  if (seen("error") || seen("response.failed") || stop_recorded_) return;
  if (turn_id_) {
    stores_.record_turn_stop(*turn_id_, new_turn_stop("gateway_stream_failed"));
    stop_recorded_ = true;
  }
  const std::string detail =
      fmt::format("outcome={} frames={} events={} data_types={} turn_id_present={}", outcome, frames_,
                  format_counts(events_), format_counts(data_types_), turn_id_.has_value());
  spdlog::warn("[agent-messages] upstream SSE ended before response.completed: {}", detail);
  logging::report_handled_warning("agent_proxy", "stream_ended_before_response_completed", detail);
}

}  // namespace vellumo::core::server::model_relay
