// A read-only look at the event stream the relay forwards from the services API to the agent:
// frames counted by event name and by the `type` of their JSON data, the first 40 logged, any
// turn stop the services put into the stream recorded for the turn, and a stream that ends
// before its terminal event recorded as "gateway_stream_failed" and reported. What is relayed
// is never changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/server/model_relay/turn_stores.h"

namespace vellumo::core::server::model_relay {

inline constexpr std::uint64_t kSseFrameLogLimit = 40;
// A frame still without its end after this many bytes keeps only its first
// `kSseFrameHeadBytes`; the rest of it is skipped up to its end.
inline constexpr std::size_t kSseMaxPendingFrameBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kSseFrameHeadBytes = 64 * 1024;

class SseObserver {
 public:
  explicit SseObserver(std::optional<std::string> turn_id, TurnStores& stores = turn_stores());

  void feed(std::string_view chunk);
  // Called once when the upstream body has ended.
  void finish();
  // "response.completed" seen as an event name or a data type.
  bool saw_completed() const;
  // Called at most once after `finish` with "eof" or "read_error".
  void check_ended_early(std::string_view outcome);

  std::uint64_t frames() const { return frames_; }
  const std::map<std::string, std::uint64_t>& events() const { return events_; }
  const std::map<std::string, std::uint64_t>& data_types() const { return data_types_; }

 private:
  void observe(std::string_view frame);
  // Keeps `buffer_`, the frame not yet ended, for the next chunk (its head only, past the limit).
  void hold_unfinished();
  bool seen(std::string_view name) const;
  // The count of the last name counted in one of the two maps, kept for the next frame.
  struct Counted {
    const std::map<std::string, std::uint64_t>* counts = nullptr;
    std::map<std::string, std::uint64_t>::iterator at;
  };
  static void count(std::map<std::string, std::uint64_t>& counts, Counted& last, std::string_view name);

  std::string buffer_;
  std::size_t scanned_ = 0;  // where in `buffer_` the next search for a frame end starts
  std::optional<std::string> turn_id_;
  TurnStores& stores_;
  std::map<std::string, std::uint64_t> events_;
  std::map<std::string, std::uint64_t> data_types_;
  Counted last_event_;
  Counted last_data_type_;
  std::uint64_t frames_ = 0;
  std::uint64_t frames_logged_ = 0;
  bool stop_recorded_ = false;
  // Skipping the rest of an oversized frame: its head waits in `buffer_`; `tail_` holds the
  // last bytes seen, so that a frame end split across chunks is still found.
  bool skipping_ = false;
  std::string tail_;
};

// {"name": count, ...} in ascending name order.
std::string format_counts(const std::map<std::string, std::uint64_t>& counts);

}  // namespace vellumo::core::server::model_relay
