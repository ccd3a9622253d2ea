/*
 * Forwards process questions to callbacks held in one mutex-guarded set, and turns the facts they
 * bring into statuses, busy levels and log text. A process owner and its liveness become a busy
 * level, which is then weighed together with a process scan to reach a diagnosis. The launch rule
 * works only on the facts passed to it, so it reads no clock itself. The other shared state is the
 * record of the last owner warning, which has its own lock.
 */
#include "src/core/blender/types/process_calls.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vellumo::core::blender {

namespace {

std::mutex g_mutex;
BridgeProcessServices g_services;

bool kept_in_port_owner(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == ',' || byte == '-' || byte == '.' || byte == '_';
}

// The lead byte gives a character's width, so a two-byte letter between "a" and "b" comes out as
// "a_b". A stray continuation byte has width 1 and also becomes "_". An empty name becomes
// "unknown", which keeps it apart from the "none" logged when there is no owner.
std::string clean_port_owner(const std::string& owner) {
  std::string cleaned;
  // Characters, not bytes: a multi-byte character counts once and becomes one "_".
  for (std::size_t i = 0; i < owner.size() && cleaned.size() < 32;) {
    const auto byte = static_cast<unsigned char>(owner[i]);
    std::size_t width = 1;
    if (byte >= 0xF0) width = 4;
    else if (byte >= 0xE0) width = 3;
    else if (byte >= 0xC0) width = 2;
    cleaned.push_back(width == 1 && kept_in_port_owner(byte) ? static_cast<char>(byte) : '_');
    i += width;
  }
  return cleaned.empty() ? std::string("unknown") : cleaned;
}

}  // namespace

// Major and minor are compared as numbers, so 4.10 passes, 4.1 fails and 5.0 passes whatever its
// minor. An absent version is not supported here, so callers that treat unknown differently must
// test for it first.
bool is_supported_version(std::optional<MajorMinor> version) noexcept {
  return version && (version->first > 4 || (version->first == 4 && version->second >= 2));
}

std::string_view diagnosis_word(records::BlenderDiagnosis diagnosis) noexcept {
  using D = records::BlenderDiagnosis;
  switch (diagnosis) {
    case D::connected: return "connected";
    case D::not_running: return "not_running";
    case D::extension_not_enabled: return "extension_not_enabled";
    case D::incompatible_blender_running: return "incompatible_blender_running";
    case D::port_conflict: return "port_conflict";
    case D::extension_outdated: return "extension_outdated";
    case D::extension_needs_restart: return "extension_needs_restart";
    case D::busy_status_unavailable: return "busy_status_unavailable";
    case D::unknown: return "unknown";
  }
  // Reached only when the value matches no enumerator above.
  return "unknown";
}

void set_bridge_process_services(BridgeProcessServices services) {
  std::lock_guard lock(g_mutex);
  g_services = std::move(services);
}

BridgeProcessServices bridge_process_services() {
  std::lock_guard lock(g_mutex);
  return g_services;
}

// The fallback is Unknown, not NotRunning, so that busy_level keeps an owner's hold instead of
// dropping it on no evidence.
PidLiveness pid_is_alive(std::uint32_t pid) {
  const auto services = bridge_process_services();
  if (!services.pid_is_alive) return PidLiveness::Unknown;
  return services.pid_is_alive(pid);
}

boost::asio::awaitable<BlenderProcessStatus> blender_process_status(std::optional<std::uint32_t> busy_owner) {
  const auto services = bridge_process_services();
  if (!services.blender_process_status) co_return BlenderProcessStatus{};
  co_return co_await services.blender_process_status(busy_owner);
}

boost::asio::awaitable<bool> blender_launch_in_progress(std::chrono::seconds window) {
  const auto services = bridge_process_services();
  if (!services.launch_in_progress) co_return false;
  co_return co_await services.launch_in_progress(window);
}

