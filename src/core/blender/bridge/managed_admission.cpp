// Managed operation admission: the owner record, its observation and liveness, reconciliation of
// an owned operation, the gate for ordinary commands and the refusal replies.
#include <spdlog/spdlog.h>

#include "common/async/race.h"
#include "common/async/timer.h"
#include "src/core/blender/bridge/bridge_services.h"
#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::blender {

namespace {

// Passed with the refusal code to the handled-warning reports, so reports raised from here share
// one area.
constexpr std::string_view kManagedArea = "blender_managed_operation";

// Looks up a key inside the reply's "result" object and returns null when the reply, its result or
// the key does not have the expected shape. A key that holds JSON null still gives a non-null
// pointer, which is why callers test is_string first. The pointer points into the reply, so it
// must not outlive or survive a change to it.
const Json* result_member(const Json& reply, std::string_view key) {
  if (!reply.is_object()) return nullptr;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return nullptr;
  auto found = result->find(key);
  return found == result->end() ? nullptr : &*found;
}

// Sets only the connection settings and the control time-out; other fields keep their defaults.
// Exchanges made for admission therefore wait on the short control limit and not on the deadline
// of a full operation.
ManagedTransportConfig admission_config(const SharedBlenderConnection& connection) {
  ManagedTransportConfig config;
  config.settings = connection.settings;
  config.control_timeout = kAdmissionControlTimeout;
  return config;
}

}  // namespace

std::string_view owner_liveness_name(OwnerLiveness liveness) noexcept {
  switch (liveness) {
    case OwnerLiveness::Alive: return "alive";
    case OwnerLiveness::Exited: return "exited";
    case OwnerLiveness::Unknown: return "unknown";
  }
  // Reached only when the value lies outside the enumerators, for instance after a bad cast; it
  // then reads as unknown, the answer that proves nothing.
  return "unknown";
}

SharedBlenderConnection::SharedBlenderConnection(bool managed_enabled, BlenderConnection settings_in,
                                                 const common::Clock& clock_in)
    : settings(std::move(settings_in)), clock(clock_in) {
  managed.enabled = managed_enabled;
}

// Adds the operation deadline to one admission time-out: with a deadline of 30 seconds the result
// is 30 seconds plus kAdmissionControlTimeout.
std::chrono::nanoseconds longest_lock_wait(const SharedBlenderConnection& connection) {
  // The settings are set when the connection is made and never changed.
  return std::chrono::seconds(static_cast<std::int64_t>(connection.settings.operation_deadline_secs)) +
         kAdmissionControlTimeout;
}

SharedConnection new_shared_blender_connection(bool managed_enabled) {
  auto connection = std::make_shared<SharedBlenderConnection>(managed_enabled);
  // The constructor body does not install this probe, and owner_liveness calls it without
  // checking. A connection built directly needs its own function here before its owner can be
  // probed.
  connection->pid_is_alive = [](std::uint32_t pid) { return owner_liveness_of(blender::pid_is_alive(pid)); };
  return connection;
}

// Packs "is something submitted" and "by which process" into one number. Zero means nothing is in
// flight, kInFlightUnknownOwner means a submitted operation whose process is not known, and a
// larger value carries the process id as an offset: process 4120 becomes kInFlightUnknownOwner +
// 4120. A reservation or an unsubmitted ticket still counts as zero.
std::uint64_t in_flight_owner(const ManagedAdmissionState& state) {
  if (state.owned.state != OwnedOperation::State::Ticketed || !state.owned.submitted) return 0;
  if (state.owner_pid) return kInFlightUnknownOwner + *state.owner_pid;
  return kInFlightUnknownOwner;
}

// Publishes the packed value for readers that look only at the cell. It has to run after a change
// to the owned record or to owner_pid, because the cell does not follow the state by itself and
// would go on showing the earlier value.
void update_shared_bridge_state(SharedBlenderConnection& connection) {
  connection.managed.in_flight_cell->store(in_flight_owner(connection.managed), std::memory_order_release);
}

// Undoes the packing of in_flight_owner. Both zero and the bare kInFlightUnknownOwner give
// nothing, so the caller cannot tell "idle" from "busy with an unknown process" here;
// recorded_process_pair keeps the two apart.
std::optional<std::uint32_t> bridge_process_id(const SharedBlenderConnection& connection) {
  const std::uint64_t value = connection.managed.in_flight_cell->load(std::memory_order_acquire);
  if (value <= kInFlightUnknownOwner) return std::nullopt;
  return static_cast<std::uint32_t>(value - kInFlightUnknownOwner);
}

