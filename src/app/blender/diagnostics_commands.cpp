/*
 * Carries out the diagnostics commands and the restart command for Blender. The reads go through a
 * set of replaceable functions, so the command bodies hold the order of the checks and the shape
 * of the answers, while `system()` binds them to the machine. The check list and the version
 * answer await their steps one after another. The restart command also works with the shared
 * record of a pending restart, which it reads before it starts and may clear afterwards.
 */
#include "src/app/blender/diagnostics_commands.h"

#include "src/app/blender/blender_health.h"
#include "src/app/blender/status_commands.h"
#include "src/core/blender/bridge/diagnostic_rows.h"
#include "src/core/blender/process/blender_process.h"

#include <fmt/format.h>

namespace vellumo::app {

namespace {

// Reuses the shared classification and maps it onto the core's own type. The OS error kind has
// meaning only for `other_error`; the other three outcomes fill it with `other`.
blender::LoopbackProbeOutcome loopback_outcome(const blender::diagnostics::LoopbackAttempt& attempt) {
  const BridgeProbeOutcome classified = classify_bridge_probe(attempt.timed_out, attempt.error);
  using Kind = blender::LoopbackProbeOutcome::Kind;
  switch (classified.kind) {
    case BridgeProbeKind::connected: return {Kind::connected, common::OsErrorKind::other};
    case BridgeProbeKind::refused: return {Kind::refused, common::OsErrorKind::other};
    case BridgeProbeKind::timed_out: return {Kind::timed_out, common::OsErrorKind::other};
    case BridgeProbeKind::failed: break;
  }
  return {Kind::other_error, common::os_error_kind(classified.error)};
}

}  // namespace

// The functions capture nothing and read the environment or settings when called, so one set of
// services sees changes made between two calls.
DiagnosticsServices DiagnosticsServices::system() {
  DiagnosticsServices services;
  services.detect_version = [](std::optional<std::string> stored) {
    return blender::diagnostics::detect_diagnostics_version(std::move(stored),
                                                            blender::locator::LocatorEnvironment::from_process());
  };
  services.loopback = [](std::string host, std::uint16_t port) {
    return blender::diagnostics::attempt_loopback_connect(std::move(host), port);
  };
  services.bridge_address = [] {
    const auto settings = blender::BlenderConnection::default_settings();
    return std::pair{settings.host, settings.port};
  };
  services.bridge_connects = []() -> boost::asio::awaitable<bool> {
    // The settings are a named local of the coroutine, so they outlive the awaited probe. One
    // second for each of the four limits replaces the default limits, because this answer is a
    // plain yes or no. Whatever error the probe returns becomes false.
    auto settings = blender::BlenderConnection::default_settings();
    settings.connect_timeout_secs = 1;
    settings.write_timeout_secs = 1;
    settings.response_timeout_secs = 1;
    settings.operation_deadline_secs = 1;
    auto probed = co_await blender::probe_bridge_connection(settings);
    co_return probed.has_value();
  };
  services.disk_installs = [] {
    return blender::locator::discover_disk_candidates(blender::locator::LocatorEnvironment::from_process());
  };
  services.scan_lenient = [] { return blender::process::blender_scanner().scan_lenient(); };
  return services;
}

boost::asio::awaitable<blender::records::DiagnosticsReport> run_blender_diagnostics(
    std::optional<std::string> stored_path, DiagnosticsServices services) {
  // Stays empty when no version is found. That yields a failing first row, and the connection
  // checks still run.
  std::optional<DetectedVersion> detected;
  auto detecting = services.detect_version(std::move(stored_path));
  if (auto version = co_await std::move(detecting)) {
    detected = DetectedVersion{version->major, version->minor, version->text};
  }
  std::vector<blender::records::DiagnosticRow> rows;
  rows.push_back(blender_version_row(detected));
  // One reading of the address serves both the connection attempt and the text in the rows, so the
  // rows name the endpoint that was tried. Host "h" with port 80 is shown as "h:80".
  const auto [host, port] = services.bridge_address();
  auto connecting = services.loopback(host, port);
  const auto attempt = co_await std::move(connecting);
  for (auto& row : blender::bridge_diagnostic_rows(loopback_outcome(attempt), fmt::format("{}:{}", host, port))) {
    rows.push_back(std::move(row));
  }
  // The order of `rows` is the order of the report: the version row first, then the bridge rows as
  // they were returned.
  co_return blender::records::DiagnosticsReport::from_rows(std::move(rows));
}

boost::asio::awaitable<blender::records::BlenderDiagnostics> get_blender_diagnostics(DiagnosticsServices services) {
  blender::records::BlenderDiagnostics answer;
  // The bridge answer doesn't decide whether the versions are gathered: installed and running ones
  // are collected even when it is false.
  answer.connected = co_await services.bridge_connects();
  // Named values: the labelling coroutines keep references to them.
  const auto installs = services.disk_installs();
  answer.installed = co_await blender::diagnostics::installed_version_labels(installs);
  const auto running = co_await services.scan_lenient();
  answer.running = co_await blender::diagnostics::running_version_labels(running);
  co_return answer;
}

boost::asio::awaitable<std::expected<blender::records::RestartOutcome, blender::records::RestartBlenderError>>
restart_blender_command(std::optional<std::string> stored_path, bool confirmed,
                        blender::restart::RestartServices services) {
  // Read before the restart begins, so that the generation names the requirement this restart
  // answers. Reading it afterwards could pick up one raised while the restart was running and
  // clear that instead.
  const auto required = blender::restart_required_state();
  auto restart_blender_with_save_awaitable = blender::restart::restart_blender_with_save(
      std::move(stored_path), confirmed, std::move(services));
  auto outcome =
      co_await std::move(restart_blender_with_save_awaitable);
  // `outcome` is tested first because an error holds no variant to inspect. Other successful
  // outcomes started no Blender, so they leave the requirement standing.
  const bool started = outcome && (std::holds_alternative<blender::records::RestartLaunched>(*outcome) ||
                                   std::holds_alternative<blender::records::RestartRestarted>(*outcome));
  if (started && required.pending) blender::clear_restart_required(required.generation);
  co_return outcome;
}

}  // namespace vellumo::app
