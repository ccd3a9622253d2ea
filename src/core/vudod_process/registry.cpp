/*
 * Keeps agent processes in a mutex-guarded table so that one process can serve several turns, and
 * decides when a process may be reused or has to end. A slot's normal round is bind_turn,
 * unbind_turn, checkin (Idle), checkout and bind_turn again, with checks on session, epoch, latch
 * and retain flag along the way. To end a process, code first takes its slot out of state_ under
 * mutex_ and then does the slow termination unlocked, so one path owns the teardown.
 * vudod_registry_tick drives the periodic sweep, while relay and account signals arrive as plain
 * calls that hand their kills to background tasks.
 */
#include "src/core/vudod_process/registry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/async/runtime.h"
#include "common/async/task_set.h"
#include "common/async/timer.h"

namespace vellumo::core::vudod_process {

namespace {

using namespace std::chrono_literals;

// Clamps to zero because the operands are unsigned: since(5, 9) gives 0, where a bare subtraction
// would wrap to a huge age and trip the time limits below.
std::uint64_t since(std::uint64_t now, std::uint64_t then) noexcept { return now > then ? now - then : 0; }

// Stays at the maximum instead of wrapping, so a long-lived counter cannot fall back to 0 and look
// fresh.
void saturating_increment(std::uint32_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

std::string_view yes_no(bool value) noexcept { return value ? "true" : "false"; }

// Log form of an optional exit code or signal: 0 becomes "Some(0)", which keeps a zero exit
// distinct from "None" for an unknown value.
std::string exit_field(const std::optional<std::int32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

bool ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::mutex g_registry_handle_mutex;
// The optional records whether a handle was ever installed and the weak_ptr whether that registry
// is still alive. Both layers matter: an expired registry still counts as installed.
std::optional<std::weak_ptr<AgentProcessRegistry>> g_registry_handle;

}  // namespace

// --- Names ------------------------------------------------------------------------------------

std::string_view slot_state_name(SlotState state) noexcept {
  // The switch has no default label, so a compiler can warn when an enumerator is added without a
  // name here.
  switch (state) {
    case SlotState::Spawned: return "Spawned";
    case SlotState::Bound: return "Bound";
    case SlotState::Unbound: return "Unbound";
    case SlotState::Idle: return "Idle";
    case SlotState::CheckedOut: return "CheckedOut";
  }
  // Reached just for a value outside the named enumerators; the function still has to return some
  // text.
  return "Spawned";
}

// Besides logs and reports, unavailable_reason hands this text out as a refusal, so callers see
// these words in command results.
std::string_view auto_disable_text(AutoDisableReason reason) noexcept {
  switch (reason) {
    case AutoDisableReason::auto_trip_sub_mismatch: return "auto_trip_sub_mismatch";
    case AutoDisableReason::auto_trip_unrewritten_key: return "auto_trip_unrewritten_key";
    case AutoDisableReason::job_assign_failed: return "job_assign_failed";
  }
  return "job_assign_failed";
}

std::string_view latch_kind_text(LatchKind kind) noexcept {
  switch (kind) {
    case LatchKind::http_post: return "http_post";
    case LatchKind::payload_wall_fallback: return "payload_wall_fallback";
    case LatchKind::relay_426: return "relay_426";
    case LatchKind::relay_non_101: return "relay_non_101";
    case LatchKind::upstream_non_101: return "upstream_non_101";
    case LatchKind::generation_mismatch_close: return "generation_mismatch_close";
  }
  return "http_post";
}

std::string_view refuse_stage_text(RefuseStage stage) noexcept {
  switch (stage) {
    case RefuseStage::unbound: return "unbound";
    case RefuseStage::handshake: return "handshake";
    case RefuseStage::frame: return "frame";
    case RefuseStage::http_send: return "http_send";
  }
  return "unbound";
}

// --- Checks -----------------------------------------------------------------------------------

bool is_valid_key(std::string_view text, std::size_t max) noexcept {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; });
}

// Looser than is_valid_key in allowing '/', stricter in that the first character must be a letter
// or digit: "t1/a" passes, "-t1" and "/t1" fail.
bool is_valid_turn_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128 || !ascii_alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
}

