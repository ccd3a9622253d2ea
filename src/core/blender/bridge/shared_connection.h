// The one shared bridge state of the process (`SharedBlenderConnection`): behind its FIFO
// connection lock it holds the bridge settings, the kept stream, the managed-operation admission
// state and the contention flag; the in-flight owner cell is published outside the lock.
//
// Also here, on top of it: the admission gate for ordinary commands (`run_managed_operation`),
// the managed reply forms, `execute_blender_command` (lock, gate, kept stream or fresh link,
// retries inside the budget) and the failure answers and reports.
//
// The connection lock is held across the bridge exchanges by design: one command at a time on
// the one link. Every wait under it is bounded (the exchange limits, the 2 s control time-out,
// the operation deadline), and a caller never waits more than 250 ms to get it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "src/core/blender/connection/connection.h"
#include "src/core/blender/managed/managed_transport.h"
#include "src/core/blender/types/blender_types.h"

namespace vellumo::core::blender {

using records::Json;

inline constexpr std::chrono::milliseconds kConnectionLockWait{250};
inline constexpr std::chrono::seconds kAdmissionControlTimeout{2};
inline constexpr std::chrono::seconds kLivenessCacheLife{5};
inline constexpr std::size_t kExitedInstanceMemory = 16;
inline constexpr std::chrono::milliseconds kFirstBackOff{250};
inline constexpr std::chrono::seconds kMaxBackOff{2};
inline constexpr std::uint64_t kInFlightUnknownOwner = 1ull << 32;

enum class OwnerLiveness { Alive, Exited, Unknown };
// "alive", "exited", "unknown".
std::string_view owner_liveness_name(OwnerLiveness liveness) noexcept;

// The prepared plug-in reservation.
struct PluginReservation {
  std::string plugin_id;
  std::string caller_digest;
  std::string command_json;
  std::string bridge_digest;
  std::uint8_t redact_errors = 0;
};

// The one operation this application owns.
struct OwnedOperation {
  enum class State { Empty, Reserved, Ticketed };
  State state = State::Empty;
  std::optional<ManagedTicket> ticket;  // Ticketed
  std::string key;
  std::string command_type;
  std::string digest;
  std::optional<PluginReservation> plugin;
  bool submitted = false;
};

struct ManagedRefusalMemory {
  std::string code;
  OwnerLiveness liveness = OwnerLiveness::Unknown;
  bool owned_submitted = false;
};

struct LivenessCache {
  common::MonotonicTime until;
  std::uint32_t pid = 0;
  OwnerLiveness result = OwnerLiveness::Unknown;
};

// The managed part of the shared state; read and changed only under the connection lock.
struct ManagedAdmissionState {
  bool enabled = false;
  OwnedOperation owned;
  std::optional<std::string> pinned_instance;
  std::optional<std::uint32_t> owner_pid;
  std::optional<LivenessCache> liveness_cache;
  std::deque<std::string> exited_instances;
  std::optional<ManagedRefusalMemory> last_refusal;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Asks the system whether a process runs (Alive, Exited or Unknown).
using PidLivenessProbe = std::function<OwnerLiveness(std::uint32_t pid)>;
// What a refused bridge port means now. While a launch is in progress (one of ours, or a
// Blender of our user younger than the launch window) the port may still open within the
// budget; otherwise the status diagnosis of the running Blenders, with their highest version,
// says why nothing listens, and the refusal is the answer.
struct RefusedPortVerdict {
  bool launch_in_progress = false;
  records::BlenderDiagnosis diagnosis = records::BlenderDiagnosis::unknown;
  std::optional<std::string> running_version;
};
using RefusedPortProbe = std::function<asio::awaitable<RefusedPortVerdict>(std::chrono::seconds launch_window)>;
// Over the Blender process services: the launch check, then (no launch in progress) the
// diagnosis.
asio::awaitable<RefusedPortVerdict> judge_refused_port(std::chrono::seconds launch_window);
// The settings' launch window, at most `kMaxLaunchWindowSecs`.
std::chrono::seconds launch_window_of(const BlenderConnection& settings) noexcept;
// True for the bridge's text of a port it could not reach ("Cannot reach Blender at …").
bool is_refused_port_text(std::string_view message) noexcept;
// The refusal's text with what the diagnosis tells the user to do in place of the advice to
// start Blender: "extension_not_enabled" (enable the extension or restart Blender) and
// "incompatible_blender_running" (start Blender 4.2+) are named; any other verdict leaves it.
std::string refused_port_text(std::string message, const RefusedPortVerdict& verdict);

// What the bridge last knew of a link it could not use, as the status's link probe reads it:
// nothing answered (the processes decide), something answered but not as the extension does,
// the extension speaks an older protocol, it needs Blender restarted, or its handshake failed.
enum class RecordedLinkState : std::uint32_t {
  unreachable = 0,
  port_answers_otherwise = 1,
  extension_outdated = 2,
  extension_needs_restart = 3,
  handshake_failed = 4,
};
RecordedLinkState link_state_of(BridgeProbeFailureKind kind) noexcept;

class SharedBlenderConnection {
 public:
  explicit SharedBlenderConnection(bool managed_enabled, BlenderConnection settings = BlenderConnection::default_settings(),
                                   const common::Clock& clock = common::system_clock());