BlenderProcessPair recorded_process_pair(const SharedBlenderConnection& connection) {
  const std::uint64_t value = connection.managed.in_flight_cell->load(std::memory_order_acquire);
  // The comparison is strict, unlike the one in bridge_process_id: a value equal to
  // kInFlightUnknownOwner passes and yields process id 0 with 1 as the second member, while an
  // idle cell yields the default pair.
  if (value < kInFlightUnknownOwner) return BlenderProcessPair{};
  return BlenderProcessPair{static_cast<std::uint32_t>(value - kInFlightUnknownOwner), 1};
}

RecordedLinkState link_state_of(BridgeProbeFailureKind kind) noexcept {
  switch (kind) {
    case BridgeProbeFailureKind::unreachable: return RecordedLinkState::unreachable;
    case BridgeProbeFailureKind::transport_broken: return RecordedLinkState::port_answers_otherwise;
    case BridgeProbeFailureKind::protocol_mismatch: return RecordedLinkState::extension_outdated;
    case BridgeProbeFailureKind::extension_stale: return RecordedLinkState::extension_needs_restart;
    case BridgeProbeFailureKind::handshake_failed: return RecordedLinkState::handshake_failed;
  }
  // Catches a value that matches no case and reports it as a failed handshake.
  return RecordedLinkState::handshake_failed;
}

// Stores the translated state with release order, which pairs with the acquire load in
// recorded_link_state, so the last failure can be read from another thread without a lock.
void record_link_failure(SharedBlenderConnection& connection, BridgeProbeFailureKind kind) {
  connection.recorded_link_state.store(static_cast<std::uint32_t>(link_state_of(kind)), std::memory_order_release);
}

std::uint32_t recorded_link_state(const SharedBlenderConnection& connection) {
  return connection.recorded_link_state.load(std::memory_order_acquire);
}

// The common body of the error replies: the code stands in message, error and result.code alike.
// Callers add to "result" afterwards and run_managed_operation reads these members back unchecked,
// so all of them must stay present.
Json managed_response_json(std::string_view code) {
  return Json{{"status", "error"},
              {"message", code},
              {"error", code},
              {"result", Json{{"managed", true}, {"code", code}}}};
}

// Logs a refusal only when it differs from the last one remembered, and returns whether it did. A
// caller polling against the same obstacle yields one line; a change of code, of liveness (unknown
// to alive, say) or of the submitted flag yields another. Clearing last_refusal makes the next
// refusal count as new.
bool note_managed_refusal(ManagedAdmissionState& state, std::string_view code, OwnerLiveness liveness) {
  const bool owned_submitted = state.owned.state == OwnedOperation::State::Ticketed && state.owned.submitted;
  if (state.last_refusal && state.last_refusal->code == code && state.last_refusal->liveness == liveness &&
      state.last_refusal->owned_submitted == owned_submitted)
    return false;
  state.last_refusal = ManagedRefusalMemory{std::string(code), liveness, owned_submitted};
  spdlog::warn("[blender-managed] {} (owner_liveness={} owned_operation={})", code, owner_liveness_name(liveness),
               owned_submitted ? "true" : "false");
  return true;
}

// Builds the reply for a case where the fate of the owned operation is not known, hence the
// outcome "unknown". The report is sent only for a new refusal, but the reply is complete on each
// call. Liveness is left out when it is Unknown, so its presence means a probe gave an answer.
Json managed_refusal_json(ManagedAdmissionState& state, std::string_view code, OwnerLiveness liveness) {
  if (note_managed_refusal(state, code, liveness)) {
    std::optional<std::string_view> detail;
    if (liveness != OwnerLiveness::Unknown) detail = owner_liveness_name(liveness);
    logging::report_handled_warning_with_detail(kManagedArea, code, detail);
  }
  Json reply = managed_response_json(code);
  reply["result"]["outcome"] = "unknown";
  if (liveness != OwnerLiveness::Unknown) reply["result"]["owner_liveness"] = owner_liveness_name(liveness);
  return reply;
}