// Reasons supplied by a client end up in log fields and reports, so text outside lowercase
// letters, digits and '_' or longer than 64 characters is replaced as a whole by the fallback.
// "idle_2" passes; "Idle-2" becomes the fallback because of the capital and the hyphen.
std::string sanitize_client_reason(const std::optional<std::string>& text, std::string_view fallback) {
  if (!text || text->empty() || text->size() > 64) return std::string(fallback);
  const bool plain = std::all_of(text->begin(), text->end(),
                                 [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
  return plain ? *text : std::string(fallback);
}

// Purely textual check: an absolute path of at most 4096 bytes with no NUL byte and no ".."
// component. It does not touch the file system, so it says nothing about whether the file exists.
bool valid_rollout_path(std::string_view path) noexcept {
  if (path.empty() || path.size() > 4096 || path.find('\0') != std::string_view::npos) return false;
  if (path.front() != '/') return false;
  std::size_t start = 0;
  // Walks the components between slashes. For "/a/../b" they are "", "a" and "..", which fails;
  // "/a..b" passes because only a whole component counts. The <= lets a path ending in a slash
  // finish with one empty component, and min turns npos into the path's end.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Three-way result: true, false, or nullopt for an absent or unrecognised value. The registry
// treats an explicit false differently from nullopt, so the two must not be merged. " Yes\n" is
// trimmed and lowered to "yes" and gives true; "2" gives nullopt.
std::optional<bool> parse_bool_env(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string lower(text);
  // Lowers ASCII by hand, which keeps the result independent of the process locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "1" || lower == "true" || lower == "on" || lower == "yes") return true;
  if (lower == "0" || lower == "false" || lower == "off" || lower == "no") return false;
  return std::nullopt;
}

// Returns 0 for the same identity whatever the versions say. Otherwise the versions decide: 1 when
// the other is newer, 2 when it is older, 3 when they are equal. With own version 5, another
// identity at 6 gives 1, at 4 gives 2 and at 5 gives 3. An absent identity cannot match, so it is
// judged by version alone.
std::uint8_t compare_session_stamps(const SessionIdentity& own, const std::optional<AccountIdentity>& other,
                                    std::uint64_t other_version) noexcept {
  if (other && *other == own.identity) return 0;
  if (other_version > own.version) return 1;
  if (other_version < own.version) return 2;
  return 3;
}

// Adds the case of having no current session and renumbers the comparison: 0 same identity, 1 no
// session, 2 a newer session of another identity, 3 another identity at an equal or older version.
std::uint8_t session_stamp_verdict(const SessionIdentity& recorded, const std::optional<SessionIdentity>& current) noexcept {
  if (!current) return 1;
  switch (compare_session_stamps(recorded, current->identity, current->version)) {
    case 0: return 0;
    case 1: return 2;
    default: return 3;
  }
}

// Returns nullopt when the slot may be used, otherwise the refusal. The two texts lead to very
// different outcomes in the commands: "sub_changed" ends this one process, "sub_mismatch" goes to
// auto_trip, which disables retention and evicts the whole table.
std::optional<std::string> session_eligibility(const ProcessSlot& slot, const std::optional<SessionIdentity>& current) {
  switch (session_stamp_verdict(slot.session, current)) {
    case 0: return std::nullopt;
    case 1:
    case 2: return "sub_changed";
    default: return "sub_mismatch";
  }
}

// Bounds the memory by dropping the whole set once it reaches the limit and then adding the new
// key. After such a reset, a refusal for a key retired earlier counts as a first, unknown one
// again. The caller holds the registry mutex.
void remember_retired_key(RegistryState& state, const std::string& key) {
  if (state.removed_keys.size() >= kRemovedKeysLimit) state.removed_keys.clear();
  state.removed_keys.insert(key);
}

// The single way a slot leaves the table: it moves the slot out and records its key as retired.
// The caller holds the mutex and becomes the owner of the teardown; a second caller with the same
// key gets nullopt and has nothing to end.
std::optional<ProcessSlot> remove_registry_entry(RegistryState& state, const std::string& key) {
  auto found = state.slots.find(key);
  if (found == state.slots.end()) return std::nullopt;
  ProcessSlot slot = std::move(found->second);
  state.slots.erase(found);
  remember_retired_key(state, key);
  return slot;
}

// Returns nullopt when the flag already has this value and a list, possibly empty, when it
// changed, so callers can tell "no change" from "changed with nothing to evict". Switching off
// lists just the Idle slots; a process in use keeps running until its next command is refused with
// "flag_off".
std::optional<std::vector<Eviction>> set_retain_flag(RegistryState& state, bool on) {
  if (state.retain_enabled == on) return std::nullopt;
  state.retain_enabled = on;
  std::vector<Eviction> evictions;
  if (!on) {
    for (const auto& [key, slot] : state.slots) {
      if (slot.state == SlotState::Idle) evictions.push_back(Eviction{key, "flag_off", slot.generation});
    }
  }
  return evictions;
}

// --- Turn cells ---------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> bind_turn_cell(ProcessSlot& slot, std::string_view turn_id) {
  // The id is checked before the cell is looked at, so a malformed id is reported as such even on
  // a cell that is already bound.
  if (!is_valid_turn_id(turn_id)) return std::unexpected("invalid_turn_id");
  if (slot.turn->binding().turn_id) return std::unexpected("already_bound");
  ++slot.turns_issued;
  slot.turn->set_binding(std::string(turn_id), slot.turns_issued);
  return slot.turns_issued;
}

// Does nothing on an unbound cell, so several teardown paths may call it on the same cell in turn.
void clear_turn_cell(TurnCell& cell) {
  if (cell.binding().turn_id) cell.set_binding(std::nullopt, 0);
}

// --- ProcessSlot ------------------------------------------------------------------------------

bool ProcessSlot::has_exited() { return exit && exit->get().has_value(); }

// Every state change has to go through here: an eviction decided earlier carries the old
// generation, and the increment is what lets kill_evictions notice that the slot has moved on.
void ProcessSlot::transition(SlotState next, RegistryNow now) {
  state = next;
  state_since = now;
  ++generation;
}

// --- The sweep --------------------------------------------------------------------------------

SweepOutcome sweep_vudod_processes(RegistryState& state, RegistryNow now) {
  // Staleness is measured from the later of the last heartbeat and the last detected wake-up. With
  // a heartbeat at tick 10000 and a wake-up at 50000 the reference is 50000, which gives clients a
  // full period to report again after a sleep. With neither value, no slot is stale.
  std::optional<std::uint64_t> reference;
  if (state.last_heartbeat && state.sleep_detected_at) {
    reference = state.last_heartbeat->tick_ms > *state.sleep_detected_at ? state.last_heartbeat->tick_ms
                                                                          : *state.sleep_detected_at;
  } else if (state.last_heartbeat) {
    reference = state.last_heartbeat->tick_ms;
  } else if (state.sleep_detected_at) {
    reference = *state.sleep_detected_at;
  }
  const bool stale = reference && since(now.tick_ms, *reference) >= kHeartbeatStaleMs;

  // The sweep only decides: it collects evictions and leaves the slots as they are. The caller
  // holds the mutex for the pass and acts on the result after releasing it.
  SweepOutcome outcome;
  for (auto& [key, slot] : state.slots) {
    const std::uint64_t age = since(now.tick_ms, slot.state_since.tick_ms);
    const char* reason = nullptr;
    bool candidate = false;
    // Bound is tested ahead of the stale check, so a missing heartbeat does not end a process in
    // the middle of a turn; only its own two limits apply.
    if (slot.state == SlotState::Bound) {
      if (age > kBoundMaxAgeMs) {
        // The age limit holds even if requests keep coming, since last_request_at does not enter
        // into it.
        reason = "bound_max_age";
      } else if (since(now.tick_ms, std::max(slot.state_since.tick_ms, slot.last_request_at)) > kBoundWithoutRequestMs) {
        reason = "bound_without_request";
      }
    } else if (stale) {
      reason = "heartbeat_stale";
    } else if (slot.state == SlotState::Idle) {
      // The tick clock advances during system sleep and the monotonic one is taken not to, so the
      // gap between the two ages is time spent asleep. An age of 90000 ms with 30000 ms awake
      // means 60000 ms asleep, which is then compared with kSystemSleepMs.
      const std::uint64_t awake = since(now.monotonic_ms, slot.state_since.monotonic_ms);
      if (age > kIdleTtlMs) {
        reason = "idle_ttl";
      } else if (since(age, awake) > kSystemSleepMs) {
        reason = "system_sleep";
      } else {
        // Memory has to be measured outside the lock, so an Idle slot that passes the time limits
        // is just nominated here; run_tick does the measuring.
        candidate = true;
      }
    } else if (age >= kUnboundTtlMs) {
      reason = "unbound_ttl";
    }
    // The generation seen now travels with the eviction, so a slot that is bound or checked out
    // before the kill starts is left alone.
    if (reason != nullptr) outcome.evictions.push_back(Eviction{key, reason, slot.generation});
    if (candidate) outcome.memory_candidates.push_back(Eviction{key, "rss_cap", slot.generation});
  }
  return outcome;
}

// --- Construction -----------------------------------------------------------------------------

AgentProcessRegistry::AgentProcessRegistry(std::optional<bool> env_retain_flag, RegistryProviders providers)
    : env_retain_flag_(env_retain_flag),
      providers_(std::move(providers)),
      monotonic_zero_(providers_.clock->monotonic_now()) {
  // Retention starts on just for an explicit true. With no environment value it starts off and
  // waits for apply_server_retain_flag.
  state_.retain_enabled = env_retain_flag_ == true;
}

std::shared_ptr<AgentProcessRegistry> AgentProcessRegistry::create(std::optional<bool> env_retain_flag,
                                                                   RegistryProviders providers) {
  // The clock must be filled in before construction, because the constructor reads it for
  // monotonic_zero_.
  if (providers.clock == nullptr) providers.clock = &common::system_clock();
  // The registry has to be owned by a shared_ptr: background tasks rely on weak_from_this and
  // shared_from_this.
  return std::shared_ptr<AgentProcessRegistry>(new AgentProcessRegistry(env_retain_flag, std::move(providers)));
}

RegistryNow AgentProcessRegistry::now() const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Two clocks are read together: tick_ms drives ages and limits, monotonic_ms counts from the
  // registry's construction and serves to detect sleep by comparison.
  const auto tick = duration_cast<milliseconds>(providers_.clock->boot_now().time_since_epoch()).count();
  const auto monotonic = duration_cast<milliseconds>(providers_.clock->monotonic_now() - monotonic_zero_).count();
  // Negative counts become 0 before the cast; converted directly to unsigned they would turn into
  // enormous times.
  return RegistryNow{static_cast<std::uint64_t>(std::max<std::int64_t>(tick, 0)),
                     static_cast<std::uint64_t>(std::max<std::int64_t>(monotonic, 0))};
}

std::optional<SessionIdentity> AgentProcessRegistry::current_session() const {
  return providers_.session_source ? providers_.session_source() : std::nullopt;
}

// Called with the mutex released throughout, so a slow sink does not hold up the table.
void AgentProcessRegistry::report(ReportKind kind, const std::string& message) {
  if (providers_.report_sink) providers_.report_sink->report(kind, message);
}

// Everything that needs no lock is prepared first, including the exit subscription, so the slot is
// complete when it becomes visible in the table.
void AgentProcessRegistry::insert_slot(NewSlot fresh) {
  const RegistryNow at = now();
  ProcessSlot slot;
  slot.session = std::move(fresh.session);
  slot.handle = std::move(fresh.handle);
  if (slot.handle) slot.exit = slot.handle->subscribe_exit();
  slot.process_identity = std::move(fresh.process_identity);
  slot.token_listener = std::move(fresh.token_listener);
  slot.state_since = at;
  slot.spawned_at = at.tick_ms;
  std::lock_guard lock(mutex_);
  // The slot takes the epoch known at this moment. If none has been seen yet it stays empty, and
  // observe_epoch assigns the first one that arrives.
  slot.epoch = state_.epoch;
  // Starts the staleness clock with the first slot. Without this, a client that never sends a
  // heartbeat would leave the sweep with no reference to measure from.
  if (!state_.last_heartbeat) state_.last_heartbeat = at;
  state_.slots.insert_or_assign(std::move(fresh.key), std::move(slot));
}

bool AgentProcessRegistry::retain_enabled() const {
  std::lock_guard lock(mutex_);
  return state_.retain_enabled;
}

std::size_t AgentProcessRegistry::slot_count() const {
  std::lock_guard lock(mutex_);
  return state_.slots.size();
}

void AgentProcessRegistry::set_spawn_in_progress(bool value) {
  std::lock_guard lock(mutex_);
  state_.spawn_in_progress = value;
}

// --- Under the mutex --------------------------------------------------------------------------

std::optional<std::string> AgentProcessRegistry::unavailable_reason() const {
  // The caller holds mutex_. The flag is looked at first, so "flag_off" hides an auto-disable
  // reason that may also be set.
  if (!state_.retain_enabled) return "flag_off";
  if (state_.auto_disable_reason) return std::string(auto_disable_text(*state_.auto_disable_reason));
  return std::nullopt;
}

// A latched slot is out for good. A slot with a wall_thread_key may go on just for that same
// thread, and only while the probe still confirms it; without a probe the answer is no. The probe
// runs with mutex_ held, so a slow one stalls every other user of the table.
bool AgentProcessRegistry::latch_allows(const ProcessSlot& slot, const std::optional<std::string>& thread_key) const {
  if (slot.latched) return false;
  if (!slot.wall_thread_key) return true;
  if (!thread_key || *thread_key != *slot.wall_thread_key) return false;
  return providers_.payload_wall_probe && providers_.payload_wall_probe(*thread_key);
}

// The caller holds mutex_. No generation is recorded, so these evictions apply whatever state a
// slot has reached by the time the kill runs.
std::vector<Eviction> AgentProcessRegistry::evict_all(std::string_view reason) const {
  std::vector<Eviction> evictions;
  for (const auto& [key, slot] : state_.slots) evictions.push_back(Eviction{key, std::string(reason), std::nullopt});
  return evictions;
}

// --- Tasks ------------------------------------------------------------------------------------

void AgentProcessRegistry::spawn_registry_task(asio::awaitable<void> task) {
  // Prefers the executor of the calling coroutine and falls back to the configured one, because
  // the callers include plain functions that may run outside a runtime. With neither, the task is
  // dropped without running.
  auto executor = common::async::current_executor();
  if (!executor) executor = providers_.executor;
  if (!executor) {
    spdlog::warn("[vudod-process] no runtime to start a registry task on");
    return;
  }
  // Detached: nobody waits for the task, so callers return before the work is done.
  asio::co_spawn(*executor, std::move(task), asio::detached);
}

void AgentProcessRegistry::spawn_kill_evictions(std::vector<Eviction> evictions) {
  if (evictions.empty()) return;
  // The lambda has no captures and passes its data as parameters: these are kept in the coroutine
  // frame, whereas captures would vanish with the temporary lambda. The weak_ptr means a queued
  // task does not prolong the registry's life; once running, the locked pointer does.
  spawn_registry_task(
      [](std::weak_ptr<AgentProcessRegistry> weak, std::vector<Eviction> list) -> asio::awaitable<void> {
        if (auto registry = weak.lock()) {
          auto kill_evictions_awaitable = registry->kill_evictions(std::move(list));
          co_await std::move(kill_evictions_awaitable);
        }
      }(weak_from_this(), std::move(evictions)));
}

// --- Kills ------------------------------------------------------------------------------------

asio::awaitable<KillOutcome> AgentProcessRegistry::kill_removed(std::string key, ProcessSlot slot,
                                                                std::string reason) {
  // The turn is cleared before the process is asked to end, so whoever still holds this shared
  // cell stops seeing a bound turn while the termination is awaited.
  clear_turn_cell(*slot.turn);
  TerminateOutcome ended;
  std::uint32_t pid = 0;
  if (slot.handle) {
    pid = slot.handle->pid();
    // At the application's exit the agent's well-behaved descendants end with it.
    const bool whole_group = reason == "app_exit";
    auto terminate_and_wait_awaitable = terminate_and_wait(slot.handle, *providers_.clock, whole_group);
    ended = co_await std::move(terminate_and_wait_awaitable);
  } else {
    // No handle means no process to wait for, so the outcome counts as exited and no unconfirmed
    // kill is reported.
    ended.exited = true;
  }
  // Logs and reports carry the hash, not the key itself.
  const std::string hash = process_key_hash(key);
  const std::string message = fmt::format("key={} pid={} reason={}", hash, pid, reason);
  // A process that did not confirm its exit is reported, yet the cleanup below goes on: its slot
  // has already left the table.
  if (!ended.exited) report(ReportKind::kill_unconfirmed, message);
  if (reason == "idle_unsolicited") report(ReportKind::idle_unsolicited, message);
  if (providers_.pid_file) providers_.pid_file->remove_pid_entry(slot.process_identity);
  // Whole seconds, rounded down: 61999 ms is logged as 61.
  const std::uint64_t age_s = since(now().tick_ms, slot.spawned_at) / 1000;
  spdlog::info(
      "[vudod-process] event=kill key={} thread={} pid={} recycle_reason={} exited={} killed_descendants={} "
      "latch_events={} process_age_s={} completed_turns={}",
      hash, slot.thread_key.value_or("-"), pid, reason, yes_no(ended.exited), ended.killed_descendants,
      slot.latch_events, age_s, slot.completed_turns);
  co_return KillOutcome{ended.exited, ended.killed_descendants};
}

asio::awaitable<KillOutcome> AgentProcessRegistry::kill_slot(std::string key, std::string reason) {
  std::optional<ProcessSlot> slot;
  {
    std::lock_guard lock(mutex_);
    // Lookup and removal happen in one locked step, so of two concurrent kills one gets the slot
    // and the other takes the early return below.
    slot = remove_registry_entry(state_, key);
  }
  // A key that is not in the table counts as already ended, which makes repeated kills harmless
  // for the caller.
  if (!slot) co_return KillOutcome{true, 0};
  auto kill_removed_awaitable = kill_removed(std::move(key), std::move(*slot), std::move(reason));
  co_return co_await std::move(kill_removed_awaitable);
}

// Removes slots one by one under short locks, ends the processes concurrently and returns when the
// last of them is done. Missing keys are skipped, so an eviction list may be out of date.
asio::awaitable<void> AgentProcessRegistry::kill_evictions(std::vector<Eviction> evictions) {
  if (evictions.empty()) co_return;
  common::async::TaskSet kills(co_await asio::this_coro::executor);
  for (Eviction& eviction : evictions) {
    std::optional<ProcessSlot> slot;
    {
      std::lock_guard lock(mutex_);
      auto found = state_.slots.find(eviction.key);
      if (found == state_.slots.end()) continue;
      // The slot has changed state since the decision. If it was Idle at generation 4 and a
      // checkout made it 5, the eviction for 4 is skipped and the process stays with its new user.
      // An eviction without a generation skips this test.
      if (eviction.expected_generation && *eviction.expected_generation != found->second.generation) {
        spdlog::info("[vudod-process] event=kill_skipped key={} recycle_reason={} cause=state_changed",
                     process_key_hash(eviction.key), eviction.reason);
        continue;
      }
      slot = remove_registry_entry(state_, eviction.key);
    }
    // The shared_ptr parameter keeps the registry alive until this kill has finished; key, slot
    // and reason are moved in because the loop's own variables go out of scope first.
    kills.spawn([](std::shared_ptr<AgentProcessRegistry> self, std::string key, ProcessSlot removed,
                   std::string reason) -> asio::awaitable<void> {
      auto kill_removed_awaitable = self->kill_removed(std::move(key), std::move(removed), std::move(reason));
      co_await std::move(kill_removed_awaitable);
    }(shared_from_this(), std::move(eviction.key), std::move(*slot), std::move(eviction.reason)));
  }
  // The kills must be joined before returning, since callers treat completion of this coroutine as
  // the end of the processes.
  co_await kills.join();
}

asio::awaitable<void> AgentProcessRegistry::retire_all(std::string reason) {
  std::vector<Eviction> evictions;
  {
    // The list is a snapshot: a slot inserted after this lock is released is not part of it.
    std::lock_guard lock(mutex_);
    evictions = evict_all(reason);
  }
  auto kill_evictions_awaitable = kill_evictions(std::move(evictions));
  co_await std::move(kill_evictions_awaitable);
}

// The slots have already left the table, so this goes straight to kill_removed, one after the
// other, with no generation check.
asio::awaitable<void> AgentProcessRegistry::retire_removed_slots(std::vector<std::pair<std::string, ProcessSlot>> removed) {
  for (auto& [key, slot] : removed) {
    auto kill_removed_awaitable = kill_removed(key, std::move(slot), "account_switch");
    co_await std::move(kill_removed_awaitable);
  }
}

bool AgentProcessRegistry::auto_disable(AutoDisableReason reason) {
  {
    std::lock_guard lock(mutex_);
    // The first reason sticks. Later calls return false and neither overwrite it nor report again,
    // so one disablement gives one report.
    if (state_.auto_disable_reason) return false;
    state_.auto_disable_reason = reason;
  }
  report(ReportKind::auto_disabled, std::string(auto_disable_text(reason)));
  spdlog::error("[vudod-process] event=auto_disabled reason={}", auto_disable_text(reason));
  return true;
}

// Answer to a session mismatch on a single slot: the whole registry stops retaining and the table
// is emptied, slots with a running turn included.
asio::awaitable<void> AgentProcessRegistry::auto_trip(std::string key) {
  report(ReportKind::sub_mismatch, fmt::format("key={}", process_key_hash(key)));
  // Disabling comes before the snapshot. In the reverse order a checkin could still retain a
  // process between the two steps and escape the eviction.
  auto_disable(AutoDisableReason::auto_trip_sub_mismatch);
  std::vector<Eviction> evictions;
  {
    std::lock_guard lock(mutex_);
    evictions = evict_all("auto_trip");
  }
  auto kill_evictions_awaitable = kill_evictions(std::move(evictions));
  co_await std::move(kill_evictions_awaitable);
}

// Bytes are divided down to whole units of 1048576: 1572864 bytes is reported as rss_mb=1.
void AgentProcessRegistry::report_rss(std::string_view key, std::uint64_t bytes) {
  report(ReportKind::rss_cap, fmt::format("key={} rss_mb={}", process_key_hash(key), bytes / 1'048'576));
}

// Handles an exit the registry did not cause. If a kill has already taken the slot, removal yields
// nothing and the method returns, so an intended kill is not reported as a crash as well.
void AgentProcessRegistry::on_process_exited(const std::string& key) {
  std::optional<ProcessSlot> slot;
  {
    std::lock_guard lock(mutex_);
    slot = remove_registry_entry(state_, key);
    if (!slot) return;
    clear_turn_cell(*slot->turn);
  }
  if (providers_.pid_file) providers_.pid_file->remove_pid_entry(slot->process_identity);
  const std::uint32_t pid = slot->handle ? slot->handle->pid() : 0;
  std::optional<TerminatedPayload> status;
  if (slot->exit) status = slot->exit->get();
  const std::string hash = process_key_hash(key);
  // Only a process that ends while Idle is reported as a crash here; in other states the exit is
  // just logged.
  if (slot->state == SlotState::Idle) report(ReportKind::crashed_idle, fmt::format("key={} pid={}", hash, pid));
  spdlog::info("[vudod-process] event=exited key={} pid={} phase={} code={} signal={}", hash, pid,
               slot_state_name(slot->state), exit_field(status ? status->code : std::nullopt),
               exit_field(status ? status->signal : std::nullopt));
}

// Records a sign of life from the client and retires the slots of an earlier epoch. Returns
// nullopt when accepted. An invalid epoch is refused before anything changes, so it does not
// refresh the heartbeat either.
asio::awaitable<std::optional<std::string>> AgentProcessRegistry::observe_epoch(std::string epoch) {
  if (!is_valid_key(epoch, kEpochMax)) co_return "invalid_epoch";
  std::vector<Eviction> evictions;
  {
    const RegistryNow at = now();
    std::lock_guard lock(mutex_);
    // Refreshed even when the epoch is unchanged, which is the usual case and what keeps the sweep
    // from calling the slots stale.
    state_.last_heartbeat = at;
    if (state_.epoch == epoch) co_return std::nullopt;
    const bool had_none = !state_.epoch;
    state_.epoch = epoch;
    for (auto& [key, slot] : state_.slots) {
      if (slot.epoch == epoch) continue;
      // A slot spawned before the first epoch arrived is adopted instead of evicted. had_none must
      // be read before state_.epoch is overwritten. Later on, with "a" known and "b" arriving, a
      // slot stamped "a" is evicted as "new_epoch".
      if (!slot.epoch && had_none) {
        slot.epoch = epoch;
        continue;
      }
      evictions.push_back(Eviction{key, "new_epoch", std::nullopt});
    }
  }
  auto kill_evictions_awaitable = kill_evictions(std::move(evictions));
  co_await std::move(kill_evictions_awaitable);
  co_return std::nullopt;
}

// --- Commands ---------------------------------------------------------------------------------

asio::awaitable<records::VudodProcessBindResult> AgentProcessRegistry::bind_turn(std::string key, std::string turn_id) {
  // The session source is called before locking, so its cost does not add to the time the mutex is
  // held.
  const auto session = current_session();
  const RegistryNow at = now();
  std::optional<std::string> refusal;
  bool found = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    const auto unavailable = unavailable_reason();
    auto slot = state_.slots.find(key);
    found = slot != state_.slots.end();
    if (!found) {
      // For an unknown key the registry-wide reason takes precedence, so a client learns that
      // retention is off rather than that its key is missing.
      refusal = unavailable.value_or("unknown_process");
    } else if (unavailable) {
      refusal = unavailable;
    } else if (slot->second.has_exited()) {
      refusal = "exited";
    } else if (!latch_allows(slot->second, slot->second.thread_key)) {
      refusal = "latched";
    } else if (slot->second.state == SlotState::Bound) {
      // Together with the next check this leaves Spawned and CheckedOut as the states from which a
      // turn may be bound.
      refusal = "already_bound";
    } else if (slot->second.state == SlotState::Unbound || slot->second.state == SlotState::Idle) {
      refusal = "not_checked_out";
    } else if (!session) {
      refusal = "no_session";
    } else if (auto ineligible = session_eligibility(slot->second, session)) {
      refusal = ineligible;
    } else if (auto bound = bind_turn_cell(slot->second, turn_id); !bound) {
      refusal = bound.error();
    } else {
      generation = *bound;
      ProcessSlot& bound_slot = slot->second;
      bound_slot.transition(SlotState::Bound, at);
      // Zero means no request yet in this turn. The sweep takes the later of this and the bind
      // time, so the waiting limit runs from the bind.
      bound_slot.last_request_at = 0;
      // Baseline for run_tick: output beyond this count is taken as activity of the new turn, not
      // of the previous one.
      bound_slot.request_count_at_bind = bound_slot.handle ? bound_slot.handle->output_count() : 0;
    }
  }
  if (!refusal) {
    spdlog::info("[vudod-process] event=bind key={} turn={} generation={}", process_key_hash(key),
                 process_key_hash(turn_id), generation);
    co_return records::VudodProcessBindResult{true, generation, std::nullopt};
  }
  // The mutex is free again, as both ways out wait for processes to end. A mismatch empties the
  // table; any other refusal ends just this process, even "already_bound" or "invalid_turn_id",
  // and the client gets the answer after the kill.
  if (*refusal == "sub_mismatch") {
    auto auto_trip_awaitable = auto_trip(key);
    co_await std::move(auto_trip_awaitable);
  } else if (found) {
    auto kill_slot_awaitable = kill_slot(key, *refusal);
    co_await std::move(kill_slot_awaitable);
  }
  co_return records::VudodProcessBindResult{false, std::nullopt, refusal};
}

