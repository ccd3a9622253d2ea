/*
 * Turns a retained process key in a request's turn header into the turn bound at that moment, and
 * refuses the request when no usable binding exists. The resulting stamp keeps the cell, the hooks
 * and the generation it saw, so a later step can compare generations and refuse work for a turn
 * the process has left. Stamping comes first; the unrewritten-key and generation checks follow,
 * before anything is sent. The hook slot and the latest session report are process-wide, so
 * reports that arrive before the hooks are installed wait there for them.
 */
#include "src/core/server/model_relay/retained_sessions.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/text/ascii.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/model_relay/relay_log_fields.h"
#include "src/core/server/model_relay/upstream_ws_request.h"

namespace vellumo::core::server::model_relay {

namespace {

// Indexed by the enumerator's number, so order and length must follow `RetainedStage`: `http_send`
// is 3 and reads the fourth entry. The table below follows `RetainedLatchEvent::Kind` in the same
// way.
constexpr std::array<std::string_view, 4> kStageNames = {"unbound", "handshake", "frame", "http_send"};
constexpr std::array<std::string_view, 6> kLatchNames = {"http_post",        "payload_wall_fallback",
                                                         "relay_426",        "relay_non_101",
                                                         "upstream_non_101", "generation_mismatch_close"};

// Stands in until the registry installs its hooks: no process is known and every refusal is
// reported.
class BuiltInRetentionHooks final : public RetentionHooks {
 public:
  // No cell means `stamp_retained_request` answers a request with a single, retained key as
  // unbound.
  std::shared_ptr<TurnCell> note_request(std::string_view) override { return nullptr; }
  bool refuse(std::string_view, RetainedStage) override { return true; }
  void latch(std::string_view, const RetainedLatchEvent&) override {}
  void trip_unrewritten_key() override {}
  void session_report(const std::optional<AccountIdentity>&, std::uint64_t) override {}
};

// An empty identity is a real report, made without a token or with one that yielded no identity.
// It differs from having no stamp, which means nothing has been reported yet.
struct SessionStamp {
  std::optional<AccountIdentity> identity;
  std::uint64_t version = 0;
};

// The hook slot and the session stamp share one lock, so that a report and the installation
// of the hooks cannot pass each other: the hooks see every kept report exactly in version order.
struct RetainedState {
  std::mutex mutex;  // the session-stamp lock; also serialises the installation
  // Read without the lock, so that hooks may call back into the relay from `session_report`.
  std::atomic<std::shared_ptr<RetentionHooks>> installed;
  std::optional<SessionStamp> stamp;
};

RetainedState& retained_state() {
  static RetainedState state;
  return state;
}

// Never null, which lets callers of `retained_hook` use the result unchecked.
const std::shared_ptr<RetentionHooks>& built_in_hooks() {
  static const std::shared_ptr<RetentionHooks> hooks = std::make_shared<BuiltInRetentionHooks>();
  return hooks;
}

std::string_view transport_of(bool websocket) { return websocket ? "ws" : "http"; }

// The request id of the JSON refusal: `x-request-id`, else `x-vellumo-request-id`, else "local-proxy".
std::string refusal_request_id(const Headers* headers) {
  if (!headers) return "local-proxy";
  return header_either(*headers, "x-request-id", "x-vellumo-request-id").value_or("local-proxy");
}

// The warning is logged for each refusal, while the hooks decide whether a handled report is filed
// too. No headers are passed on, so the HTTP form of this reply carries "local-proxy" as its
// request id.
RetainedRefuse refuse_unbound(std::string_view key, bool websocket) {
  const std::string detail =
      fmt::format("stage=unbound transport={} key_hash={}", transport_of(websocket), log_key_hash(key));
  spdlog::warn("[agent-messages] retained_unbound_request {}", detail);
  if (retained_hook()->refuse(key, RetainedStage::unbound)) {
    logging::report_handled_warning("agent_proxy", "retained_process_unbound_request", detail);
  }
  return RetainedRefuse{retained_unbound_reply(websocket)};
}

}  // namespace

std::string_view retained_stage_name(RetainedStage stage) { return kStageNames[static_cast<std::size_t>(stage)]; }
std::string_view retained_latch_event_name(RetainedLatchEvent::Kind kind) {
  return kLatchNames[static_cast<std::size_t>(kind)];
}

TurnCell::Binding TurnCell::binding() const {
  // The lock makes turn id and generation come from the same `set_binding` call. It also provides
  // the ordering, so a relaxed load is enough here.
  std::lock_guard lock(mutex_);
  return Binding{turn_id_, generation_.load(std::memory_order_relaxed)};
}

// The caller picks the generation and nothing here checks that it grows. Staleness is tested by
// inequality, so each rebinding needs a number not used before, or an old stamp would pass as
// current. Publishing to the watch under the lock keeps waiters' values in the order of the
// bindings.
void TurnCell::set_binding(std::optional<std::string> turn_id, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  turn_id_ = std::move(turn_id);
  generation_.store(generation, std::memory_order_release);
  changes_.set(generation);
}

boost::asio::awaitable<void> TurnCell::changed_from(std::uint64_t generation) const {
  auto receiver = changes_.subscribe();
  auto changed = receiver.wait_until([generation](std::uint64_t now) { return now != generation; });
  co_await std::move(changed);
}

bool install_retention_hooks(std::shared_ptr<RetentionHooks> hooks) {
  if (!hooks) return false;
  auto& state = retained_state();
  std::lock_guard lock(state.mutex);
  if (state.installed.load()) return false;
  // Stored before the kept report is replayed, so hooks that call `retained_hook` from
  // `session_report` already find themselves. The mutex is held during that call and isn't
  // recursive: `session_report` must not call `retain_session_report` or install hooks.
  state.installed.store(hooks);
  if (state.stamp) hooks->session_report(state.stamp->identity, state.stamp->version);
  return true;
}

// The returned pointer shares ownership, so the hooks outlive a reset of the slot for as long as a
// caller or stamp holds them.
std::shared_ptr<RetentionHooks> retained_hook() {
  auto installed = retained_state().installed.load();
  return installed ? installed : built_in_hooks();
}

// Values that fail the character test or lack the prefix are skipped, not treated as errors:
// "t-1", "~rp.a", "~rp.b" gives "~rp.a".
std::optional<std::string> retained_process_turn_id(std::span<const std::string_view> values) {
  for (const std::string_view value : values) {
    if (!is_visible_ascii(value)) continue;
    const std::string_view trimmed = common::text::trim(value);
    if (trimmed.starts_with(kRetainedKeyPrefix)) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> retained_key(const Headers& headers) {
  const auto values = headers.all(kTurnIdHeader);
  return retained_process_turn_id(values);
}

RetainedStampResult stamp_retained_request(Request& request, bool websocket) {
  auto key = retained_key(request.headers);
  if (!key) return RetainedPass{};
  // The model list is let through without a binding, its header unchanged.
  if (request.method == "GET" && request.path() == "/v1/models") return RetainedPass{};
  // Several values are ambiguous even if just one is a key, so "t-1" with "~rp.a" is refused
  // before the registry is asked.
  if (request.headers.all(kTurnIdHeader).size() > 1) return refuse_unbound(*key, websocket);

  auto hook = retained_hook();
  std::shared_ptr<TurnCell> entry = hook->note_request(*key);
  if (!entry) return refuse_unbound(*key, websocket);
  // One snapshot supplies both the header and the stamp. If the process is rebound right after,
  // the stamp holds the older generation and the later checks notice.
  const TurnCell::Binding binding = entry->binding();
  // The turn id is about to become a header value, so it has to pass the same character test as
  // incoming ones.
  if (!binding.turn_id || !is_visible_ascii(*binding.turn_id)) return refuse_unbound(*key, websocket);

  Headers rewritten;
  for (const auto& [name, value] : request.headers.fields()) {
    if (name != kTurnIdHeader) rewritten.add(name, value);
  }
  rewritten.add(std::string(kTurnIdHeader), *binding.turn_id);
  // Assigned after the loop, since `name` and `value` refer into the old headers. `key` is its own
  // string and survives the replacement.
  request.headers = std::move(rewritten);

  spdlog::info("[agent-messages] retained_stamp transport={} key_hash={} turn_id_hash={} generation={}",
               transport_of(websocket), log_key_hash(*key), log_key_hash(*binding.turn_id), binding.generation);
  return RetainedStamp{*key, *binding.turn_id, std::move(entry), std::move(hook), binding.generation};
}

Response retained_unbound_reply(bool websocket, const Headers* headers) {
  if (websocket) return plain_text_response(503, "retained_process_unbound");
  nlohmann::json body = {{"error_code", "retained_process_unbound"},
                         {"message", "This agent process is not bound to a turn."},
                         {"request_id", refusal_request_id(headers)},
                         {"retryable", true}};
  // The request id may come from a client header. With the default handler, invalid UTF-8 in it
  // would make `dump` throw; here the bad bytes are replaced.
  return json_response(400, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Finding a key here means the rewrite did not take place for this request. Unlike the refusals,
// this is reported without asking the hooks first.
bool check_retained_unrewritten_key(const Headers& headers, std::string_view transport) {
  const std::optional<std::string> key = retained_key(headers);
  if (!key) return false;
  const std::string detail = fmt::format("transport={} key_hash={}", transport, log_key_hash(*key));
  spdlog::error("[agent-messages] retained_unrewritten_key {}", detail);
  logging::report_handled_error_with_detail("agent_proxy", "retained_process_unrewritten_key", detail);
  retained_hook()->trip_unrewritten_key();
  return true;
}

// A stamp of generation 4 is stale once the cell shows 5. A stamp without a cell has nothing to
// compare and counts as current.
bool retained_stamp_is_stale(const RetainedStamp& stamp) {
  return stamp.entry && stamp.entry->current_generation() != stamp.generation;
}

void report_retained_generation_mismatch(const RetainedStamp& stamp, RetainedStage stage) {
  // Read afresh for the log, so it can be newer than the value that revealed the mismatch.
  const std::uint64_t bound = stamp.entry ? stamp.entry->current_generation() : stamp.generation;
  const std::string detail =
      fmt::format("stage={} key_hash={} turn_id_hash={} generation={} bound_generation={}", retained_stage_name(stage),
                  log_key_hash(stamp.key), log_key_hash(stamp.turn_id), stamp.generation, bound);
  spdlog::warn("[agent-messages] retained_generation_mismatch {}", detail);
  // The stop is recorded under the turn the request was stamped for, not the one bound now.
  record_unbound_stop(stamp.turn_id, records::RecordedTurnStop{"retained_process_unbound",
                                                               std::string(retained_stage_name(stage)), true,
                                                               std::nullopt, std::nullopt});
  // The hooks that issued the stamp are preferred, so the refusal reaches the registry that knows
  // the key.
  auto hook = stamp.hook ? stamp.hook : retained_hook();
  if (hook->refuse(stamp.key, stage)) {
    logging::report_handled_warning("agent_proxy", "retained_process_generation_mismatch", detail);
  }
}

std::optional<Response> check_retained_generation(const std::optional<RetainedStamp>& stamp, const Headers& headers) {
  if (!stamp || !retained_stamp_is_stale(*stamp)) return std::nullopt;
  report_retained_generation_mismatch(*stamp, RetainedStage::http_send);
  return retained_unbound_reply(false, &headers);
}

void retained_latch(const RetainedStamp& stamp, const RetainedLatchEvent& event) {
  spdlog::info("[agent-messages] retained_latch event={} key_hash={} turn_id_hash={} generation={}",
               retained_latch_event_name(event.kind), log_key_hash(stamp.key), log_key_hash(stamp.turn_id),
               stamp.generation);
  auto hook = stamp.hook ? stamp.hook : retained_hook();
  hook->latch(stamp.key, event);
}

void latch_if_stamped(const std::optional<RetainedStamp>& stamp, const RetainedLatchEvent& event) {
  if (stamp) retained_latch(*stamp, event);
}

void note_retained_leg_close(const RetainedStamp& stamp, std::string_view reason) {
  spdlog::info("[agent-messages] retained_leg_close reason={} key_hash={} turn_id_hash={} generation={}", reason,
               log_key_hash(stamp.key), log_key_hash(stamp.turn_id), stamp.generation);
}

// The token is decoded before the lock is taken, which keeps that work out of the critical
// section.
void retain_session_report(const std::optional<std::string>& token, std::uint64_t version) {
  std::optional<AccountIdentity> identity;
  if (token) identity = session_identity_from_token(*token);
  auto& state = retained_state();
  std::lock_guard lock(state.mutex);
  // With version 5 kept, 3 and another 5 are dropped and 6 replaces it. The first report is kept
  // whatever its version, even 0.
  if (state.stamp && state.stamp->version >= version) {
    spdlog::info("[agent-messages] stale session report dropped version={}", version);
    return;
  }
  state.stamp = SessionStamp{identity, version};
  // Called under the lock so that two reports cannot reach the hooks in reverse order. Without
  // hooks, the stamp stays for `install_retention_hooks` to deliver.
  if (auto installed = state.installed.load()) installed->session_report(identity, version);
}

namespace detail {
void reset_retained_state() {
  auto& state = retained_state();
  std::lock_guard lock(state.mutex);
  state.installed.store(nullptr);
  state.stamp.reset();
}
}  // namespace detail

}  // namespace vellumo::core::server::model_relay