// Unlike managed_refusal_json this writes to the log only, without a handled-warning report, and
// adds no outcome: being busy is an ordinary state, not an uncertain one.
Json managed_busy_json(ManagedAdmissionState& state, std::string_view code) {
  note_managed_refusal(state, code, OwnerLiveness::Unknown);
  return managed_response_json(code);
}

// Answers for a ticket whose owner process is proven gone. The outcome stays "unknown" because the
// end of the process does not tell how far the operation got. Asking repeatedly for the same
// ticket logs once, through note_managed_refusal.
Json owner_exited_json(ManagedAdmissionState& state, const std::string& ticket) {
  if (note_managed_refusal(state, "managed_owner_exited", OwnerLiveness::Exited)) {
    logging::report_handled_warning_with_detail(kManagedArea, "managed_owner_exited",
                                                "owner process proven absent by a fresh OS probe");
  }
  Json reply = managed_response_json("managed_owner_exited");
  reply["result"]["ticket"] = ticket;
  reply["result"]["owner_alive"] = false;
  reply["result"]["owner_liveness"] = "exited";
  reply["result"]["outcome"] = "unknown";
  return reply;
}

// Only leaves a log line when the operation finished but its result can no longer be had; the
// reply itself goes to the caller unchanged.
void note_completed_result_unavailable(ManagedAdmissionState& state, const Json& reply) {
  const Json* outcome = result_member(reply, "outcome");
  if (outcome && outcome->is_string() && *outcome == "completed_result_unavailable")
    note_managed_refusal(state, "completed_result_unavailable", OwnerLiveness::Unknown);
}

// Both "terminal" and "retired" mean that the operation no longer occupies the extension. A
// missing or non-text state counts as still running, so an odd reply does not release the owned
// record.
bool is_terminal_operation_reply(const Json& reply) {
  const Json* state = result_member(reply, "state");
  return state && state->is_string() && (*state == "terminal" || *state == "retired");
}

void clear_owned_if_terminal(ManagedAdmissionState& state, const ManagedTicket& ticket, const Json& reply) {
  if (!is_terminal_operation_reply(reply)) return;
  // The ticket must be the one held now. A status query for an older ticket may well answer
  // "terminal", and without this comparison it would wipe the record of the operation that is
  // still running.
  if (state.owned.state != OwnedOperation::State::Ticketed || !state.owned.ticket || *state.owned.ticket != ticket) return;
  state.owned = OwnedOperation{};
  state.last_refusal.reset();
}

// Drops what is known of an owner proven gone, including the owned operation. The instance moves
// to exited_instances so that later queries for its tickets can be answered without an exchange;
// the list drops its oldest entries beyond kExitedInstanceMemory. Since owner_pid is cleared too,
// a following owner_liveness call says Unknown, not Exited.
void forget_owner(ManagedAdmissionState& state) {
  if (state.pinned_instance) {
    state.exited_instances.push_back(*state.pinned_instance);
    while (state.exited_instances.size() > kExitedInstanceMemory) state.exited_instances.pop_front();
    state.pinned_instance.reset();
  }
  state.owner_pid.reset();
  state.liveness_cache.reset();
  state.owned = OwnedOperation{};
}

// Tells whether the recorded process still runs, asking the system at most once per
// kLivenessCacheLife for one process id. Exited is a one-time answer with a side effect:
// forget_owner has then already cleared the pin, the process id and the owned record, so the
// caller must act on this return value and not ask again.
OwnerLiveness owner_liveness(SharedBlenderConnection& connection) {
  auto& state = connection.managed;
  if (!state.owner_pid || *state.owner_pid > 0x7fffffffu) return OwnerLiveness::Unknown;
  const std::uint32_t pid = *state.owner_pid;
  const auto now = connection.clock.monotonic_now();
  if (state.liveness_cache && state.liveness_cache->pid == pid && state.liveness_cache->until > now)
    return state.liveness_cache->result;
  // The entry is stored as Unknown before the probe and its life counts from before the probe.
  // Should the probe throw, the cache holds a neutral answer and the probe is not repeated at
  // once.
  state.liveness_cache = LivenessCache{now + kLivenessCacheLife, pid, OwnerLiveness::Unknown};
  const OwnerLiveness answer = pid < 1 ? OwnerLiveness::Unknown : connection.pid_is_alive(pid);
  if (answer == OwnerLiveness::Exited) {
    forget_owner(state);
  } else {
    // Safe to dereference only in this branch: after Exited, forget_owner has emptied the cache.
    state.liveness_cache->result = answer;
  }
  return answer;
}