// Returns whether the key is known, not whether a turn was ended. On a slot that is not Bound it
// changes nothing, so a repeated unbind neither counts a second turn nor restarts the slot's time
// limit.
records::VudodProcessUnbindResult AgentProcessRegistry::unbind_turn(const std::string& key) {
  const RegistryNow at = now();
  std::lock_guard lock(mutex_);
  auto slot = state_.slots.find(key);
  if (slot == state_.slots.end()) return {false};
  if (slot->second.state == SlotState::Bound) {
    clear_turn_cell(*slot->second.turn);
    slot->second.transition(SlotState::Unbound, at);
    // Counted on the step from Bound to Unbound; checkout returns this number as
    // retained_turn_index.
    saturating_increment(slot->second.completed_turns);
  }
  return {true};
}

asio::awaitable<records::VudodProcessCheckinResult> AgentProcessRegistry::checkin(
    std::string key, std::string thread_key, records::VudodProcessClientVerdict verdict,
    std::optional<std::string> rollout) {
  // Stage A: the session and the rollout's fingerprint, before locking.
  const auto session = current_session();
  std::optional<RolloutFingerprint> fingerprint;
  // The path is validated before the probe sees it. A missing, invalid or unprobed rollout leaves
  // the fingerprint empty, which is refused further down as "rollout_unavailable".
  if (rollout && valid_rollout_path(*rollout) && providers_.rollout_probe) fingerprint = providers_.rollout_probe(*rollout);

  std::optional<std::string> refusal;
  bool found = false;
  std::uint32_t latch_events = 0;
  std::shared_ptr<AgentProcessHandle> handle;
  // Stage B.
  {
    std::lock_guard lock(mutex_);
    auto slot = state_.slots.find(key);
    found = slot != state_.slots.end();
    if (!found) {
      refusal = "exited";
    } else {
      ProcessSlot& s = slot->second;
      // Copied out here because the result reports it after the lock is gone, and possibly after
      // the slot is too.
      latch_events = s.latch_events;
      if (s.has_exited()) {
        refusal = "exited";
      } else if (auto unavailable = unavailable_reason()) {
        refusal = unavailable;
      } else if (s.state != SlotState::Unbound) {
        refusal = "not_unbound";
      } else if (!verdict.retain) {
        refusal = sanitize_client_reason(verdict.reason, "client_refused");
      } else if (!latch_allows(s, thread_key)) {
        refusal = "latched";
      } else if (s.epoch != state_.epoch) {
        refusal = "stale_epoch";
      } else if (auto ineligible = session_eligibility(s, session)) {
        refusal = ineligible;
      } else if (!is_valid_key(thread_key, kThreadKeyMax)) {
        refusal = "invalid_thread_key";
      } else if (!s.wall_thread_key && providers_.payload_wall_probe && providers_.payload_wall_probe(thread_key)) {
        refusal = "payload_wall";
      } else if (!fingerprint) {
        refusal = "rollout_unavailable";
      } else {
        // The shared handle lets the memory be measured after unlocking, even if the slot is
        // removed meanwhile.
        handle = s.handle;
      }
    }
  }
  // Stage C: resident memory, unlocked.
  if (!refusal && handle) {
    auto measure_resident_memory_awaitable = measure_resident_memory(handle);
    const auto resident = co_await std::move(measure_resident_memory_awaitable);
    // The next line dereferences the reading, so this relies on over_memory_cap being false for an
    // empty one.
    if (over_memory_cap(resident)) {
      report_rss(key, *resident);
      refusal = "rss_cap";
    }
  }
  // Stage D: re-check and retain.
  std::string retain_reason;
  std::vector<Eviction> caps;
  // The table may have changed during the measurement, so availability, presence, latch and state
  // are tested again in the same locked section that makes the slot Idle.
  if (!refusal) {
    const RegistryNow at = now();
    std::lock_guard lock(mutex_);
    auto slot = state_.slots.find(key);
    found = slot != state_.slots.end();
    if (auto unavailable = unavailable_reason()) {
      refusal = unavailable;
    } else if (!found) {
      refusal = "exited";
    } else if (!latch_allows(slot->second, thread_key)) {
      refusal = "latched";
    } else if (slot->second.state != SlotState::Unbound) {
      refusal = "not_unbound";
    } else {
      ProcessSlot& s = slot->second;
      retain_reason = s.wall_thread_key ? "retained_wall_http" : "retained";
      s.transition(SlotState::Idle, at);
      s.thread_key = thread_key;
      // Both dereferences are covered by stage B, which refuses when there is no fingerprint, and
      // a fingerprint exists only if a rollout was given. checkout compares against this record.
      s.rollout = RolloutRecord{*rollout, *fingerprint};
      // One Idle process at a time: when B is retained while A is Idle, A is evicted as "cap". A's
      // generation goes along, so a checkout of A that gets in first saves it.
      for (const auto& [other_key, other] : state_.slots) {
        if (other_key != key && other.state == SlotState::Idle) {
          caps.push_back(Eviction{other_key, "cap", other.generation});
        }
      }
    }
  }
  if (!refusal) {
    auto kill_evictions_awaitable = kill_evictions(std::move(caps));
    co_await std::move(kill_evictions_awaitable);
    spdlog::info("[vudod-process] event=checkin key={} retain_decision=retained retain_reason={} latch_events={}",
                 process_key_hash(key), retain_reason, latch_events);
    co_return records::VudodProcessCheckinResult{true, retain_reason, latch_events};
  }
  if (*refusal == "sub_mismatch") {
    auto auto_trip_awaitable = auto_trip(key);
    co_await std::move(auto_trip_awaitable);
  } else if (found) {
    spdlog::info("[vudod-process] event=checkin key={} retain_decision=killed recycle_reason={}", process_key_hash(key),
                 *refusal);
    auto kill_slot_awaitable = kill_slot(key, *refusal);
    co_await std::move(kill_slot_awaitable);
  }
  co_return records::VudodProcessCheckinResult{false, *refusal, latch_events};
}

