/*
 * Answers a WebSocket upgrade by connecting to the services first, then relays between the two
 * sockets until some event ends the session. upgrade_responses_websocket goes through token wait,
 * key recheck and connect, and passes the open connection to pump_responses_websocket through the
 * 101 answer's take_over callback. In the pump, small feeder coroutines turn messages from both
 * legs, timer ticks and a turn change into events on one channel, and a single loop handles them
 * one at a time. What ends the loop is kept as an outcome in the stats, and the closing steps
 * follow from that outcome.
 */
#include "src/core/server/model_relay/ws_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <variant>

#include "common/async/channel.h"
#include "common/async/notify.h"
#include "common/async/race.h"
#include "common/async/task_set.h"
#include "common/async/timer.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/payload_fallback.h"
#include "src/core/server/model_relay/relay_answers.h"
#include "src/core/server/model_relay/relay_bearer.h"
#include "src/core/server/model_relay/relay_headers.h"
#include "src/core/server/model_relay/relay_waits.h"
#include "src/core/server/model_relay/turn_diagnostics.h"
#include "src/core/server/model_relay/request_summary.h"
#include "src/core/server/model_relay/turn_stops.h"
#include "src/core/server/model_relay/turn_stores.h"
#include "src/core/server/model_relay/upstream_ws_request.h"
#include "src/core/server/model_relay/ws_frames.h"
#include "src/core/server/model_relay/ws_relay_stats.h"
#include "src/core/server/otel_export/turn_traces.h"
#include "src/core/state/exit_flag.h"