bool owner_has_exited(SharedBlenderConnection& connection) { return owner_liveness(connection) == OwnerLiveness::Exited; }

void follow_instance(SharedBlenderConnection& connection, const BridgeHealth& health) {
  auto& state = connection.managed;
  if (state.pinned_instance && *state.pinned_instance != health.instance) {
    // An owner proven gone is remembered with its instance (inside the liveness probe); either
    // way the new instance is the one followed from now on.
    if (owner_liveness(connection) != OwnerLiveness::Exited) {
      // The old process id belongs to the instance being left. Clearing it lets the last line of
      // this method take the id from the new health answer; the cached liveness goes with it.
      state.owner_pid.reset();
      state.liveness_cache.reset();
    }
  }
  state.pinned_instance = health.instance;
  // A process id means something only on the machine that issued it, so it is taken only from a
  // loopback peer. Without one owner_pid stays empty and owner_liveness answers Unknown. An id
  // already recorded for the same instance is kept.
  if (!state.owner_pid && health.peer_is_loopback) state.owner_pid = health.process_id;
}

// Yields one of three things: the health answer, the mark that managed operations are unsupported,
// or a refusal ready to send. It also updates the pin and the process id, and may clear the owned
// record when the owner turns out to be gone, so callers must look at state.owned again
// afterwards.
asio::awaitable<OwnerObservation> observe_managed_owner(SharedBlenderConnection& connection,
                                                        const ManagedTransportConfig& config) {
  auto& state = connection.managed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    DeliveryProgress progress;
    // The pin guards what this application owns; with nothing owned outstanding, a new instance
    // (the extension reloaded in the same Blender, or one whose health names no process) is simply
    // the one to follow from now on.
    const bool owns_nothing = state.owned.state == OwnedOperation::State::Empty;
    const std::optional<std::string> expected = owns_nothing ? std::nullopt : state.pinned_instance;
    auto health = co_await managed_health_exchange(config, progress, nullptr, expected, connection.clock);
    if (health) {
      follow_instance(connection, health->health);
      co_return OwnerObservation{std::move(health->health), false, std::nullopt};
    }
    if (state.pinned_instance) {
      const OwnerLiveness liveness = owner_liveness(connection);
      // forget_owner has removed both the pin and the owned record, so the second attempt accepts
      // whichever instance now answers. The loop ends after two attempts, which keeps this from
      // going on without limit.
      if (liveness == OwnerLiveness::Exited) continue;  // the owner is forgotten: look again
      co_return OwnerObservation{std::nullopt, false,
                                 managed_refusal_json(state, "managed_owner_unobservable", liveness)};
    }
    DeliveryProgress probe_progress;
    auto probe = co_await common::async::with_timeout(connection.clock, config.control_timeout,
                                                      probe_managed_capability(config.settings, probe_progress));
    // The three tests ask in turn whether the probe ended in time, whether it gave an answer and
    // whether that answer was true. Only then is the extension called unsupported; a time-out or
    // failed probe becomes a refusal, since it proves nothing.
    if (probe && *probe && **probe) co_return OwnerObservation{std::nullopt, true, std::nullopt};
    co_return OwnerObservation{std::nullopt, false,
                               managed_refusal_json(state, "managed_owner_unobservable", OwnerLiveness::Unknown)};
  }
  co_return OwnerObservation{std::nullopt, false,
                             managed_refusal_json(state, "managed_owner_unobservable", OwnerLiveness::Unknown)};
}