// The client's reason is cleaned before it reaches the logs. An unknown key gives exited=true with
// no descendants, as in kill_slot.
asio::awaitable<records::VudodProcessKillResult> AgentProcessRegistry::kill(std::string key,
                                                                            std::optional<std::string> reason) {
  auto reason2 = sanitize_client_reason(reason, "client_kill");
  auto kill_slot_awaitable = kill_slot(std::move(key), std::move(reason2));
  const auto outcome = co_await std::move(kill_slot_awaitable);
  co_return records::VudodProcessKillResult{outcome.exited, outcome.killed_descendants};
}

asio::awaitable<std::expected<void, std::string>> AgentProcessRegistry::write(std::string key,
                                                                              std::vector<std::uint8_t> bytes) {
  // The handle is copied under the lock and written to after release: a mutex must not be held
  // across co_await, and the shared pointer stays valid if the slot is removed during the write.
  std::shared_ptr<AgentProcessHandle> handle;
  {
    std::lock_guard lock(mutex_);
    auto slot = state_.slots.find(key);
    if (slot == state_.slots.end()) co_return std::unexpected(std::string("unknown_process"));
    if (slot->second.has_exited()) co_return std::unexpected(std::string("exited"));
    handle = slot->second.handle;
  }
  if (!handle) co_return std::unexpected(std::string("stdin_closed"));
  auto write_stdin_awaitable = handle->write_stdin(std::move(bytes));
  co_return co_await std::move(write_stdin_awaitable);
}