namespace vellumo::core::server::model_relay {

using namespace detail;

namespace {

constexpr std::string_view kRoute = "/v1/responses";
constexpr std::string_view kTransport = "websocket";

// The reference may point at the clock held by the settings, so it must not be used after they are
// gone; the pump therefore takes it from its own copy of the settings.
const common::Clock& clock_of(const RelaySettings& settings) {
  return settings.clock ? *settings.clock : common::system_clock();
}

// Without an authority there is nobody to tell, and the call does nothing. The stage names the
// point at which the key's end was noticed.
void report_identity(const RelaySettings& settings, std::string_view stage) {
  if (settings.authority) settings.authority->report_identity_changed(stage, kRoute, kTransport);
}

// Sends a Close on a leg, giving up after five seconds.
asio::awaitable<void> close_leg(const common::Clock& clock, std::shared_ptr<UpstreamWebSocket> leg, CloseFrame close) {
  WsMessage message;
  message.kind = WsMessage::Kind::close;
  message.close = std::move(close);
  auto send_awaitable = leg->send(std::move(message));
  auto sent = co_await common::async::with_timeout(clock, kWsCloseLimit, std::move(send_awaitable));
  // An empty result means the time limit came first, and the leg is then cut off. A send that
  // finished with an error still has a result, so it does not lead to the abort here.
  if (!sent) leg->abort();
}

// What the session's loop waits for: a message (or the end) from either leg, or a liveness tick.
struct FromAgent {
  UpstreamWsItem item;
};
struct FromApi {
  UpstreamWsItem item;
};
struct LivenessTick {};
struct RetainedChanged {};
using SessionEvent = std::variant<FromAgent, FromApi, LivenessTick, RetainedChanged>;

// Reads one leg into the loop. The next message is read only once the loop has handled the last
// (`handled`), so each direction holds at most one message the other side has not taken yet.
template <typename Tag>
asio::awaitable<void> feed_leg(std::shared_ptr<UpstreamWebSocket> leg, common::async::Channel<SessionEvent> events,
                               common::async::Notify handled) {
  // The end of a leg, whether an error or a Close message, is passed on as a last event before the
  // feeder stops, so the loop learns of it. A failed send on the channel means the loop has closed
  // it, and the feeder stops without reading again.
  for (;;) {
    UpstreamWsItem item = co_await leg->receive();
    const bool ended = !item.has_value() || item->kind == WsMessage::Kind::close;
    // Named, not a temporary of the await: g++ 12 destroys such temporaries twice.
    SessionEvent event(Tag{std::move(item)});
    auto sending = events.send(std::move(event));
    if (!co_await std::move(sending)) co_return;
    if (ended) co_return;
    co_await handled.wait();
  }
}

// Lets the leg's feeder read on when the loop is done with its message, however the loop's turn ends.
struct HandledOnExit {
  common::async::Notify handled;
  ~HandledOnExit() { handled.notify_one(); }
};

// Tells the loop when the retained process's turn binding moves away from the session's.
asio::awaitable<void> watch_retained(std::shared_ptr<TurnCell> cell, std::uint64_t generation,
                                     common::async::Channel<SessionEvent> events) {
  // A single event is enough because the loop ends the session on it. The result of the send is
  // ignored, since this coroutine finishes either way.
  auto changed = cell->changed_from(generation);
  co_await std::move(changed);
  SessionEvent event(RetainedChanged{});
  auto sending = events.send(std::move(event));
  co_await std::move(sending);
}

// The next sleep starts only after the channel has taken the last tick, so a busy loop does not
// build up a backlog of ticks. The clock is passed as a pointer and must outlive this coroutine,
// which the pump ensures by joining its feeders before it returns.
asio::awaitable<void> tick_liveness(const common::Clock* clock, common::async::Channel<SessionEvent> events) {
  for (;;) {
    co_await common::async::sleep_for(*clock, kLivenessTick);
    SessionEvent tick(LivenessTick{});
    auto sending = events.send(std::move(tick));
    if (!co_await std::move(sending)) co_return;
  }
}

constexpr std::chrono::seconds kHandshakeRetryLimit{20};

// Runs `op` until `deadline` on `clock` when there is one: none when the deadline came first.
template <typename T>
asio::awaitable<std::optional<T>> within_retry_deadline(const common::Clock& clock,
                                                        std::optional<common::MonotonicTime> deadline,
                                                        asio::awaitable<T> op) {
  // The time left is worked out when the operation is awaited, not when the deadline was set. With
  // a deadline at 120 s, a token wait that begins at 100 s gets 20 s, and a connect that begins at
  // 108 s gets the remaining 12 s. A deadline already past gives zero rather than a negative
  // duration.
  if (!deadline) co_return co_await std::move(op);
  const auto now = clock.monotonic_now();
  const auto left = *deadline > now ? *deadline - now : std::chrono::nanoseconds(0);
  auto bounded = co_await common::async::with_timeout(clock, left, std::move(op));
  if (!bounded) co_return std::nullopt;
  co_return std::move(*bounded);
}

// Holds its members by value, settings and credential included, because the session runs on after
// the upgrade coroutine and its reference parameters are gone. The pump's own references point
// into this object in its coroutine frame.
struct SessionInput {
  std::shared_ptr<UpstreamWebSocket> api;
  std::optional<std::string> turn_id;
  std::optional<std::string> client_request_id;
  AgentCredential credential;
  std::optional<RetainedStamp> retained;
  RelaySettings settings;
  TurnTrace span;  // the upgrade's span: ended with 101 when the session ends
};

// Sends one message to a leg unless the key's signal fires first.
enum class Sent { ok, failed, revoked };
asio::awaitable<Sent> forward(const AgentCredential& credential, UpstreamWebSocket& leg, WsMessage message) {
  auto send_awaitable = leg.send(std::move(message));
  auto sent = co_await unless_revoked(credential, std::move(send_awaitable));
  if (!sent) co_return Sent::revoked;
  // The inner value is the send's error, so a set one means the write failed. Callers must keep
  // this apart from revoked, where the write was cut off and the leg may hold half a frame.
  co_return *sent ? Sent::failed : Sent::ok;
}

// Runs one session from the taken connection to the end of both legs. It has three stages: accept
// the agent's side, relay in the event loop, then close according to the recorded outcome. The
// feeders start only after the accept succeeded, so the two early returns have nothing to join.
asio::awaitable<void> pump_responses_websocket(SessionInput input, TakenConnection taken) {
  const common::Clock& clock = clock_of(input.settings);
  const AgentCredential& credential = input.credential;
  auto accept_agent_websocket_awaitable = accept_agent_websocket(std::move(taken));
  auto accepted = co_await unless_revoked(credential, std::move(accept_agent_websocket_awaitable));
  // An empty outer result means the key's signal fired before the agent's side was ready. There is
  // no agent leg yet, so only the services' leg gets a Close.
  if (!accepted) {
    report_identity(input.settings, "ws_pending_upgrade");
    {
      auto closing = close_leg(clock, input.api, session_ended_close());
      co_await std::move(closing);
    }
    logging::turn_trace_finish_http(input.span, 101);
    co_return;
  }
  // Here the accept itself failed, which is an error on the agent's side and not a revocation. The
  // services' leg is dropped without a Close.
  if (!*accepted) {
    spdlog::warn("[agent-messages] websocket upgrade on Vudod side failed: {}", ws_error_text(accepted->error()));
    input.api->abort();
    logging::turn_trace_finish_http(input.span, 101);
    co_return;
  }
  std::shared_ptr<UpstreamWebSocket> agent = std::move(**accepted);
  std::shared_ptr<UpstreamWebSocket> api = input.api;

  WsRelayStats stats = ws_relay_stats_new(clock);
  LivenessState liveness;
  // Keeps the size of the latest such message, and stays empty until one is seen. The payload
  // record made when the services close the leg reads it.
  std::optional<std::uint64_t> request_bytes;  // a "response.create" went up, this large
  // Names the leg whose write was cut off by the key's signal. That leg gets no Close later, since
  // a Close frame written after half a message would not be readable as one.
  enum class Interrupted { none, api, agent };
  Interrupted interrupted = Interrupted::none;
  const auto outcome = [&](WsRelayOutcome value) { ws_stats_set_outcome(stats, value); };

  // The feeders share this one channel, so the loop sees their events in a single order and needs
  // no locking for its local state.
  common::async::Channel<SessionEvent> events(1);
  auto executor = co_await asio::this_coro::executor;
  common::async::TaskSet feeders(executor);
  common::async::Notify agent_handled;
  common::async::Notify api_handled;
  feeders.spawn(feed_leg<FromAgent>(agent, events, agent_handled));
  feeders.spawn(feed_leg<FromApi>(api, events, api_handled));
  feeders.spawn(tick_liveness(&clock, events));
  // A session without a retained entry has no turn binding to watch, so this feeder is not started
  // for it.
  if (input.retained && input.retained->entry) {
    feeders.spawn(watch_retained(input.retained->entry, input.retained->generation, events));
  }

  bool relaying = true;
  while (relaying) {
    // The receive is raced against the key's signal too, so a revocation ends an idle session
    // without waiting for the next message or tick.
    auto next = co_await unless_revoked(credential, events.receive());
    if (!next) {
      outcome(WsRelayOutcome::relay_key_revoked);
      break;
    }
    // No event means the channel has ended. No outcome is set here; the default after the loop
    // covers this case.
    if (!*next) break;
    SessionEvent event = std::move(**next);

    if (std::holds_alternative<RetainedChanged>(event)) {
      outcome(WsRelayOutcome::retained_turn_end);
      break;
    }

    if (auto* from_agent = std::get_if<FromAgent>(&event)) {
      // Lives to the end of this branch, across the awaited forward below. The agent's feeder
      // therefore reads the next message only after this one was written to the services, which
      // passes a slow services' leg on to the agent as backpressure.
      HandledOnExit on_exit{agent_handled};
      if (!from_agent->item) {
        const auto& error = from_agent->item.error();
        // The oversized message never arrives whole, so its true size is unknown. The record uses
        // the limit plus one, the smallest size that breaks the limit. The session still ends
        // through the error cases below.
        if (error == boost::beast::websocket::error::message_too_big && input.turn_id) {
          record_turn_payload_too_large(*input.turn_id);
          if (input.client_request_id) {
            logging::record_payload_fallback(*input.client_request_id, *input.turn_id, 1, kWsMessageLimit + 1,
                                             static_cast<std::uint8_t>(WallEvidence::relay_ceiling));
          }
        }
        // The order of these cases matters for the logs: a reset at teardown and an ordinary end
        // of stream are kept apart first, and what is left is warned about and reported as a
        // receive error.
        if (is_teardown_reset(error)) {
          spdlog::info("[agent-messages-ws] vudod websocket teardown reset: {}", ws_error_text(error));
          outcome(WsRelayOutcome::vudod_eof);
        } else if (error == boost::asio::error::operation_aborted || error == boost::asio::error::eof) {
          outcome(WsRelayOutcome::vudod_stream_end);
        } else {
          spdlog::warn("[agent-messages-ws] vudod websocket recv error: {}", ws_error_text(error));
          logging::report_handled_warning("agent_proxy", "ws_vudod_recv_error", ws_error_text(error));
          outcome(WsRelayOutcome::vudod_recv_error);
        }
        break;
      }
      WsMessage message = std::move(*from_agent->item);
      // Checked for each message before it is counted or sent, so a message read after the turn
      // moved on does not reach the services. Text and binary messages are reported as a mismatch,
      // while Close and other control messages only latch the event.
      if (input.retained && retained_stamp_is_stale(*input.retained)) {
        if (message.kind == WsMessage::Kind::text || message.kind == WsMessage::Kind::binary) {
          report_retained_generation_mismatch(*input.retained, RetainedStage::frame);
        } else {
          retained_latch(*input.retained,
                         RetainedLatchEvent{RetainedLatchEvent::Kind::generation_mismatch_close, std::nullopt});
        }
        outcome(WsRelayOutcome::retained_generation_mismatch);
        break;
      }
      ws_leg_count(stats.vudod, message);
      // This searches the raw text for the quoted name and does not parse the JSON. Binary
      // messages are not looked at.
      if (message.kind == WsMessage::Kind::text && message.payload.find("\"response.create\"") != std::string::npos) {
        ws_stats_note_request(stats);
        request_bytes = message.payload.size();
        if (input.turn_id) {
          record_turn_request_size(*input.turn_id, message.payload.size());
          report_first_request(*input.turn_id, summarize_ws_frame(message.payload), "websocket", unix_ms_now(clock));
        }
      }
      // Read before the message is moved into forward; afterwards its kind could no longer be
      // relied on.
      const bool close = message.kind == WsMessage::Kind::close;
      auto forward_awaitable = forward(credential, *api, std::move(message));
      Sent sent = co_await std::move(forward_awaitable);
      if (sent == Sent::revoked) {
        outcome(WsRelayOutcome::relay_key_revoked);
        // The write to the services was under way when the key's signal fired, so the closing
        // steps must leave out the Close on that leg.
        interrupted = Interrupted::api;
        break;
      }
      if (sent == Sent::failed) {
        outcome(WsRelayOutcome::api_send_failed);
        break;
      }
      // The Close has been passed on by now, so the other leg has seen it before the session ends.
      // Testing this before the forward would lose the sender's code and reason.
      if (close) {
        outcome(WsRelayOutcome::vudod_close_frame);
        break;
      }
      continue;
    }

    if (auto* from_api = std::get_if<FromApi>(&event)) {
      // The same hold as on the agent's side: the services are read again only once this message
      // is with the agent, or was dropped as a liveness answer.
      HandledOnExit on_exit{api_handled};
      if (!from_api->item) {
        const auto& error = from_api->item.error();
        if (is_teardown_reset(error)) {
          spdlog::info("[agent-messages-ws] api websocket teardown reset: {}", ws_error_text(error));
          outcome(WsRelayOutcome::api_recv_error);
        } else if (error == boost::asio::error::operation_aborted || error == boost::asio::error::eof) {
          outcome(WsRelayOutcome::api_stream_end);
        } else {
          spdlog::warn("[agent-messages-ws] api websocket recv error: {}", ws_error_text(error));
          logging::report_handled_warning("agent_proxy", "ws_api_recv_error", ws_error_text(error));
          outcome(WsRelayOutcome::api_recv_error);
        }
        break;
      }
      WsMessage message = std::move(*from_api->item);
      // The liveness state has to see the message before the filter on the next line, or the
      // answer to the relay's own ping would be dropped unnoticed. Such an answer is neither
      // counted nor forwarded, because the agent did not send the ping.
      liveness.note_message(message);
      if (is_liveness_pong(message)) continue;
      ws_stats_note_api_message(stats, message);
      // Also a plain text search, not a parse. The message is recorded for the turn and still
      // forwarded unchanged.
      if (message.kind == WsMessage::Kind::text && input.turn_id &&
          message.payload.find("\"error\"") != std::string::npos) {
        record_turn_upstream_error(*input.turn_id, std::string_view(message.payload));
      }
      if (message.kind == WsMessage::Kind::close) {
        const ReceivedClose received = received_close(message);
        // A Close without a code tells nothing about its cause, so the diagnostics are skipped for
        // it. It is forwarded to the agent all the same.
        if (received.code) {
          if (is_payload_too_large_close(received) && input.turn_id) record_turn_payload_too_large(*input.turn_id);
          if (auto label = api_restart_label(received)) {
            spdlog::info(
                "[agent-messages-ws] api_service_restart_close turn_id={} reason_class={} "
                "diagnostic_schema=app_proxy_transport_v1",
                input.turn_id ? log_key_hash(*input.turn_id) : std::string("none"), *label);
            if (input.turn_id) record_turn_service_restart(*input.turn_id, *label);
          }
          if (input.client_request_id) {
            if (auto wall_class = payload_wall_close_class(received)) {
              // The request count and size come from request_bytes: after a request of 5000 bytes
              // they are 1 and 5000, and before any request both are 0.
              logging::record_payload_fallback(*input.client_request_id, input.turn_id.value_or(""),
                                               request_bytes ? 1 : 0, request_bytes.value_or(0), *wall_class);
            }
          }
        }
      }
      const bool close = message.kind == WsMessage::Kind::close;
      auto forward_awaitable = forward(credential, *agent, std::move(message));
      Sent sent = co_await std::move(forward_awaitable);
      // The mirror of the other direction: the agent's leg was being written, so that leg goes
      // without a Close.
      if (sent == Sent::revoked) {
        outcome(WsRelayOutcome::relay_key_revoked);
        interrupted = Interrupted::agent;
        break;
      }
      if (sent == Sent::failed) {
        outcome(WsRelayOutcome::vudod_send_failed);
        break;
      }
      if (close) {
        outcome(WsRelayOutcome::api_close_frame);
        break;
      }
      continue;
    }

    // Liveness tick.
    switch (liveness.tick(clock.monotonic_now())) {
      case LivenessAction::skip:
      case LivenessAction::wait: break;
      case LivenessAction::send: {
        WsMessage ping;
        ping.kind = WsMessage::Kind::ping;
        // A pong carries back the payload of its ping, so the marker lets is_liveness_pong tell
        // the answer to this ping from other pongs.
        ping.payload = std::string(kLivenessMarker);
        auto send_awaitable = api->send(std::move(ping));
        // The result has three layers. An empty outer value means the key was revoked, an empty
        // middle one means the ping was not written within the limit, and a set error inside means
        // the write failed. They must be tested in this order, since each layer is only readable
        // when the one around it is filled.
        auto written = co_await unless_revoked(
            credential, common::async::with_timeout(clock, kLivenessPongLimit, std::move(send_awaitable)));
        if (!written) {
          outcome(WsRelayOutcome::relay_key_revoked);
          interrupted = Interrupted::api;
          relaying = false;
        } else if (!*written) {
          report_ws_api_unresponsive("liveness ping could not be written");
          outcome(WsRelayOutcome::api_unresponsive);
          relaying = false;
        } else if (**written) {
          outcome(WsRelayOutcome::api_send_failed);
          relaying = false;
        }
        break;
      }
      case LivenessAction::unanswered:
        report_ws_api_unresponsive("liveness ping unanswered");
        outcome(WsRelayOutcome::api_unresponsive);
        relaying = false;
        break;
    }
  }
  // Covers the exit where the channel ended without an outcome, and makes the dereference below
  // valid.
  if (!stats.outcome) outcome(WsRelayOutcome::api_stream_end);
  // The feeders are stopped before the closing steps, so no further message is taken into the
  // session while the legs are shut down. They are joined only at the very end, once the legs have
  // been aborted.
  events.close();
  feeders.cancel_all();

  const WsRelayOutcome ended = *stats.outcome;
  std::optional<std::string_view> retained_reason;
  if (ended == WsRelayOutcome::retained_turn_end) retained_reason = "turn_end";
  if (ended == WsRelayOutcome::retained_generation_mismatch) retained_reason = "generation_mismatch";
  // An empty value means this outcome calls for no Close towards the services; their leg is then
  // only aborted.
  std::optional<CloseFrame> api_close =
      upstream_close_frame(ended, input.turn_id ? std::optional<std::string_view>(*input.turn_id) : std::nullopt,
                           state::application_exiting());
  if (api_close && (api_close->code == 1001 || api_close->code == 4020)) {
    note_api_leg_close_labelled(input.turn_id ? std::optional<std::string_view>(*input.turn_id) : std::nullopt,
                                *api_close);
  }
  if (ended == WsRelayOutcome::relay_key_revoked) report_identity(input.settings, "ws_stream");

  // The legs are closed one after the other, the services first, each within its own limit of five
  // seconds, so this takes about ten seconds at worst. The lambda is a coroutine that captures by
  // reference and must stay a named local until it has finished. It returns a value so that an
  // empty result from unless_revoked can only mean revocation.
  auto closing = [&]() -> asio::awaitable<bool> {
    if (ended == WsRelayOutcome::relay_key_revoked) {
      if (interrupted != Interrupted::api) {
        auto leg = close_leg(clock, api, session_ended_close());
        co_await std::move(leg);
      }
      if (interrupted != Interrupted::agent) {
        auto leg = close_leg(clock, agent, session_ended_close());
        co_await std::move(leg);
      }
    } else {
      if (api_close) {
        auto api_leg = close_leg(clock, api, *api_close);
        co_await std::move(api_leg);
      }
      // A session ended by its retained turn tells the agent so in the Close. Other endings use
      // 1000, the normal closure code.
      auto leg = close_leg(clock, agent, retained_reason ? turn_end_close() : CloseFrame{1000, ""});
      co_await std::move(leg);
    }
    co_return true;
  };
  // A revocation during the close abandons it (the key's signal has already fired for a revoked
  // session, so that case closes without the race).
  if (ended == WsRelayOutcome::relay_key_revoked) {
    co_await closing();
  } else if (!co_await unless_revoked(credential, closing())) {
    report_identity(input.settings, "ws_teardown");
  }
  // close_leg sends a Close but does not wait for the peer's answer, so both sockets are cut here
  // whatever happened above.
  api->abort();
  agent->abort();
  if (retained_reason && input.retained) note_retained_leg_close(*input.retained, *retained_reason);
  ws_relay_closed(stats, input.span, input.turn_id ? std::optional<std::string_view>(*input.turn_id) : std::nullopt);
  logging::turn_trace_finish_http(input.span, 101);
  // Must come last: the feeders hold the clock's address and share the channel, so the frame has
  // to live until they have finished.
  co_await feeders.join();
}

// Accepts a non-empty value of printable ASCII, spaces and tabs. A missing key, a line feed, 0x7F
// or a byte of 0x80 and above fails. The length and the encoding are not looked at here.
bool usable_websocket_key(const Headers& headers) {
  auto key = headers.find("sec-websocket-key");
  if (!key || key->empty()) return false;
  for (unsigned char c : *key) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

Response refuse(std::optional<std::string_view> transient_reason, const std::optional<RetainedStamp>& retained,
                const TurnTrace& span) {
  return upstream_unreachable_answer(transient_reason, retained, span);
}

// An unauthorized failure goes out without a transient reason, while other failures pass their
// reason on.
Response refuse_failure(const MintFailure& failure, const std::optional<RetainedStamp>& retained, const TurnTrace& span) {
  if (failure.failure_class == MintFailureClass::unauthorized) return refuse(std::nullopt, retained, span);
  return refuse(std::string_view(failure.reason), retained, span);
}

// The upgrade's span, a child of the turn's open trace; none when the turn has no open trace.
std::shared_ptr<otel_export::TraceSpan> open_websocket_span(const std::optional<std::string>& turn_id,
                                                            const std::string& base_url) {
  if (!turn_id) return nullptr;
  auto context = otel_export::lookup_turn_trace(*turn_id);
  if (!context) return nullptr;
  return otel_export::start_trace_span(std::move(*context), base_url, otel_export::kResponsesWebSocketSpanName);
}

}  // namespace

// Runs the checks that need no network first, then up to two attempts to reach the services, then
// two last checks before the 101. Until that 101 is returned a plain HTTP status can still be
// sent, so refusals belong here and not in the session. The request and settings are references
// and must outlive this coroutine.
asio::awaitable<Response> upgrade_responses_websocket(Request& request, const RelaySettings& settings,
                                                      RelayEntry entry) {
  const auto& retained = entry.retained;
  const AgentCredential& credential = entry.credential;
  const common::Clock& clock = clock_of(settings);
  auto latch = [&](RetainedLatchEvent::Kind kind, std::optional<std::string> key = std::nullopt) {
    latch_if_stamped(retained, RetainedLatchEvent{kind, std::move(key)});
  };

  // Comes before the span is opened, so this refusal has no span to finish. can_take_over matters
  // because the session needs the connection itself and not just a response.
  if (!usable_websocket_key(request.headers) || !request.can_take_over) {
    spdlog::warn("[agent-messages] websocket upgrade missing Sec-WebSocket-Key; 426 fallback");
    latch(RetainedLatchEvent::Kind::relay_426);
    co_return ws_fallback_reply();
  }
  const std::shared_ptr<otel_export::TraceSpan> opened_span = open_websocket_span(entry.turn_id, settings.base_url);
  const TurnTrace span = opened_span;
  const std::optional<std::string> traceparent =
      opened_span ? otel_export::span_traceparent(*opened_span) : std::nullopt;
  const std::optional<std::string> thread = client_request_id(request.headers);
  if (thread) {
    // A payload wall already noted for this client request id sends the agent back to HTTP at
    // once, before a token or a connection is used on it.
    if (auto wall = turn_trace_lookup(*thread)) {
      record_payload_wall_fallback(*thread, *wall,
                                   entry.turn_id ? std::optional<std::string_view>(*entry.turn_id) : std::nullopt);
      latch(RetainedLatchEvent::Kind::payload_wall_fallback, *thread);
      logging::turn_trace_finish_http(span, 426);
      co_return ws_fallback_reply();
    }
  }
  if (report_unrewritten_key(request.headers, "ws")) {
    logging::turn_trace_finish_http(span, 503);
    co_return retained_unbound_reply(true, &request.headers);
  }

  bool retried = false;
  // The retry after a 401 (its token wait and its connect together) ends 20 seconds after it
  // started; the first attempt has no such deadline.
  std::optional<common::MonotonicTime> retry_deadline;
  TokenWaitOutcome token;
  std::optional<ConnectedUpstream> connected;
  // Passes at most twice: the one continue needs retried to be false and sets it to true. Every
  // other path returns or leaves the loop connected.
  for (;;) {
    auto waited = co_await unless_revoked(credential, within_retry_deadline(clock, retry_deadline,
                                                                            wait_token(settings, credential)));
    // The outer layer is empty when the key was revoked, the inner one when the deadline passed.
    // The first attempt has no deadline, so this refusal belongs to the retry.
    if (waited && !*waited) {
      handshake_auth_retry({"mint_failed", "mint_deadline"}, retained.has_value(), entry.turn_id, span);
      co_return refuse(std::string_view("mint_deadline"), retained, span);
    }
    if (!waited) {
      report_identity(settings, retried ? "ws_retry_token" : "ws_token");
      if (retried) handshake_auth_retry({"mint_failed", "key_revoked"}, retained.has_value(), entry.turn_id, span);
      co_return refuse(std::nullopt, retained, span);
    }
    if ((**waited).kind == TokenWaitOutcome::Kind::failed) {
      const MintFailure& failure = (**waited).failure;
      if (!retried) {
        spdlog::warn("[agent-messages] websocket handshake has no upstream token: reason={}", failure.reason);
        co_return refuse_failure(failure, retained, span);
      }
      handshake_auth_retry({"mint_failed", failure.reason}, retained.has_value(), entry.turn_id, span);
      co_return refuse_failure(failure, retained, span);
    }
    token = std::move(**waited);
    // The turn may have moved on during the token wait, so the stamp is checked again before the
    // services are contacted.
    if (retained && retained_stamp_is_stale(*retained)) co_return ws_refuse_generation(*retained, span);

    auto built = build_upstream_ws_request(settings.base_url, request, token_text(token),
                                           traceparent ? std::optional<std::string_view>(*traceparent) : std::nullopt);
    if (!built) {
      spdlog::warn("[agent-messages] websocket upstream request build failed: {}; 426", built.error());
      latch(RetainedLatchEvent::Kind::relay_426);
      logging::turn_trace_finish_http(span, 426);
      co_return ws_fallback_reply();
    }
    if (const ResolvedKey* key = relay_key_of(credential)) {
      // The token wait can be long, so the key is checked afresh just before the connect. A
      // missing authority counts as a rejection, which makes a key that cannot be checked a
      // refused one.
      std::optional<KeyRejection> rejection =
          settings.authority ? settings.authority->recheck_relay_key(*key) : KeyRejection::no_authority;
      if (rejection) {
        spdlog::warn("[agent-messages] relay key no longer authorized before the handshake: reason={}",
                     key_rejection_name(*rejection));
        report_identity(settings, "ws_handshake");
        co_return refuse(std::nullopt, retained, span);
      }
    }
    auto connecting = within_retry_deadline(
        clock, retry_deadline, start_upstream_connect(std::move(*built), entry.turn_id, settings.ws_connector, clock));
    // Two layers again: the outer one is empty when the key's signal ended the connect, the inner
    // one when the retry deadline did.
    std::optional<std::optional<UpstreamConnectOutcome>> bounded;
    bool revoked = false;
    if (const ResolvedKey* key = relay_key_of(credential)) {
      auto key_revoked = [key] { return key->signal.fired(); };
      auto race = common::async::biased_race(std::move(key_revoked), key->signal.wait(),
                                             std::move(connecting));
      auto raced = co_await std::move(race);
      revoked = raced.signalled;
      bounded = std::move(raced.value);
    } else {
      bounded = co_await std::move(connecting);
    }
    // Looked at only when the key was not revoked, so a revocation takes precedence over a
    // deadline that passed at the same time.
    if (!revoked && bounded && !*bounded) {
      handshake_auth_retry({"failed_again", "retry_deadline"}, retained.has_value(), entry.turn_id, span);
      co_return refuse(std::string_view("retry_deadline"), retained, span);
    }
    std::optional<UpstreamConnectOutcome> opened;
    if (bounded && *bounded) opened = std::move(**bounded);
    if (revoked) {
      report_identity(settings, "ws_pending_handshake");
      // The race can report the signal and still carry a finished connect, so the socket must be
      // closed here or it would stay open without a session.
      if (opened && opened->connected) {
        // The services accepted before the key's end was seen: their leg ends with the session.
        auto leg = close_leg(clock, opened->connected->socket, session_ended_close());
        co_await std::move(leg);
        opened->connected->socket->abort();
      }
      co_return refuse(std::nullopt, retained, span);
    }
    if (opened->kind == UpstreamConnectOutcome::Kind::timed_out) {
      if (retried) handshake_auth_retry({"failed_again", "handshake_timeout"}, retained.has_value(), entry.turn_id, span);
      spdlog::warn("[agent-messages] api websocket handshake timed out; 426 so Vudod falls back to HTTP");
      co_return refuse(std::string_view("handshake_timeout"), retained, span);
    }
    const std::optional<unsigned> status =
        opened->error && opened->error->response ? std::optional<unsigned>(opened->error->response->status)
                                                 : std::nullopt;
    // Only a relay key gets the second attempt. With other credentials a 401 goes on to the agent
    // like any other status. If the 401 arrives at 100 s on the clock, the retry has until 120 s.
    if (opened->kind != UpstreamConnectOutcome::Kind::connected && status == 401u && !retried &&
        relay_key_of(credential)) {
      // Has to happen before the loop goes round, because the next pass asks wait_token again.
      drop_refused_token(credential, token, settings.authority);
      retried = true;
      retry_deadline = clock.monotonic_now() + kHandshakeRetryLimit;
      continue;
    }
    if (retried) {
      handshake_auth_retry(classify_retry_result(opened->kind == UpstreamConnectOutcome::Kind::connected, status),
                           retained.has_value(), entry.turn_id, span);
    }
    if (opened->kind != UpstreamConnectOutcome::Kind::connected) {
      // No status means the services gave no HTTP answer at all, and the agent gets 426. When
      // there is a status, the agent is answered from that status further down.
      if (!status) {
        spdlog::warn("[agent-messages] api websocket unreachable ({}); 426 so Vudod falls back to HTTP",
                     opened->error ? error_text_200(opened->error->text) : std::string("no answer"));
        logging::report_handled_warning("agent_proxy", "responses_websocket_upstream_unreachable",
                                        "route=/v1/responses transport=websocket status=426");
        latch(RetainedLatchEvent::Kind::relay_426);
        logging::turn_trace_finish_http(span, 426);
        co_return ws_fallback_reply();
      }
      // Reached with a 401 on the second attempt, so a newly obtained token was refused as well.
      if (*status == 401 && retried) back_off_refused_token(settings, credential, token);
      spdlog::warn("[agent-messages] api websocket handshake returned status={}; relaying to Vudod", *status);
      logging::report_handled_warning("agent_proxy", "responses_websocket_upstream_status",
                                      fmt::format("route=/v1/responses transport=websocket status={}", *status));
      latch(RetainedLatchEvent::Kind::upstream_non_101);
      logging::turn_trace_finish_http(span, *status);
      co_return handshake_rejected_answer(*status);
    }
    connected = std::move(opened->connected);
    break;
  }

  std::shared_ptr<UpstreamWebSocket> api = connected->socket;
  // The connect took time too, so the stamp is checked once more. The services' leg is already
  // open at this point and must be closed before the refusal is returned.
  if (retained && retained_stamp_is_stale(*retained)) {
    report_retained_generation_mismatch(*retained, RetainedStage::handshake);
    auto leg = close_leg(clock, api, turn_end_close());
    co_await std::move(leg);
    api->abort();
    note_retained_leg_close(*retained, "generation_mismatch_handshake");
    logging::turn_trace_finish_http(span, 503);
    co_return retained_unbound_reply(true, &request.headers);
  }
  // The last look at the key before the agent is told 101. From then on the session relies on the
  // key's signal.
  if (const ResolvedKey* key = relay_key_of(credential)) {
    std::optional<KeyRejection> rejection =
        settings.authority ? settings.authority->recheck_relay_key(*key) : KeyRejection::no_authority;
    if (rejection) {
      spdlog::warn("[agent-messages] relay key revoked during the handshake: reason={}", key_rejection_name(*rejection));
      report_identity(settings, "ws_before_101");
      auto leg = close_leg(clock, api, session_ended_close());
      co_await std::move(leg);
      api->abort();
      co_return refuse(std::nullopt, retained, span);
    }
  }

  Response response;
  response.status = 101;
  // The callback moves the contents out of this shared input, so take_over may be called only
  // once. The session runs detached on the socket's executor and reports its end through the span
  // and the logs, not to a caller.
  auto input =
      std::make_shared<SessionInput>(SessionInput{api, entry.turn_id, thread, credential, retained, settings, span});
  response.take_over = [input](TakenConnection taken) {
    auto executor = taken.socket.get_executor();
    asio::co_spawn(executor, pump_responses_websocket(std::move(*input), std::move(taken)), asio::detached);
  };
  co_return response;
}

}  // namespace vellumo::core::server::model_relay
