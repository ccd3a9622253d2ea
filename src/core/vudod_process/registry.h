// The agent process registry: one keyed slot per agent process the front end started, the
// retention decisions between turns, every kill with its recycle reason, the front end's process
// commands, heartbeats and checkout, the interval sweep, and the signals of the model relay and
// the account side. One mutex guards the state; it is never held across a wait and nothing
// under it throws: kills, memory and rollout probes run after it is released, and a decision
// taken under it is re-checked afterwards or guarded by the slot's generation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/watch.h"
#include "common/clock/clock.h"
#include "src/core/server/model_relay/retained_sessions.h"
#include "src/core/server/relay_auth.h"
#include "src/core/vudod_process/agent_process.h"
#include "src/core/vudod_process/pid_file.h"
#include "src/core/vudod_process/report_sink.h"

namespace vellumo::core::vudod_process {

using server::AccountIdentity;

// Fixed values of the registry and its sweep (milliseconds unless named otherwise).
inline constexpr std::size_t kRemovedKeysLimit = 4096;
inline constexpr std::size_t kThreadKeyMax = 256;
inline constexpr std::size_t kEpochMax = 128;
inline constexpr std::uint64_t kHeartbeatStaleMs = 30'000;
inline constexpr std::uint64_t kTickSleepGapMs = 60'000;
inline constexpr std::uint64_t kBoundMaxAgeMs = 86'399'999;           // older than this
inline constexpr std::uint64_t kBoundWithoutRequestMs = 3'599'999;    // longer than this
inline constexpr std::uint64_t kUnboundTtlMs = 120'000;               // this or more
inline constexpr std::uint64_t kIdleTtlMs = 899'999;                  // longer than this
inline constexpr std::uint64_t kSystemSleepMs = 30'000;               // more than this
inline constexpr std::uint64_t kCheckoutIdleLimitMs = 900'000;        // this or more
inline constexpr std::chrono::seconds kTickInterval{30};
inline constexpr std::chrono::seconds kExitRetireLimit{3};

// The account identity a process was started under and the version it was committed with.
struct SessionIdentity {
  AccountIdentity identity;
  std::uint64_t version = 0;
  bool operator==(const SessionIdentity&) const = default;
};

// Registry time: tick milliseconds (boot time, counts suspend) and monotonic milliseconds since
// the registry was built (stops in suspend).
struct RegistryNow {
  std::uint64_t tick_ms = 0;
  std::uint64_t monotonic_ms = 0;
};

enum class SlotState { Spawned, Bound, Unbound, Idle, CheckedOut };
std::string_view slot_state_name(SlotState state) noexcept;

enum class AutoDisableReason { auto_trip_sub_mismatch, auto_trip_unrewritten_key, job_assign_failed };
std::string_view auto_disable_text(AutoDisableReason reason) noexcept;

// The bound turn of a process, shared with the model relay, which reads it without the registry.
using TurnCell = server::model_relay::TurnCell;

struct RolloutRecord {
  std::string path;
  RolloutFingerprint fingerprint;
};

struct ProcessSlot {
  SessionIdentity session;
  std::optional<std::string> epoch;
  std::optional<std::string> thread_key;
  std::optional<RolloutRecord> rollout;
  std::optional<std::string> wall_thread_key;
  std::shared_ptr<AgentProcessHandle> handle;
  std::optional<ExitReceiver> exit;
  std::optional<PidfileEntry> process_identity;
  std::shared_ptr<void> token_listener;
  std::shared_ptr<TurnCell> turn = std::make_shared<TurnCell>();
  // The last turn generation issued for the cell (the first bind yields 1).
  std::uint64_t turns_issued = 0;
  RegistryNow state_since;
  std::uint64_t generation = 0;
  std::uint64_t spawned_at = 0;
  std::uint64_t last_request_at = 0;
  std::uint64_t request_count_at_bind = 0;
  std::uint32_t latch_events = 0;
  std::uint32_t completed_turns = 0;
  bool latched = false;
  bool refused = false;
  SlotState state = SlotState::Spawned;

