#include "src/app/blender/status_commands.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "src/app/blender/blender_health.h"
#include "src/core/blender/types/process_calls.h"
#include "utils/ports/ports.h"

namespace vellumo::app {

namespace {

using blender::records::BlenderDiagnosis;
using blender::records::BlenderHealthSnapshot;
using blender::records::BlenderStatus;

constexpr auto kProbeLimit = std::chrono::seconds(1);

blender::BlenderConnection with_probe_limits(blender::BlenderConnection settings) {
  settings.connect_timeout_secs = 1;
  settings.write_timeout_secs = 1;
  settings.response_timeout_secs = 1;
  settings.operation_deadline_secs = 1;
  return settings;
}

// The managed health probe: the snapshot when the extension answers as a supported Blender.
boost::asio::awaitable<std::optional<BlenderHealthSnapshot>> health_probe(const blender::BlenderConnection& settings) {
  blender::ManagedTransportConfig config{settings, kProbeLimit};
  blender::DeliveryProgress progress;
  auto outcome = co_await blender::managed_health_exchange(config, progress, nullptr, std::nullopt);
  if (!outcome) co_return std::nullopt;
  const auto value = nlohmann::json::parse(outcome->health.answer.dump(), nullptr, false);
  if (value.is_discarded()) co_return std::nullopt;
  std::optional<blender::records::Value> result;
  if (value.is_object() && value.contains("result")) result = value["result"];
  blender::report_extension_reload_failure(result);
  co_return bridge_health_snapshot(value, outcome->health.active_count);
}

BlenderStatus connected_status(std::optional<BlenderHealthSnapshot> health) {
  BlenderStatus status;
  status.connected = true;
  status.detected = true;
  status.compatible = true;
  status.diagnosis = BlenderDiagnosis::connected;
  status.health = std::move(health);
  return status;
}

struct BridgeDiagnosis {
  std::optional<std::string> running_version;
  BlenderDiagnosis diagnosis = BlenderDiagnosis::unknown;
  std::optional<std::string> port_owner;
};

boost::asio::awaitable<BridgeDiagnosis> process_diagnosis(std::optional<std::uint32_t> bridge_process_id) {
  auto scanned = co_await blender::blender_process_status(bridge_process_id);
  co_return BridgeDiagnosis{std::move(scanned.running_version), scanned.diagnosis, std::nullopt};
}

boost::asio::awaitable<BridgeDiagnosis> diagnose_bridge_failure(const blender::BlenderConnection& settings,
                                                                const blender::BridgeProbeFailure& failure,
                                                                std::optional<std::uint32_t> bridge_process_id) {
  using Kind = blender::BridgeProbeFailureKind;
  switch (failure.kind) {
    case Kind::protocol_mismatch:
      co_return BridgeDiagnosis{std::nullopt, BlenderDiagnosis::extension_outdated, std::nullopt};
    case Kind::extension_stale:
      co_return BridgeDiagnosis{std::nullopt, BlenderDiagnosis::extension_needs_restart, std::nullopt};
    case Kind::handshake_failed:
      co_return BridgeDiagnosis{std::nullopt, BlenderDiagnosis::unknown, std::nullopt};
    case Kind::unreachable:
      co_return co_await process_diagnosis(bridge_process_id);
    case Kind::transport_broken: {
      // Another program may answer on the bridge port.
      auto stream = co_await blender::connect_bridge(settings);
      if (!stream) co_return co_await process_diagnosis(bridge_process_id);
      boost::system::error_code ignored;
      (*stream)->close(ignored);
      const auto names = utils::ports::port_owner_names(settings.port);
      std::optional<std::string> owner;
      if (!names.empty()) owner = fmt::format("{}", fmt::join(names, ", "));
      co_return BridgeDiagnosis{std::nullopt, BlenderDiagnosis::port_conflict, std::move(owner)};
    }
  }
  co_return BridgeDiagnosis{};
}

}  // namespace

boost::asio::awaitable<bool> probe_blender_connected(blender::BlenderConnection settings) {
  if (co_await health_probe(settings)) co_return true;
  auto probed = co_await blender::probe_bridge_connection(with_probe_limits(settings));
  co_return probed.has_value();
}

RestartDecision restart_required_for(const blender::RestartRequiredState& state, BlenderDiagnosis diagnosis,
                                     const std::optional<std::string>& running_version) {
  if (!state.pending) return {};
  if (diagnosis == BlenderDiagnosis::connected || diagnosis == BlenderDiagnosis::not_running) {
    return RestartDecision{false, state.generation};
  }
  if (diagnosis != BlenderDiagnosis::extension_not_enabled || !running_version) return {};
  const auto [matches, ignored] = blender_version_matches(blender::BlenderVersion{state.major, state.minor, 0},
                                                          diagnosis, std::string_view(*running_version));
  return RestartDecision{matches, std::nullopt};
}

boost::asio::awaitable<BlenderStatus> get_blender_status(blender::BlenderConnection settings,
                                                         std::optional<std::filesystem::path> stored_path,
                                                         std::optional<std::uint32_t> bridge_process_id) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  const auto restart = blender::restart_required_state();

