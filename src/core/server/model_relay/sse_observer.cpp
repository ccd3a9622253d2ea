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

// A frame's "event:" (trimmed, the last wins) and "data:" lines (leading white space removed,
// joined with "\n"), on lines split at "\n" without trailing "\r"; `any` when it has either. The
// fields are views into the frame, except data of several lines, which is joined in `joined`.
struct FrameFields {
  bool any = false;
  std::optional<std::string_view> name;
  std::string_view data;
};

FrameFields frame_fields(std::string_view block, std::string& joined) {
  FrameFields fields;
  std::size_t data_lines = 0;
  while (true) {
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      fields.name = text::trim(line.substr(6));
      fields.any = true;
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      while (!value.empty() && text::is_ascii_space(value.front())) value.remove_prefix(1);
      if (data_lines == 0) {
        fields.data = value;
      } else {
        if (data_lines == 1) joined.assign(fields.data);
        joined.push_back('\n');
        joined.append(value);
        fields.data = joined;
      }
      ++data_lines;
      fields.any = true;
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return fields;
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

// Whole frames are observed where they lie in the chunk; only the unfinished frame at its end is
// kept for the next one. Each frame is made valid UTF-8 once, when it is observed (a frame end is
// plain ASCII, so splitting before the repair finds the same frames).
void SseObserver::feed(std::string_view chunk) {
  std::string rest_of_skipped;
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
    rest_of_skipped = joined.substr(end->first + end->second);
    chunk = rest_of_skipped;
  }
  if (!buffer_.empty()) {
    // The held frame ends either within the first bytes of this chunk (a separator may be cut
    // anywhere, so those are looked at together with the held text) or at the first frame end
    // inside the chunk.
    const std::size_t held = buffer_.size();
    buffer_.append(chunk.substr(0, 3));
    if (const auto end = frame_end(buffer_, std::min(scanned_, held))) {
      observe(std::string_view(buffer_).substr(0, end->first));
      chunk.remove_prefix(end->first + end->second - held);
    } else {
      buffer_.resize(held);
      const auto inner = frame_end(chunk);
      if (!inner) {
        buffer_.append(chunk);
        hold_unfinished();
        return;
      }
      buffer_.append(chunk.substr(0, inner->first));
      observe(buffer_);
      chunk.remove_prefix(inner->first + inner->second);
    }
    buffer_.clear();
    scanned_ = 0;
  }
  while (const auto end = frame_end(chunk)) {
    observe(chunk.substr(0, end->first));
    chunk.remove_prefix(end->first + end->second);
  }
  buffer_.assign(chunk);
  hold_unfinished();
}

void SseObserver::hold_unfinished() {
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
  std::string joined;
  const FrameFields event = frame_fields(frame, joined);
  if (!event.any) return;
  const std::string_view event_name = event.name.value_or("(message)");
  std::optional<std::string> type;
  std::string_view data_type;
  std::optional<RecordedTurnStop> stop;
  if (text::trim(event.data).empty()) {
    data_type = "(empty)";
  } else if (auto facts = read_event_data(event.data)) {
    type = std::move(facts->type);
    data_type = type ? std::string_view(*type) : std::string_view("(non-json)");
    if (turn_id_) stop = std::move(facts->stop);
  } else {
    data_type = "(non-json)";
  }
  if (stop && turn_id_) {
    stores_.record_turn_stop(*turn_id_, std::move(*stop));
    stop_recorded_ = true;
  }
  ++frames_;
  count(events_, last_event_, event_name);
  count(data_types_, last_data_type_, data_type);
  if (frames_logged_ < kSseFrameLogLimit) {
    ++frames_logged_;
    spdlog::debug("[agent-messages] upstream sse frame #{} event={} data_type={} data_bytes={}", frames_, event_name,
                 data_type, event.data.size());
  }
}

void SseObserver::count(std::map<std::string, std::uint64_t>& counts, Counted& last, std::string_view name) {
  // A stream repeats its names frame after frame: the last one counted is found without a look-up.
  if (last.counts != &counts || last.at->first != name) {
    last.counts = &counts;
    last.at = counts.try_emplace(std::string(name), 0).first;
  }
  ++last.at->second;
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

bool SseObserver::saw_completed() const { return seen("response.completed"); }

void SseObserver::check_ended_early(std::string_view outcome) {
  bool responses_stream = false;
  for (const auto* counts : {&events_, &data_types_}) {
    for (const auto& [name, count] : *counts) {
      responses_stream = responses_stream || name.starts_with("response.");
    }
  }
  if (!responses_stream || saw_completed()) return;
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