// Tries to settle the operation held from before. Nothing returned means that it no longer stands
// in the way; a reply means that it does, or that its state could not be learned, and the record
// is then kept for a later try.
asio::awaitable<std::optional<Json>> reconcile_owned_operation(SharedBlenderConnection& connection,
                                                               const ManagedTransportConfig& config) {
  auto& state = connection.managed;
  if (state.owned.state == OwnedOperation::State::Empty) co_return std::nullopt;
  if (state.owned.state == OwnedOperation::State::Reserved) {
    // A reservation without a plugin has no ticket yet, so nothing can have been submitted under
    // it, and the record is dropped without asking the extension.
    if (!state.owned.plugin) {
      state.owned = OwnedOperation{};
      co_return std::nullopt;
    }
    DeliveryProgress progress;
    // Repeats the reserve with the same key and digest to learn the ticket whose reply was lost
    // earlier; the status query below needs that ticket.
    const ManagedControlRequest reserve = ControlPluginReserve{state.owned.key, state.owned.plugin->bridge_digest};
    auto answer = co_await run_managed_control(config, progress, reserve, state.pinned_instance, connection.clock);
    if (!answer) {
      // If the owner has exited, the probe itself has already cleared the owned record, so there
      // is nothing left to refuse for.
      if (owner_has_exited(connection)) co_return std::nullopt;
      co_return managed_refusal_json(state, "managed_operation_uncertain", OwnerLiveness::Unknown);
    }
    const Json* ticket_text = result_member(answer->reply, "ticket");
    std::optional<ManagedTicket> ticket;
    if (answer->reply.value("status", "") == "success" && ticket_text && ticket_text->is_string())
      ticket = parse_reservation_token(ticket_text->get<std::string>());
    if (!ticket) co_return managed_busy_json(state, "managed_operation_busy");
    // The record may have been cleared while the exchange was awaited. A ticket is written only
    // into a record that still exists, and the check after this block then ends the
    // reconciliation.
    if (state.owned.state != OwnedOperation::State::Empty) {
      state.owned.state = OwnedOperation::State::Ticketed;
      state.owned.ticket = *ticket;
    }
  }
  if (state.owned.state != OwnedOperation::State::Ticketed || !state.owned.ticket) co_return std::nullopt;
  DeliveryProgress progress;
  const ManagedControlRequest status = ControlStatus{*state.owned.ticket};
  auto answer = co_await run_managed_control(config, progress, status, state.pinned_instance, connection.clock);
  if (!answer) {
    if (owner_has_exited(connection)) co_return std::nullopt;
    co_return managed_refusal_json(state, "managed_operation_uncertain", OwnerLiveness::Unknown);
  }
  if (is_terminal_operation_reply(answer->reply)) {
    state.owned = OwnedOperation{};
    co_return std::nullopt;
  }
  co_return managed_busy_json(state, "managed_operation_busy");
}

// The gate for ordinary commands: nothing returned lets the command go ahead, a response means
// that it was held back. Both ways out publish the in-flight cell, because reconciliation may have
// changed the owned record.
asio::awaitable<std::optional<BlenderResponse>> run_managed_operation(SharedBlenderConnection& connection) {
  auto& state = connection.managed;
  if (!state.enabled) {
    update_shared_bridge_state(connection);
    co_return std::nullopt;
  }
  const auto config = admission_config(connection);
  std::optional<Json> refusal = co_await reconcile_owned_operation(connection, config);
  if (!refusal) {
    // Reconciliation leaves nothing of ours owned (it is settled, or its owner is proven gone).
    // One look at the extension, bounded by the control time-out, tells whether it runs managed
    // operations of its own. An extension that cannot be reached (Blender closed, the normal
    // state of a new user) holds nothing: the caller's own exchange then fails at once with its
    // own text.
    DeliveryProgress progress;
    const std::optional<std::string> any_instance;
    auto health = co_await common::async::with_timeout(
        connection.clock, config.control_timeout,
        managed_health_exchange(config, progress, nullptr, any_instance, connection.clock));
    if (health && *health) follow_instance(connection, (*health)->health);
    if (!health || !*health || (*health)->health.active_count == 0) {
      state.last_refusal.reset();
      update_shared_bridge_state(connection);
      co_return std::nullopt;
    }
    refusal = managed_busy_json(state, "managed_operation_busy");
  }
  Json result = (*refusal)["result"];
  // The outcome "unknown" speaks of the managed operation, whereas this response answers a command
  // that was not sent. It is replaced by the delivery mark, so a busy refusal carries managed
  // true, code "managed_operation_busy" and delivery "not_submitted".
  result.erase("outcome");
  result["delivery"] = "not_submitted";
  BlenderResponse response;
  response.status = "error";
  response.message = (*refusal)["message"].get<std::string>();
  response.error = (*refusal)["error"].get<std::string>();
  response.result = records::Value::parse(result.dump());
  update_shared_bridge_state(connection);
  co_return response;
}

}  // namespace vellumo::core::blender