  BlenderStatus status;
  if (auto health = co_await health_probe(settings)) {
    status = connected_status(std::move(health));
  } else if (auto probed = co_await blender::probe_bridge_connection(with_probe_limits(settings))) {
    status = connected_status(std::nullopt);
  } else {
    auto [bridge, install] = co_await (diagnose_bridge_failure(settings, probed.error(), bridge_process_id) &&
                                       blender::blender_install_probe(std::move(stored_path)));
    status.connected = false;
    status.detected = install.found;
    status.version = std::move(install.version);
    status.compatible = install.compatible;
    status.diagnosis = bridge.diagnosis;
    status.running_version = std::move(bridge.running_version);
    status.port_owner = std::move(bridge.port_owner);
  }

  const auto decision = restart_required_for(restart, status.diagnosis, status.running_version);
  status.restart_required = decision.required;
  if (decision.clear_generation) blender::clear_restart_required(*decision.clear_generation);

  track_blender_status(status);
  co_return status;
}

boost::asio::awaitable<blender::records::Json> get_blender_scene_objects(blender::SharedBlenderConnection& connection,
                                                                        blender::BlenderConnection probe_settings,
                                                                        blender::records::BlenderCommand command) {
  blender::records::Json answer = blender::records::Json::object();
  if (!co_await probe_blender_connected(std::move(probe_settings))) {
    answer["connected"] = false;
    answer["response"] = nullptr;
    co_return answer;
  }
  auto response = co_await blender::execute_blender_command(connection, std::move(command));
  answer["connected"] = true;
  answer["response"] = core::records::to_json(response);
  co_return answer;
}

std::optional<BlenderStatusTracker::Change> BlenderStatusTracker::observe_status_transition(
    BlenderDiagnosis diagnosis, common::MonotonicTime now) {
  std::lock_guard lock(mutex_);
  if (last_ && *last_ == diagnosis) return std::nullopt;
  Change change{last_, 0};
  if (last_ && now > changed_at_) {
    change.seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - changed_at_).count());
  }
  last_ = diagnosis;
  changed_at_ = now;
  return change;
}

BlenderStatusTracker& blender_status_tracker() {
  static BlenderStatusTracker tracker;
  return tracker;
}

void track_blender_status(const BlenderStatus& status, const common::Clock& clock) {
  auto change = blender_status_tracker().observe_status_transition(status.diagnosis, clock.monotonic_now());
  if (!change) return;
  if (!spdlog::should_log(spdlog::level::info)) return;
  const auto line = blender::status_transition_line(change->previous, status.diagnosis, change->seconds,
                                                    status.detected, status.version, status.running_version,
                                                    status.port_owner);
  spdlog::info("{}", line);
}

}  // namespace vellumo::app
