// Retained agent processes as the relay sees them. A retained process sends its process key
// ("~rp." ...) in `x-vellumo-turn-id`; before a request is relayed the key is mapped to the turn
// the process is bound to, the header is rewritten, and the request keeps a stamp through which
// later steps notice that the binding changed underneath it. The process registry is reached
// only through the retention hooks installed once at start-up. Also here: the process-wide
// session stamp that tells the registry which account session the retained processes serve.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/async/watch.h"
#include "src/core/server/http_message.h"
#include "src/core/server/model_relay/relay_seams.h"
#include "src/core/server/relay_auth.h"

namespace vellumo::core::server::model_relay {

inline constexpr std::string_view kRetainedKeyPrefix = "~rp.";
inline constexpr std::string_view kTurnIdHeader = "x-vellumo-turn-id";

enum class RetainedStage : std::uint8_t { unbound = 0, handshake = 1, frame = 2, http_send = 3 };
std::string_view retained_stage_name(RetainedStage stage);

struct RetainedLatchEvent {
  enum class Kind { http_post, payload_wall_fallback, relay_426, relay_non_101, upstream_non_101, generation_mismatch_close };
  Kind kind = Kind::http_post;
  // http_post: the request's client request id, if any; payload_wall_fallback: the thread key.
  std::optional<std::string> thread_key;
};
std::string_view retained_latch_event_name(RetainedLatchEvent::Kind kind);

// The bound turn of one agent process: read under its lock by a stamp, its generation also
// readable without the lock; a long-lived relay session waits on its change.
class TurnCell {
 public:
  struct Binding {
    std::optional<std::string> turn_id;
    std::uint64_t generation = 0;
  };
  Binding binding() const;
  std::uint64_t current_generation() const { return generation_.load(std::memory_order_acquire); }
  // Binds (a turn id) or unbinds (none) and moves to `generation`.
  void set_binding(std::optional<std::string> turn_id, std::uint64_t generation);
  // Returns once the generation differs from `generation` (at once when it already does).
  boost::asio::awaitable<void> changed_from(std::uint64_t generation) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> turn_id_;
  std::atomic<std::uint64_t> generation_{0};
  common::async::Watch<std::uint64_t> changes_{0};
};

// The agent process registry as the relay sees it.
class RetentionHooks {
 public:
  virtual ~RetentionHooks() = default;
  // The process's turn cell, or none for an unknown or exited process.
  virtual std::shared_ptr<TurnCell> note_request(std::string_view key) = 0;
  // Told when a request of the key is unbound or stale; answers whether to file a report.
  virtual bool refuse(std::string_view key, RetainedStage stage) = 0;
  virtual void latch(std::string_view key, const RetainedLatchEvent& event) = 0;
  virtual void trip_unrewritten_key() = 0;
  virtual void session_report(const std::optional<AccountIdentity>& identity, std::uint64_t version) = 0;
};

// Installs the hooks once for the run; true when this call installed them. A session report
// already kept is passed to the new hooks at once.
bool install_retention_hooks(std::shared_ptr<RetentionHooks> hooks);
// The installed hooks, else the built-in ones (no process known, every refusal reported).
std::shared_ptr<RetentionHooks> retained_hook();

struct RetainedStamp {
  std::string key;
  std::string turn_id;
  std::shared_ptr<TurnCell> entry;
  std::shared_ptr<RetentionHooks> hook;
  std::uint64_t generation = 0;
};

struct RetainedPass {};
struct RetainedRefuse {
  Response response;
};
using RetainedStampResult = std::variant<RetainedPass, RetainedStamp, RetainedRefuse>;

// The retained-process key among the values of `x-vellumo-turn-id`, in arrival order: the first
// value of visible ASCII (and tabs) that, trimmed, starts with "~rp." (the trimmed text).
std::optional<std::string> retained_process_turn_id(std::span<const std::string_view> values);
// `retained_process_turn_id` of the request's `x-vellumo-turn-id` values.
std::optional<std::string> retained_key(const Headers& headers);

// Maps a retained key to its bound turn and rewrites the header; `websocket` for the Responses
// WebSocket upgrade.
RetainedStampResult stamp_retained_request(Request& request, bool websocket);

// WebSocket form: 503 text "retained_process_unbound"; HTTP form: 400 JSON.
Response retained_unbound_reply(bool websocket, const Headers* headers = nullptr);

// True (refuse) when a retained key is still in the request about to be relayed.
bool check_retained_unrewritten_key(const Headers& headers, std::string_view transport);
inline bool report_unrewritten_key(const Headers& headers, std::string_view transport) {
  return check_retained_unrewritten_key(headers, transport);
}

bool retained_stamp_is_stale(const RetainedStamp& stamp);
void report_retained_generation_mismatch(const RetainedStamp& stamp, RetainedStage stage);
inline void retained_generation_mismatch(const RetainedStamp& stamp, RetainedStage stage) {
  report_retained_generation_mismatch(stamp, stage);
}
// Before an HTTP send: a stale stamp is reported and answered with the HTTP form.
std::optional<Response> check_retained_generation(const std::optional<RetainedStamp>& stamp, const Headers& headers);

void retained_latch(const RetainedStamp& stamp, const RetainedLatchEvent& event);
void latch_if_stamped(const std::optional<RetainedStamp>& stamp, const RetainedLatchEvent& event);
void note_retained_leg_close(const RetainedStamp& stamp, std::string_view reason);

// Records the stored session (token or none) under the store's version; an older or equal
// version than the one kept is dropped.
void retain_session_report(const std::optional<std::string>& token, std::uint64_t version);

namespace detail {
// Empties the hook slot and the session stamp (tests only).
void reset_retained_state();
}  // namespace detail

}  // namespace vellumo::core::server::model_relay
