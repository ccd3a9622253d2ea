/*
 * Answers whether Blender can be reached and, if not, why. A managed health exchange comes first,
 * and a plain connect-and-handshake probe is tried if that gives no snapshot. When both fail, the
 * link failure is recorded on the shared connection, if there is one, and the recorded state then
 * steers the installation lookup and link diagnosis. Every finished status passes through the
 * pending-restart check and then the process-wide tracker, which logs a line when the diagnosis
 * changes. The scene command reuses the probe pair as a gate before it uses the shared connection.
 */
#include "src/app/blender/status_commands.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/app/blender/blender_health.h"
#include "src/core/blender/process/blender_process.h"
#include "src/core/blender/types/process_calls.h"

namespace vellumo::app {

namespace {

using blender::records::BlenderDiagnosis;
using blender::records::BlenderHealthSnapshot;
using blender::records::BlenderStatus;

constexpr auto kProbeLimit = std::chrono::seconds(1);

// Works on its own copy, so the caller's settings keep their longer or shorter limits and the same
// endpoint can be used again afterwards.
blender::BlenderConnection with_probe_limits(blender::BlenderConnection settings) {
  settings.connect_timeout_secs = 1;
  settings.write_timeout_secs = 1;
  settings.response_timeout_secs = 1;
  settings.operation_deadline_secs = 1;
  return settings;
}

// The managed health probe: the snapshot when the extension answers as a supported Blender.
boost::asio::awaitable<std::optional<BlenderHealthSnapshot>> health_probe(const blender::BlenderConnection& settings) {
  // The limit goes in beside the settings, which keep the caller's own timeouts here; the plain
  // probe instead gets its limits written into a copy of the settings.
  blender::ManagedTransportConfig config{settings, kProbeLimit};
  blender::DeliveryProgress progress;
  auto outcome = co_await blender::managed_health_exchange(config, progress, nullptr, std::nullopt);
  if (!outcome) co_return std::nullopt;
  // Dumping and parsing again turns the answer into the JSON type used below. The false argument
  // turns exceptions off, so malformed text gives a discarded value, which counts as no snapshot.
  const auto value = nlohmann::json::parse(outcome->health.answer.dump(), nullptr, false);
  if (value.is_discarded()) co_return std::nullopt;
  std::optional<blender::records::Value> result;
  // Stays empty when the answer has no "result". The value is const, so indexing it is valid only
  // for a key known to exist.
  if (value.is_object() && value.contains("result")) result = value["result"];
  // Runs before the snapshot is built, so a reload failure is passed on even when the answer then
  // yields no snapshot.
  blender::report_extension_reload_failure(result);
  co_return bridge_health_snapshot(value, outcome->health.active_count);
}

// The status for either successful probe; health is empty when just the plain probe answered. The
// version fields are not filled in here.
BlenderStatus connected_status(std::optional<BlenderHealthSnapshot> health) {
  BlenderStatus status;
  status.connected = true;
  status.detected = true;
  status.compatible = true;
  status.diagnosis = BlenderDiagnosis::connected;
  status.health = std::move(health);
  return status;
}

}  // namespace

// Settings are taken by value and so live in this coroutine's frame, which keeps the reference
// held by the health probe valid across its suspension.
boost::asio::awaitable<bool> probe_blender_connected(blender::BlenderConnection settings) {
  if (co_await health_probe(settings)) co_return true;
  auto probed = co_await blender::probe_bridge_connection(with_probe_limits(settings));
  co_return probed.has_value();
}

// Turns the stored restart record into the optional form that the version comparison takes: with
// nothing pending, the recorded version stays empty. The generation travels with the version, so
// the result can name which record to clear.
RestartDecision restart_required_for(const blender::RestartRequiredState& state, BlenderDiagnosis diagnosis,
                                     const std::optional<std::string>& running_version) {
  std::optional<blender::BlenderVersion> recorded;
  if (state.pending) recorded = blender::BlenderVersion{state.major, state.minor, state.generation};
  std::optional<std::string_view> text;
  // A view into the caller's string, not a copy; it is used just for the call below.
  if (running_version) text = *running_version;
  const auto [matches, clear] = blender_version_matches(recorded, diagnosis, text);
  return RestartDecision{matches, clear};
}

boost::asio::awaitable<BlenderStatus> get_blender_status(blender::SharedBlenderConnection* connection,
                                                         blender::BlenderConnection settings,
                                                         blender::BlenderServices services) {
  // Read before the first suspension, so the decision at the end rests on the record as it stood
  // when the status was requested.
  const auto restart = blender::restart_required_state();

  BlenderStatus status;
  if (auto health = co_await health_probe(settings)) {
    status = connected_status(std::move(health));
  } else if (auto probed = co_await blender::probe_bridge_connection(with_probe_limits(settings))) {
    status = connected_status(std::nullopt);
  } else {
    // Without a shared connection, the link state comes from this one probe failure and the
    // process pair stays at its defaults.
    std::uint32_t link_state = static_cast<std::uint32_t>(blender::link_state_of(probed.error().kind));
    blender::BlenderProcessPair pair;
    if (connection != nullptr) {
      // The failure must be recorded before the state is read back, or the diagnosis would rest on
      // the state from before this probe.
      blender::record_link_failure(*connection, probed.error().kind);
      link_state = blender::recorded_link_state(*connection);
      pair = blender::recorded_process_pair(*connection);
    }
    auto gathering = gather_blender_status(std::move(services), link_state, pair);
    auto [located, link] = co_await std::move(gathering);
    status.connected = false;
    status.detected = located.executable.has_value();
    status.version = std::move(located.version);
    status.compatible = located.compatible;
    status.diagnosis = link.diagnosis;
    if (link.liveness) status.running_version = std::move(link.liveness->running_version);
    // The listener lookup runs for a port conflict alone. Settings were copied, not moved, into
    // the plain probe, so the port can still be read here.
    if (link.diagnosis == BlenderDiagnosis::port_conflict) {
      status.port_owner = blender::process::port_listener_names(settings.port);
    }
  }

  // Applies to connected and failed statuses alike, and needs the diagnosis and running version
  // already set.
  const auto decision = restart_required_for(restart, status.diagnosis, status.running_version);
  status.restart_required = decision.required;
  if (decision.clear_generation) blender::clear_restart_required(*decision.clear_generation);

  // Comes last because the transition line reads the detected, version and port owner fields as
  // well as the diagnosis.
  track_blender_status(status);
  co_return status;
}

// The connection is held by reference across suspensions, so it must outlive the returned
// awaitable.
boost::asio::awaitable<blender::records::Json> get_blender_scene_objects(blender::SharedBlenderConnection& connection,
                                                                        blender::BlenderConnection probe_settings,
                                                                        blender::records::BlenderCommand command) {
  blender::records::Json answer = blender::records::Json::object();
  if (!co_await probe_blender_connected(std::move(probe_settings))) {
    answer["connected"] = false;
    answer["response"] = nullptr;
    co_return answer;
  }
  auto execute_blender_command_awaitable = blender::execute_blender_command(connection, std::move(command));
  auto response = co_await std::move(execute_blender_command_awaitable);
  answer["connected"] = true;
  answer["response"] = core::records::to_json(response);
  co_return answer;
}

// Repeating the same diagnosis leaves the start time alone, so the duration covers the whole
// stretch. For example, connected seen at 10 s and 15 s, then port_conflict at 22.7 s, gives
// previous connected and 12 seconds. The first observation has no previous value and 0 seconds.
std::optional<BlenderStatusTracker::Change> BlenderStatusTracker::observe_status_transition(
    BlenderDiagnosis diagnosis, common::MonotonicTime now) {
  std::lock_guard lock(mutex_);
  if (last_ && *last_ == diagnosis) return std::nullopt;
  Change change{last_, 0};
  // The count is cast to unsigned, so a time earlier than the last change must be kept out: a
  // negative difference would become a huge number.
  if (last_ && now > changed_at_) {
    change.seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - changed_at_).count());
  }
  last_ = diagnosis;
  changed_at_ = now;
  return change;
}

// A function-local static is constructed once, on first use, even when several threads arrive
// together; its mutex guards the later updates.
BlenderStatusTracker& blender_status_tracker() {
  static BlenderStatusTracker tracker;
  return tracker;
}

void track_blender_status(const BlenderStatus& status, const common::Clock& clock) {
  // The tracker is updated before the log level is checked, so durations stay right if info
  // logging is turned on later.
  auto change = blender_status_tracker().observe_status_transition(status.diagnosis, clock.monotonic_now());
  if (!change) return;
  if (!spdlog::should_log(spdlog::level::info)) return;
  const auto line = blender::status_transition_line(change->previous, status.diagnosis, change->seconds,
                                                    status.detected, status.version, status.running_version,
                                                    status.port_owner);
  spdlog::info("{}", line);
}

}  // namespace vellumo::app