  // The connection lock: one holder at a time, waiters served first come, first served.
  common::async::AsyncMutex lock;

  // --- Held under `lock` ---
  BlenderConnection settings;
  BlenderStream kept_stream;  // null when none
  ManagedAdmissionState managed;

  // --- Outside the lock ---
  records::ContentionFlag contention;
  // The recorded link state (a `RecordedLinkState` value; higher values are possible).
  std::atomic<std::uint32_t> recorded_link_state{0};
  const common::Clock& clock;
  // The owner liveness probe (the process layer plugs the real one in; until then Unknown).
  PidLivenessProbe pid_is_alive = [](std::uint32_t) { return OwnerLiveness::Unknown; };
  // Asked when the bridge port refuses: a refused port is retried within the budget only while
  // a launch is in progress (the port opens a little later); otherwise it is answered at once.
  RefusedPortProbe refused_port = judge_refused_port;
};
using SharedConnection = std::shared_ptr<SharedBlenderConnection>;

// The longest a caller without a busy answer of its own waits for the connection lock: longer
// than any holder's bounded run (the operation deadline of the settings and the admission's
// control look).
std::chrono::nanoseconds longest_lock_wait(const SharedBlenderConnection& connection);

// A new shared connection with the default settings, no kept stream, an empty admission state
// whose `enabled` is the given flag, and a new in-flight cell holding 0.
SharedConnection new_shared_blender_connection(bool managed_enabled);

// --- In-flight owner cell ---------------------------------------------------------------------

// 0, 2^32, or 2^32 + the owner's process id.
std::uint64_t in_flight_owner(const ManagedAdmissionState& state);
// Publishes `in_flight_owner` with one store (lock held).
void update_shared_bridge_state(SharedBlenderConnection& connection);
// The Blender process id that the published cell names, read without the lock.
std::optional<std::uint32_t> bridge_process_id(const SharedBlenderConnection& connection);
// The recorded Blender process pair, from the published cell: the owner's process id (0 when
// none is known) and 1 while an operation of ours is in flight there, else 0.
BlenderProcessPair recorded_process_pair(const SharedBlenderConnection& connection);

// Records what a failed probe of the link found (outside the lock).
void record_link_failure(SharedBlenderConnection& connection, BridgeProbeFailureKind kind);
std::uint32_t recorded_link_state(const SharedBlenderConnection& connection);

// --- Managed replies and refusals -------------------------------------------------------------

Json managed_response_json(std::string_view code);
bool note_managed_refusal(ManagedAdmissionState& state, std::string_view code, OwnerLiveness liveness);
Json managed_refusal_json(ManagedAdmissionState& state, std::string_view code, OwnerLiveness liveness);
Json managed_busy_json(ManagedAdmissionState& state, std::string_view code);
Json owner_exited_json(ManagedAdmissionState& state, const std::string& ticket);
void note_completed_result_unavailable(ManagedAdmissionState& state, const Json& reply);
bool is_terminal_operation_reply(const Json& reply);
void clear_owned_if_terminal(ManagedAdmissionState& state, const ManagedTicket& ticket, const Json& reply);
void forget_owner(ManagedAdmissionState& state);

// The owner liveness probe with its 5-second cache (lock held); forgets a proven-gone owner.
OwnerLiveness owner_liveness(SharedBlenderConnection& connection);
bool owner_has_exited(SharedBlenderConnection& connection);

struct OwnerObservation {
  std::optional<BridgeHealth> health;
  bool unsupported = false;
  std::optional<Json> refusal;
};
// Follows the instance of a good health answer: pins it, and records its loop-back process id
// as the owner's when none is known yet (lock held).
void follow_instance(SharedBlenderConnection& connection, const BridgeHealth& health);
asio::awaitable<OwnerObservation> observe_managed_owner(SharedBlenderConnection& connection,
                                                        const ManagedTransportConfig& config);
asio::awaitable<std::optional<Json>> reconcile_owned_operation(SharedBlenderConnection& connection,
                                                               const ManagedTransportConfig& config);
// The admission gate for an ordinary command (lock held): nothing when admitted, else the reply.
// An owned operation is reconciled first (busy or uncertain while it is not settled); then one
// look at the extension: busy while it reports managed operations of its own, else admitted at
// once, an unreachable extension included.
asio::awaitable<std::optional<BlenderResponse>> run_managed_operation(SharedBlenderConnection& connection);

// --- Failure reporting ------------------------------------------------------------------------

// How far a failed command may have got, for callers that must know whether Blender may have
// carried it out.
enum class DeliveryClass : std::uint8_t { uncertain = 0, rejected = 1, connect_failed = 2, timed_out = 3, other = 4 };
// "uncertain", "rejected", "connect_failed", "timed_out", "other".
std::string_view delivery_class_name(DeliveryClass value) noexcept;
// uncertain for exactly "blender_delivery_uncertain"; timed_out for the bridge's time-out texts
// ("Connection to Blender at …", "Blender response timed out after …", "Send to Blender timed
// out"); otherwise the fallback.
DeliveryClass classify_bridge_failure(std::string_view message, DeliveryClass fallback) noexcept;
// The label of an elapsed time by its whole seconds: "lt_1s", "1_5s", "5_15s", "15_30s",
// "30_60s", "60_120s", "gt_120s".
std::string_view capture_elapsed_bucket(std::uint64_t whole_seconds) noexcept;
std::string_view capture_elapsed_bucket(std::chrono::nanoseconds elapsed) noexcept;

// "possibly_submitted" for write, "submitted" for read, none before.
std::optional<std::string_view> delivery_submission_label(DeliveryPhase phase) noexcept;
// The command's type when it is one of the sixteen known, else "other".
std::string_view command_type_label(std::string_view type) noexcept;
// Phase, command type, delivery, I/O kind and, with an elapsed time, its bucket and read limit.
Json bridge_failure_detail(const BlenderBridgeError& error, const BlenderCommand& command);
// status "error", message and error the text, result {"code":"blender_delivery_uncertain",…}.
BlenderResponse delivery_uncertain_response(std::string message, std::string_view delivery);
// The failure's kind name ("retry_budget_exhausted", …, "unknown").
std::string_view bridge_failure_kind_name(std::string_view message);
// Reports the failure and answers it (delivery uncertain for write and read failures).
BlenderResponse bridge_failure_kind(const BlenderCommand& command, const BlenderBridgeError& error);
// The busy answer; the first busy caller of a contention episode logs and reports it.
BlenderResponse log_bridge_reconnect_diagnostic(SharedBlenderConnection& connection);
// Settles a contention episode when the holder lets go.
void settle_contention(SharedBlenderConnection& connection);
// uncertain (0) after a write or read failure, else `classify_bridge_failure` with other (4).
int bridge_failure_delivery_class(const BlenderBridgeError& error);

bool is_transient_bridge_text(std::string_view message);
bool is_retryable_bridge_failure(const BlenderCommand& command, const BlenderBridgeError& error);

// --- Executing one command --------------------------------------------------------------------

// What the route does once the gate has admitted a command (set the executed flag, log the code).
using AdmittedHook = std::function<void(const BlenderCommand&)>;

// Runs one command on the shared link: lock (250 ms, else the busy answer), admission gate,
// kept stream after its stale check or fresh links with back-off, all within the operation
// deadline counted from the lock. Never fails: every failure is an error reply.
asio::awaitable<BlenderResponse> execute_blender_command(SharedBlenderConnection& connection, BlenderCommand command,
                                                         AdmittedHook on_admitted = {});

}  // namespace vellumo::core::blender