asio::awaitable<records::VudodProcessHeartbeatResult> AgentProcessRegistry::heartbeat(std::string epoch) {
  bool enabled = false;
  std::size_t slots = 0;
  {
    std::lock_guard lock(mutex_);
    enabled = state_.retain_enabled;
    slots = state_.slots.size();
  }
  // With retention off the heartbeat still has to reach slots that remain, so they are not taken
  // for stale and an old epoch is cleared out. The answer is "flag_off" whatever observe_epoch
  // says.
  if (!enabled) {
    if (slots > 0) {
      auto observe_epoch_awaitable = observe_epoch(std::move(epoch));
      (void)co_await std::move(observe_epoch_awaitable);
    }
    co_return records::VudodProcessHeartbeatResult{false, std::string("flag_off")};
  }
  auto observe_epoch_awaitable = observe_epoch(std::move(epoch));
  if (auto refused = co_await std::move(observe_epoch_awaitable)) {
    co_return records::VudodProcessHeartbeatResult{false, *refused};
  }
  // Asked again after the await, because evicting an old epoch takes time in which the flag or the
  // auto-disable state may change.
  std::optional<std::string> unavailable;
  {
    std::lock_guard lock(mutex_);
    unavailable = unavailable_reason();
  }
  if (unavailable) co_return records::VudodProcessHeartbeatResult{false, unavailable};
  co_return records::VudodProcessHeartbeatResult{true, std::nullopt};
}