  bool has_exited();
  // Moves to `next`: state_since = now, generation + 1.
  void transition(SlotState next, RegistryNow now);
};

// A planned kill; with an expected generation it is skipped when the slot moved on.
struct Eviction {
  std::string key;
  std::string reason;
  std::optional<std::uint64_t> expected_generation;
  bool operator==(const Eviction&) const = default;
};

struct TrackedSession {
  std::optional<AccountIdentity> identity;
  std::uint64_t version = 0;
};

struct RegistryState {
  std::optional<RegistryNow> last_heartbeat;
  std::optional<std::uint64_t> sleep_detected_at;
  std::optional<RegistryNow> last_tick;
  std::optional<std::string> epoch;
  std::map<std::string, ProcessSlot> slots;
  std::set<std::string> removed_keys;
  bool retain_enabled = false;
  bool spawn_in_progress = false;
  std::optional<AutoDisableReason> auto_disable_reason;
  std::optional<TrackedSession> tracked_session;
  std::optional<AccountIdentity> retain_flag_account;
};

// What the registry asks of the rest of the application.
struct RegistryProviders {
  const common::Clock* clock = &common::system_clock();
  // The signed-in account and its identity version, or none.
  std::function<std::optional<SessionIdentity>()> session_source;
  // Whether the payload-wall registry holds an entry for the thread key.
  std::function<bool(std::string_view)> payload_wall_probe;
  std::function<std::optional<RolloutFingerprint>(const std::string&)> rollout_probe;
  std::shared_ptr<ReportSink> report_sink;
  std::shared_ptr<PidFile> pid_file;
  // Where background tasks run when the caller is not on a runtime.
  std::optional<boost::asio::any_io_executor> executor;
};

struct KillOutcome {
  bool exited = true;
  std::uint32_t killed_descendants = 0;
};

// What the model relay reports about a process's transport.
enum class LatchKind { http_post, payload_wall_fallback, relay_426, relay_non_101, upstream_non_101, generation_mismatch_close };
std::string_view latch_kind_text(LatchKind kind) noexcept;
struct LatchEvent {
  LatchKind kind = LatchKind::http_post;
  std::optional<std::string> thread_key;
};
enum class RefuseStage { unbound, handshake, frame, http_send };
std::string_view refuse_stage_text(RefuseStage stage) noexcept;

// --- Shared checks --------------------------------------------------------------------------

// 1 to max bytes of ASCII letters, digits, "-", ".", ":", "_".
bool is_valid_key(std::string_view text, std::size_t max) noexcept;
// 1 to 128 bytes, first a letter or digit, then letters, digits, "-", ".", "/", ":", "_".
bool is_valid_turn_id(std::string_view text) noexcept;
// The client's text when 1 to 64 bytes of a-z, 0-9, "_"; otherwise `fallback`.
std::string sanitize_client_reason(const std::optional<std::string>& text, std::string_view fallback);
// 1 to 4096 bytes, no NUL, absolute, no ".." component.
bool valid_rollout_path(std::string_view path) noexcept;
// "true", "1", "on", "yes" / "false", "0", "off", "no" (trimmed, ASCII case-insensitive); else none.
std::optional<bool> parse_bool_env(const char* value);

// Binds `turn_id` to the slot's cell: "invalid_turn_id", "already_bound", or the new generation.
std::expected<std::uint64_t, std::string> bind_turn_cell(ProcessSlot& slot, std::string_view turn_id);
// Unbinds the cell (generation 0) when a turn is bound.
void clear_turn_cell(TurnCell& cell);

// The sweep's rules over the state, under the mutex: evictions and memory candidates, each
// carrying the slot's current generation.
struct SweepOutcome {
  std::vector<Eviction> evictions;
  std::vector<Eviction> memory_candidates;
};
SweepOutcome sweep_vudod_processes(RegistryState& state, RegistryNow now);

class AgentProcessRegistry : public std::enable_shared_from_this<AgentProcessRegistry> {
 public:
  // `env_retain_flag`: VELLUMO_VUDOD_RETAIN_PROCESS as parsed (none when unset). Retention starts
  // on only when it is true.
  static std::shared_ptr<AgentProcessRegistry> create(std::optional<bool> env_retain_flag,
                                                      RegistryProviders providers);

  RegistryNow now() const;
  std::optional<bool> env_retain_flag() const noexcept { return env_retain_flag_; }
  const common::Clock& clock() const noexcept { return *providers_.clock; }