// Our own launches are checked first and need no scan, so a recent one counts even when the
// process list could not be read.
bool launch_in_progress(const LaunchFacts& facts) noexcept {
  using std::chrono::seconds;
  const auto now = facts.now.time_since_epoch();
  // A Blender whose version probe answered a version too old for the extension will never open
  // the bridge port, however young it is: waiting for it only delays the diagnosis.
  auto known_too_old = [](const RunningBlender& entry) {
    return entry.version.has_value() && !is_supported_version(entry.version);
  };
  for (const SelfLaunch& launch : facts.self_launched) {
    // Unknown liveness passes this test: only a launch known to have ended is dropped.
    if (launch.liveness == PidLiveness::NotRunning) continue;
    // The scan is matched by pid to learn the launch's version. Without a match, or with a version
    // not yet known, the launch still counts by its age.
    if (facts.running && std::ranges::any_of(*facts.running, [&](const RunningBlender& entry) {
          return entry.pid == launch.pid && known_too_old(entry);
        }))
      continue;
    // The comparison is strict: with a 120 s window, an age of 119 s counts and 120 s does not.
    if (facts.now - launch.started < facts.window) return true;
  }
  // The kernel counts 100 ticks a second; a rate beyond a million is no clock's.
  if (!facts.running || facts.ticks_per_second == 0 || facts.ticks_per_second > 1'000'000) return false;
  // Whole seconds since boot first: a tick count no clock can reach is a start later than now.
  constexpr std::uint64_t kLatestStartSecs = std::uint64_t{1} << 40;
  for (const RunningBlender& entry : *facts.running) {
    // Start tick 0 means unknown and must be dropped here, since it would otherwise read as a
    // start at boot and count during the first moments of uptime.
    if (!entry.uid || *entry.uid != facts.own_uid || entry.start_ticks == 0 || known_too_old(entry)) continue;
    const std::uint64_t whole = entry.start_ticks / facts.ticks_per_second;
    if (whole >= kLatestStartSecs) return true;
    // The remainder keeps the fraction of a second: 12345 ticks at 100 a second are 123 s plus 45
    // ticks, or 450,000,000 ns.
    const auto started = seconds(static_cast<seconds::rep>(whole)) +
                         std::chrono::nanoseconds(static_cast<std::int64_t>(
                             (entry.start_ticks % facts.ticks_per_second) * 1'000'000'000 / facts.ticks_per_second));
    // A start slightly later than now gives a negative age, which is below a positive window and
    // so counts.
    if (now - started < facts.window) return true;
  }
  return false;
}

RestartRequiredState restart_required_state() {
  const auto services = bridge_process_services();
  if (!services.restart_required_state) return RestartRequiredState{};
  return services.restart_required_state();
}

void clear_restart_required(std::uint64_t generation) {
  const auto services = bridge_process_services();
  if (services.clear_restart_required) services.clear_restart_required(generation);
}

std::string status_transition_line(std::optional<records::BlenderDiagnosis> previous, records::BlenderDiagnosis next,
                                   std::uint64_t seconds, bool detected, const std::optional<std::string>& version,
                                   const std::optional<std::string>& running_version,
                                   const std::optional<std::string>& port_owner) {
  return fmt::format(
      "blender_status transition: {} -> {} after {}s (detected={} version={} running_version={} port_owner={})",
      previous ? diagnosis_word(*previous) : std::string_view("initial"), diagnosis_word(next), seconds, detected,
      version.value_or("none"), running_version.value_or("none"),
      port_owner ? clean_port_owner(*port_owner) : std::string("none"));
}

// Pairs compare major first, then minor, as numbers: 4.10 ranks above 4.2, which a text comparison
// would reverse. Entries without a version are passed over.
std::optional<std::string> highest_running_version(std::span<const RunningBlender> entries) {
  std::optional<MajorMinor> best;
  for (const auto& entry : entries) {
    if (entry.version && (!best || *entry.version >= *best)) best = entry.version;
  }
  if (!best) return std::nullopt;
  return fmt::format("{}.{}", best->first, best->second);
}

// The busy level is tested before the scan, so a held bridge is reported as busy even when the
// list is missing or empty. After that one possibly supported Blender is enough: 3.6 beside an
// unknown version gives extension_not_enabled, 3.6 alone gives incompatible_blender_running.
records::BlenderDiagnosis diagnosis_from_processes(const std::optional<std::vector<RunningBlender>>& entries,
                                                   BusyLevel level) {
  using D = records::BlenderDiagnosis;
  if (level != BusyLevel::NotBusy) return D::busy_status_unavailable;
  if (!entries) return D::unknown;
  if (entries->empty()) return D::not_running;
  for (const auto& entry : *entries) {
    if (!entry.version || is_supported_version(entry.version)) return D::extension_not_enabled;
  }
  return D::incompatible_blender_running;
}

// Only the latest pid is remembered, so a different pid gets a slot at once and replaces the
// record. A refused call leaves the time untouched; otherwise frequent calls would keep pushing
// the next warning back.
bool OwnerLivenessWarnings::take_warning_slot(std::int32_t pid, common::MonotonicTime now) {
  std::lock_guard lock(mutex_);
  if (last_warned_at_ && last_pid_ == pid) {
    // A clock that reads earlier than the last warning counts as no time passed.
    const auto elapsed = now > *last_warned_at_
                             ? std::chrono::duration_cast<std::chrono::seconds>(now - *last_warned_at_)
                             : std::chrono::seconds(0);
    // The elapsed time was cut to whole seconds: 59.9 s reads as 59 and is refused, 60 s is
    // granted.
    if (elapsed < kRepeatWindow) return false;
  }
  last_pid_ = pid;
  last_warned_at_ = now;
  return true;
}

// One instance serves the whole process, so callers using the default argument share the same
// repeat window. Its initialization is thread-safe.
OwnerLivenessWarnings& owner_liveness_warnings() {
  static OwnerLivenessWarnings warnings;
  return warnings;
}

void warn_owner_liveness_unanswerable(std::int32_t pid, const common::Clock& clock, OwnerLivenessWarnings& warnings) {
  if (!warnings.take_warning_slot(pid, clock.monotonic_now())) return;
  spdlog::warn("[blender-status] owner pid {} liveness unanswerable; holding busy_status_unavailable", pid);
}

BusyLevel busy_level(std::optional<std::uint32_t> owner, PidLiveness liveness, const common::Clock& clock,
                     OwnerLivenessWarnings& warnings) {
  if (!owner || *owner == 0) return BusyLevel::NotBusy;
  switch (liveness) {
    case PidLiveness::Alive: return BusyLevel::Busy;
    case PidLiveness::NotRunning: return BusyLevel::NotBusy;
    case PidLiveness::Unknown: break;
  }
  // Only the unanswerable case gets here; the warning is rate-limited, but the held level is
  // returned on every call.
  warn_owner_liveness_unanswerable(static_cast<std::int32_t>(*owner), clock, warnings);
  return BusyLevel::BusyHeld;
}

}  // namespace vellumo::core::blender