asio::awaitable<records::VudodProcessCheckoutResult> AgentProcessRegistry::checkout(std::string key,
                                                                                    std::optional<std::string> rollout) {
  const auto session = current_session();
  std::optional<RolloutFingerprint> fingerprint;
  // Read at checkout time and compared below with the fingerprint stored at checkin, to find out
  // whether the rollout changed while the process was idle.
  if (rollout && valid_rollout_path(*rollout) && providers_.rollout_probe) fingerprint = providers_.rollout_probe(*rollout);
  const RegistryNow at = now();

  std::optional<std::string> refusal;
  records::VudodProcessCheckoutResult accepted{true, "checked_out", 0, 0, 0};
  {
    std::lock_guard lock(mutex_);
    const auto unavailable = unavailable_reason();
    auto found = state_.slots.find(key);
    if (found == state_.slots.end()) {
      refusal = "unknown_process";
    } else {
      ProcessSlot& s = found->second;
      // Both ages are taken before the transition resets state_since; idle is also returned to the
      // client as idle_gap_ms.
      const std::uint64_t idle = since(at.tick_ms, s.state_since.tick_ms);
      const std::uint64_t awake = since(at.monotonic_ms, s.state_since.monotonic_ms);
      if (s.has_exited()) {
        refusal = "exited";
      } else if (unavailable) {
        refusal = unavailable;
      } else if (s.state != SlotState::Idle) {
        refusal = "not_idle";
      } else if (!latch_allows(s, s.thread_key)) {
        refusal = "latched";
      } else if (s.epoch != state_.epoch) {
        refusal = "stale_epoch";
      } else if (auto ineligible = session_eligibility(s, session)) {
        refusal = ineligible;
      } else if (idle >= kCheckoutIdleLimitMs) {
        refusal = "idle_ttl";
      } else if (since(idle, awake) > kSystemSleepMs) {
        refusal = "system_sleep";
      } else if (!s.rollout || !rollout || !fingerprint || *rollout != s.rollout->path ||
                 !(*fingerprint == s.rollout->fingerprint)) {
        refusal = "rollout_changed";
      } else {
        s.transition(SlotState::CheckedOut, at);
        accepted.retained_turn_index = s.completed_turns;
        accepted.idle_gap_ms = idle;
        accepted.process_age_s = since(at.tick_ms, s.spawned_at) / 1000;
      }
    }
  }
  if (!refusal) {
    spdlog::info("[vudod-process] event=checkout key={} retained_turn_index={} idle_gap_ms={} process_age_s={}",
                 process_key_hash(key), accepted.retained_turn_index, accepted.idle_gap_ms, accepted.process_age_s);
    co_return accepted;
  }
  if (*refusal == "sub_mismatch") {
    auto auto_trip_awaitable = auto_trip(key);
    co_await std::move(auto_trip_awaitable);
  } else if (*refusal != "unknown_process") {
    auto kill_slot_awaitable = kill_slot(key, *refusal);
    co_await std::move(kill_slot_awaitable);
  }
  co_return records::VudodProcessCheckoutResult{false, *refusal, 0, 0, 0};
}

// --- The interval task ------------------------------------------------------------------------