  // --- Slots ---------------------------------------------------------------------------------
  struct NewSlot {
    std::string key;
    SessionIdentity session;
    std::shared_ptr<AgentProcessHandle> handle;
    std::optional<PidfileEntry> process_identity;
    std::shared_ptr<void> token_listener;
  };
  // A new slot in Spawned with the registry's epoch; sets the heartbeat when none was seen.
  void insert_slot(NewSlot slot);
  bool retain_enabled() const;
  std::size_t slot_count() const;
  // A copy of the state, for diagnostics and tests.
  template <class F>
  auto inspect(F&& read) const {
    std::lock_guard lock(mutex_);
    return read(state_);
  }
  void set_spawn_in_progress(bool value);

  // --- The spawn's steps under the mutex (spawn.cpp) -----------------------------------------
  // The reason retention is unavailable, read under the mutex.
  std::optional<std::string> spawn_unavailable_reason() const;
  // The busy check: refuses with the unavailable reason or "slot_busy"; otherwise marks a spawn
  // in progress and answers an eviction ("spawn_evict") for every Idle slot.
  std::expected<std::vector<Eviction>, std::string> begin_spawn();
  // Retention off for the run after a failed containment (when no reason is set yet); answers
  // an eviction ("retention_disabled") for every Idle slot.
  std::vector<Eviction> disable_after_job_failure();
  void forget_spawned_key(const std::string& key);
  // Admission and insert: the reason the new process may not stay, or none when its slot was
  // inserted.
  std::optional<std::string> admit_spawned(NewSlot slot);
  void attach_token_listener(const std::string& key, std::shared_ptr<void> listener);
  const std::shared_ptr<PidFile>& pid_file() const noexcept { return providers_.pid_file; }
  void report_spawn_problem(ReportKind kind, const std::string& message) { report(kind, message); }

  // --- Kills ---------------------------------------------------------------------------------
  asio::awaitable<KillOutcome> kill_slot(std::string key, std::string reason);
  asio::awaitable<void> kill_evictions(std::vector<Eviction> evictions);
  asio::awaitable<void> retire_all(std::string reason);
  asio::awaitable<void> retire_removed_slots(std::vector<std::pair<std::string, ProcessSlot>> removed);
  asio::awaitable<void> auto_trip(std::string key);
  // True when this call set the reason.
  bool auto_disable(AutoDisableReason reason);
  void report_rss(std::string_view key, std::uint64_t bytes);
  // The process ended by itself.
  void on_process_exited(const std::string& key);
  // None (ok) or "invalid_epoch".
  asio::awaitable<std::optional<std::string>> observe_epoch(std::string epoch);

  // --- The front end's commands --------------------------------------------------------------
  asio::awaitable<records::VudodProcessBindResult> bind_turn(std::string key, std::string turn_id);
  records::VudodProcessUnbindResult unbind_turn(const std::string& key);
  asio::awaitable<records::VudodProcessCheckinResult> checkin(std::string key, std::string thread_key,
                                                              records::VudodProcessClientVerdict verdict,
                                                              std::optional<std::string> rollout);
  asio::awaitable<records::VudodProcessKillResult> kill(std::string key, std::optional<std::string> reason);
  asio::awaitable<std::expected<void, std::string>> write(std::string key, std::vector<std::uint8_t> bytes);
  asio::awaitable<records::VudodProcessHeartbeatResult> heartbeat(std::string epoch);
  asio::awaitable<records::VudodProcessCheckoutResult> checkout(std::string key, std::optional<std::string> rollout);

  // --- The interval task ---------------------------------------------------------------------
  // One run of the interval task: sleep detection, activity, sweep, evictions, memory checks.
  asio::awaitable<void> run_tick();

  // --- The relay's and the account side's signals (the relay's retention hooks) ---------------
  std::shared_ptr<TurnCell> note_request(const std::string& key);
  bool refuse(const std::string& key, RefuseStage stage);
  void latch(const std::string& key, const LatchEvent& event);
  void trip_unrewritten_key();
  void session_report(std::optional<AccountIdentity> identity, std::uint64_t version);
  void apply_server_retain_flag(bool value, std::optional<AccountIdentity> account);

  // Starts `task` on the caller's runtime, or on the registry's executor.
  void spawn_registry_task(asio::awaitable<void> task);
  // Starts `kill_evictions` detached; an empty list does nothing.
  void spawn_kill_evictions(std::vector<Eviction> evictions);

 private:
  AgentProcessRegistry(std::optional<bool> env_retain_flag, RegistryProviders providers);

