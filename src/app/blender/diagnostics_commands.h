// The bodies of the Blender diagnostics commands and of the two commands that start Blender for
// the user: `run_blender_diagnostics` (a check list with remedies), `get_blender_diagnostics` (the
// installed and running versions and whether the bridge answers), `open_blender` and
// `restart_blender` (which clears a pending restart requirement of the generation it saw once it
// started a Blender).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/diagnostics/blender_diagnostics.h"
#include "src/core/blender/records/blender_records.h"
#include "src/core/blender/restart/blender_restart.h"
#include "src/core/blender/types/process_calls.h"

namespace vellumo::app {

namespace blender = core::blender;

// What the diagnostics read; `system()` is the machine's.
struct DiagnosticsServices {
  std::function<boost::asio::awaitable<std::optional<blender::diagnostics::DetectedBlenderVersion>>(
      std::optional<std::string> stored_path)>
      detect_version;
  std::function<boost::asio::awaitable<blender::diagnostics::LoopbackAttempt>(std::string host, std::uint16_t port)>
      loopback;
  // Host and port of the bridge's default settings.
  std::function<std::pair<std::string, std::uint16_t>()> bridge_address;
  std::function<boost::asio::awaitable<bool>()> bridge_connects;
  std::function<std::vector<blender::BlenderInstall>()> disk_installs;
  std::function<boost::asio::awaitable<std::optional<std::vector<blender::RunningBlender>>>()> scan_lenient;
  static DiagnosticsServices system();
};

// Rows blender_version, bridge_running, firewall and whether all passed.
boost::asio::awaitable<blender::records::DiagnosticsReport> run_blender_diagnostics(
    std::optional<std::string> stored_path, DiagnosticsServices services = DiagnosticsServices::system());

boost::asio::awaitable<blender::records::BlenderDiagnostics> get_blender_diagnostics(
    DiagnosticsServices services = DiagnosticsServices::system());

// Runs the restart and, when it started a Blender ("launched" or "restarted") while a restart was
// required, clears the requirement of the generation seen before the restart.
boost::asio::awaitable<std::expected<blender::records::RestartOutcome, blender::records::RestartBlenderError>>
restart_blender_command(std::optional<std::string> stored_path, bool confirmed,
                        blender::restart::RestartServices services);

}  // namespace vellumo::app