asio::awaitable<void> AgentProcessRegistry::run_tick() {
  // True just for an explicit false. With no environment value the passes go on, since the server
  // may switch retention on later and spawned slots need their limits enforced anyway.
  if (env_retain_flag_ == false) co_return;
  const RegistryNow at = now();
  SweepOutcome outcome;
  {
    std::lock_guard lock(mutex_);
    // A long gap between two ticks is taken as system sleep. Must run before last_tick is
    // overwritten, and before the sweep, which uses sleep_detected_at to restart the heartbeat
    // period.
    if (state_.last_tick && since(at.tick_ms, state_.last_tick->tick_ms) > kTickSleepGapMs) {
      state_.sleep_detected_at = at.tick_ms;
    }
    state_.last_tick = at;
    for (auto& [key, slot] : state_.slots) {
      if (!slot.handle) continue;
      const std::uint64_t count = slot.handle->output_count();
      // New output since the last look counts as a request. This is done ahead of the sweep so
      // that a busy turn is not evicted as "bound_without_request" on out-of-date numbers.
      if (slot.state == SlotState::Bound && count != slot.request_count_at_bind) {
        slot.request_count_at_bind = count;
        slot.last_request_at = at.tick_ms;
      }
    }
    outcome = sweep_vudod_processes(state_, at);
  }
  auto kill_evictions_awaitable = kill_evictions(std::move(outcome.evictions));
  co_await std::move(kill_evictions_awaitable);
  // Candidates are handled one at a time with a fresh lookup each, because the kills and
  // measurements awaited before may have outlived a slot.
  for (Eviction& candidate : outcome.memory_candidates) {
    std::shared_ptr<AgentProcessHandle> handle;
    {
      std::lock_guard lock(mutex_);
      auto found = state_.slots.find(candidate.key);
      if (found == state_.slots.end()) continue;
      handle = found->second.handle;
    }
    if (!handle) continue;
    auto measure_resident_memory_awaitable = measure_resident_memory(handle);
    const auto resident = co_await std::move(measure_resident_memory_awaitable);
    if (!over_memory_cap(resident)) continue;
    std::optional<ProcessSlot> slot;
    {
      std::lock_guard lock(mutex_);
      auto found = state_.slots.find(candidate.key);
      if (found == state_.slots.end()) continue;
      // The measurement ran unlocked, so the slot may have been checked out meanwhile; the
      // generation from the sweep tells whether it is still the same idle period.
      if (candidate.expected_generation && *candidate.expected_generation != found->second.generation) {
        spdlog::info("[vudod-process] event=kill_skipped key={} recycle_reason={} cause=state_changed",
                     process_key_hash(candidate.key), candidate.reason);
        continue;
      }
      slot = remove_registry_entry(state_, candidate.key);
    }
    auto kill_removed_awaitable = kill_removed(candidate.key, std::move(*slot), "rss_cap");
    co_await std::move(kill_removed_awaitable);
    report_rss(candidate.key, *resident);
  }
}

// Runs until the registry is gone. The first deadline is the current time, so the first pass comes
// at once. The clock is held by reference and must outlive this coroutine.
asio::awaitable<void> vudod_registry_tick(std::weak_ptr<AgentProcessRegistry> weak, const common::Clock& clock) {
  auto deadline = clock.monotonic_now();
  while (true) {
    co_await common::async::sleep_until(clock, deadline);
    const auto fired = clock.monotonic_now();
    {
      // The strong reference lives in this block only. Held across the sleep, it would keep the
      // registry alive for as long as the loop runs.
      auto registry = weak.lock();
      if (!registry) co_return;
      co_await registry->run_tick();
    }
    // A late tick moves the schedule: the next one comes a full period after it.
    deadline = std::max(deadline, fired) + kTickInterval;
  }
}

// One watcher per process: it waits for the exit value and then reports the key. It keeps just a
// weak reference, so waiting does not prolong the registry's life, and the wait's own result is
// ignored.
asio::awaitable<void> watch_process_exit(std::weak_ptr<AgentProcessRegistry> weak, std::string key,
                                         ExitReceiver exit) {
  auto wait_until_awaitable = exit.wait_until([](const std::optional<TerminatedPayload>& value) { return value.has_value(); });
  (void)co_await std::move(wait_until_awaitable);
  if (auto registry = weak.lock()) registry->on_process_exited(key);
}

// --- Signals of the relay and the account side ------------------------------------------------

std::shared_ptr<TurnCell> AgentProcessRegistry::note_request(const std::string& key) {
  const RegistryNow at = now();
  std::lock_guard lock(mutex_);
  auto found = state_.slots.find(key);
  if (found == state_.slots.end() || found->second.has_exited()) return nullptr;
  if (found->second.state == SlotState::Bound) found->second.last_request_at = at.tick_ms;
  return found->second.turn;
}

// Returns whether this is the first refusal for the key. A known slot is latched and its process
// ended once, in the background; an unknown key is reported once.
bool AgentProcessRegistry::refuse(const std::string& key, RefuseStage stage) {
  bool known = false;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    auto found = state_.slots.find(key);
    if (found != state_.slots.end()) {
      known = true;
      first = !found->second.refused;
      found->second.latched = true;
      found->second.refused = true;
      saturating_increment(found->second.latch_events);
    } else if (!state_.removed_keys.contains(key)) {
      remember_retired_key(state_, key);
      first = true;
    }
  }
  const std::string hash = process_key_hash(key);
  spdlog::info("[vudod-process] event=refuse key={} stage={} known={} first={}", hash, refuse_stage_text(stage),
               yes_no(known), yes_no(first));
  if (!known && first) {
    report(ReportKind::unknown_key, fmt::format("key={} stage={}", hash, refuse_stage_text(stage)));
  }
  if (known && first) spawn_kill_evictions({Eviction{key, "refused_request", std::nullopt}});
  return first;
}

// Marks the slot without ending its process: the effect shows at the next bind, checkin or
// checkout, where latch_allows refuses a latched slot. An unknown key is just logged.
void AgentProcessRegistry::latch(const std::string& key, const LatchEvent& event) {
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    auto found = state_.slots.find(key);
    if (found != state_.slots.end()) {
      known = true;
      ProcessSlot& s = found->second;
      saturating_increment(s.latch_events);
      switch (event.kind) {
        case LatchKind::http_post:
          // A post from the very thread recorded by an earlier fallback is expected and leaves the
          // slot usable; any other post latches it.
          if (!(event.thread_key && s.wall_thread_key && *event.thread_key == *s.wall_thread_key)) s.latched = true;
          break;
        case LatchKind::payload_wall_fallback: {
          const std::string thread = event.thread_key.value_or("");
          // The fallback is tied to one thread. An invalid thread, or one that contradicts the
          // thread recorded by an earlier fallback or by checkin, latches the slot; otherwise the
          // slot is reserved for that thread.
          if (!is_valid_key(thread, kThreadKeyMax) || (s.wall_thread_key && *s.wall_thread_key != thread) ||
              (s.thread_key && *s.thread_key != thread)) {
            s.latched = true;
          } else {
            s.wall_thread_key = thread;
          }
          break;
        }
        default:
          s.latched = true;
          break;
      }
    }
  }
  spdlog::info("[vudod-process] event=latch key={} latch={} known={}", process_key_hash(key),
               latch_kind_text(event.kind), yes_no(known));
}

// A plain function for callers that cannot wait, so the kills go to a background task. Retention
// is disabled first, for the same reason as in auto_trip; the eviction runs even if it was
// disabled already.
void AgentProcessRegistry::trip_unrewritten_key() {
  auto_disable(AutoDisableReason::auto_trip_unrewritten_key);
  std::vector<Eviction> evictions;
  {
    std::lock_guard lock(mutex_);
    evictions = evict_all("auto_trip");
  }
  spawn_kill_evictions(std::move(evictions));
}