  std::optional<std::string> unavailable_reason() const;  // mutex held
  bool latch_allows(const ProcessSlot& slot, const std::optional<std::string>& thread_key) const;
  std::vector<Eviction> evict_all(std::string_view reason) const;      // mutex held
  asio::awaitable<KillOutcome> kill_removed(std::string key, ProcessSlot slot, std::string reason);
  void report(ReportKind kind, const std::string& message);
  std::optional<SessionIdentity> current_session() const;

  const std::optional<bool> env_retain_flag_;
  RegistryProviders providers_;
  const common::MonotonicTime monotonic_zero_;
  mutable std::mutex mutex_;
  RegistryState state_;
};

// --- Session stamps ---------------------------------------------------------------------------

// Whether `other` (with `other_version`) names the same session as `own`:
//   0: `other` is present and names the same account session (the versions are not compared);
//   otherwise, `other_version` against `own.version`: 1 greater, 2 smaller, 3 equal.
std::uint8_t compare_session_stamps(const SessionIdentity& own, const std::optional<AccountIdentity>& other,
                                    std::uint64_t other_version) noexcept;
// A process's recorded stamp against the current session: 1 when there is none; otherwise
// `compare_session_stamps(recorded, current, current's version)` with 0 → 0 (the same session),
// 1 → 2 (the current one is newer), 2 and 3 → 3 (older, or another at the same version).
std::uint8_t session_stamp_verdict(const SessionIdentity& recorded, const std::optional<SessionIdentity>& current) noexcept;

// None for the same session; "sub_changed" when there is no current session or it is newer
// (verdicts 1 and 2); "sub_mismatch" otherwise (verdict 3).
std::optional<std::string> session_eligibility(const ProcessSlot& slot, const std::optional<SessionIdentity>& current);

// --- Registry operations (the caller holds the registry's mutex) --------------------------------

// Remembers a key that no longer has a slot; a set already holding `kRemovedKeysLimit` keys is
// emptied first, so it never grows past that.
void remember_retired_key(RegistryState& state, const std::string& key);
// Removes the key's slot and remembers the key as retired; nothing (and no change) when the
// key has no slot.
std::optional<ProcessSlot> remove_registry_entry(RegistryState& state, const std::string& key);
// Sets the retain flag. Nothing when it already has that value; switched on, an empty list;
// switched off, a "flag_off" eviction for every retained (Idle) slot, carrying its generation.
std::optional<std::vector<Eviction>> set_retain_flag(RegistryState& state, bool on);

// The interval task: first run at once, then every 30 s after the previous one; ends when the
// registry is gone.
asio::awaitable<void> vudod_registry_tick(std::weak_ptr<AgentProcessRegistry> registry, const common::Clock& clock);

// The exit watcher of one process: waits until its exit is published (or the watch is closed)
// and hands it to the registry's exit handler, when the registry still exists. It never keeps
// the registry alive by itself.
asio::awaitable<void> watch_process_exit(std::weak_ptr<AgentProcessRegistry> registry, std::string key,
                                         ExitReceiver exit);

// The registry as the model relay's retention hooks; holds it weakly, so a registry that is gone
// answers as an empty one (no process known, every refusal reported).
class RegistryRetentionHooks : public server::model_relay::RetentionHooks {
 public:
  explicit RegistryRetentionHooks(std::weak_ptr<AgentProcessRegistry> registry) : registry_(std::move(registry)) {}
  std::shared_ptr<TurnCell> note_request(std::string_view key) override;
  bool refuse(std::string_view key, server::model_relay::RetainedStage stage) override;
  void latch(std::string_view key, const server::model_relay::RetainedLatchEvent& event) override;
  void trip_unrewritten_key() override;
  void session_report(const std::optional<AccountIdentity>& identity, std::uint64_t version) override;

 private:
  std::weak_ptr<AgentProcessRegistry> registry_;
};

// Installs the registry as the relay's retention hooks; true when this call installed them.
bool install_registry_relay_hooks(const std::shared_ptr<AgentProcessRegistry>& registry);

// The process-wide handle through which the services' retain flag reaches the registry.
bool install_registry_handle(const std::shared_ptr<AgentProcessRegistry>& registry);
void notify_server_retain_flag(bool value, std::optional<AccountIdentity> account);

}  // namespace vellumo::core::vudod_process