// Takes a new account state: removes processes that belong to another session and withdraws a
// server flag granted to another account. The table is settled on return; the processes end in the
// background.
void AgentProcessRegistry::session_report(std::optional<AccountIdentity> identity, std::uint64_t version) {
  std::vector<std::pair<std::string, ProcessSlot>> removed;
  std::optional<std::vector<Eviction>> switched_off;
  {
    std::lock_guard lock(mutex_);
    state_.tracked_session = TrackedSession{identity, version};
    std::vector<std::string> leaving;
    for (const auto& [key, slot] : state_.slots) {
      // Another session at the slot's version or later: the process no longer belongs to it.
      const std::uint8_t stamp = compare_session_stamps(slot.session, identity, version);
      // Slots of another identity go when the report's version is equal or newer. For a slot at
      // version 5, reports at 5 and 6 remove it, while one at 4 is out of date and leaves it.
      if (stamp == 1 || stamp == 3) leaving.push_back(key);
    }
    // Keys are collected first because erasing inside the loop above would invalidate its
    // iterator. Removal also precedes set_retain_flag, so its list of Idle slots does not repeat
    // the ones leaving here.
    for (const std::string& key : leaving) {
      if (auto slot = remove_registry_entry(state_, key)) removed.emplace_back(key, std::move(*slot));
    }
    // A flag from the environment is independent of the account, so only a server flag is dropped
    // when its account differs from the reported one.
    if (!env_retain_flag_ && state_.retain_flag_account != identity) {
      state_.retain_flag_account.reset();
      switched_off = set_retain_flag(state_, false);
    }
  }
  if (switched_off) {
    spdlog::info("[vudod-process] event=retain_flag value=off source=server cause=session_change");
    if (providers_.report_sink) providers_.report_sink->breadcrumb("retain flag off (source=server, session change)");
    spawn_kill_evictions(std::move(*switched_off));
  }
  if (removed.empty()) return;
  // The turns end here, before the background task gets to run; the second clearing in
  // kill_removed then finds nothing to do.
  for (auto& [key, slot] : removed) clear_turn_cell(*slot.turn);
  spawn_registry_task([](std::weak_ptr<AgentProcessRegistry> weak,
                         std::vector<std::pair<std::string, ProcessSlot>> slots) -> asio::awaitable<void> {
    if (auto registry = weak.lock()) {
      auto retire_removed_slots_awaitable = registry->retire_removed_slots(std::move(slots));
      co_await std::move(retire_removed_slots_awaitable);
    }
  }(weak_from_this(), std::move(removed)));
}

// Ignored altogether when the environment sets a value, be it true or false. Otherwise the value
// counts just for the account it was issued to.
void AgentProcessRegistry::apply_server_retain_flag(bool value, std::optional<AccountIdentity> account) {
  if (env_retain_flag_) return;
  bool stale = false;
  std::optional<std::vector<Eviction>> changed;
  {
    std::lock_guard lock(mutex_);
    // An answer for an account that is no longer the tracked one must not switch retention for the
    // present one. Until a session has been reported there is nothing to compare with, and the
    // value is accepted.
    stale = state_.tracked_session && state_.tracked_session->identity != account;
    if (!stale) {
      // Stored even when the value is unchanged, since session_report compares this account to
      // decide whether the flag still applies.
      state_.retain_flag_account = account;
      changed = set_retain_flag(state_, value);
    }
  }
  if (stale) {
    spdlog::info("[vudod-process] event=retain_flag_stale_mint ignored=true");
    return;
  }
  if (!changed) return;
  spdlog::info("[vudod-process] event=retain_flag value={} source=server retired_idle={}", value ? "on" : "off",
               changed->size());
  if (providers_.report_sink) {
    providers_.report_sink->breadcrumb(fmt::format("retain flag {} (source=server)", value ? "on" : "off"));
  }
  spawn_kill_evictions(std::move(*changed));
}

// The first installation wins for the life of the process. A later call returns false even if the
// first registry has been destroyed.
bool install_registry_handle(const std::shared_ptr<AgentProcessRegistry>& registry) {
  std::lock_guard lock(g_registry_handle_mutex);
  if (g_registry_handle) return false;
  g_registry_handle = registry;
  return true;
}

void notify_server_retain_flag(bool value, std::optional<AccountIdentity> account) {
  // The pointer is copied out so that the registry is called after the global mutex is released,
  // which avoids holding it while mutex_ is taken. Without a live registry the notice is dropped.
  std::shared_ptr<AgentProcessRegistry> registry;
  {
    std::lock_guard lock(g_registry_handle_mutex);
    if (g_registry_handle) registry = g_registry_handle->lock();
  }
  if (registry) registry->apply_server_retain_flag(value, std::move(account));
}

}  // namespace vellumo::core::vudod_process

namespace vellumo::core::vudod_process {

namespace {
namespace relay = server::model_relay;

// The relay's stages and latch kinds name the same things in the same order as the registry's.
static_assert(static_cast<int>(relay::RetainedStage::unbound) == static_cast<int>(RefuseStage::unbound));
// refuse and latch below convert by static_cast, so the enumerators must keep equal values on both
// sides. These checks compare the two ends of each enum; a change in the middle has to be made in
// both places.
static_assert(static_cast<int>(relay::RetainedStage::http_send) == static_cast<int>(RefuseStage::http_send));
static_assert(static_cast<int>(relay::RetainedLatchEvent::Kind::http_post) == static_cast<int>(LatchKind::http_post));
static_assert(static_cast<int>(relay::RetainedLatchEvent::Kind::generation_mismatch_close) ==
              static_cast<int>(LatchKind::generation_mismatch_close));
}  // namespace

// The hooks hold the registry weakly, so the relay does not keep it alive. Once it is gone, a
// request gets the same null answer as an unknown key.
std::shared_ptr<TurnCell> RegistryRetentionHooks::note_request(std::string_view key) {
  auto registry = registry_.lock();
  return registry ? registry->note_request(std::string(key)) : nullptr;
}

bool RegistryRetentionHooks::refuse(std::string_view key, relay::RetainedStage stage) {
  auto registry = registry_.lock();
  // With no registry left there is no record of earlier refusals, so each one is answered as the
  // first.
  return registry ? registry->refuse(std::string(key), static_cast<RefuseStage>(stage)) : true;
}

void RegistryRetentionHooks::latch(std::string_view key, const relay::RetainedLatchEvent& event) {
  if (auto registry = registry_.lock()) {
    registry->latch(std::string(key), LatchEvent{static_cast<LatchKind>(event.kind), event.thread_key});
  }
}

void RegistryRetentionHooks::trip_unrewritten_key() {
  if (auto registry = registry_.lock()) registry->trip_unrewritten_key();
}

void RegistryRetentionHooks::session_report(const std::optional<AccountIdentity>& identity, std::uint64_t version) {
  if (auto registry = registry_.lock()) registry->session_report(identity, version);
}

// Passes on the relay's own answer on whether the hooks were installed.
bool install_registry_relay_hooks(const std::shared_ptr<AgentProcessRegistry>& registry) {
  return relay::install_retention_hooks(std::make_shared<RegistryRetentionHooks>(registry));
}

}  // namespace vellumo::core::vudod_process
