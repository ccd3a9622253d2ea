// The Blender extension a plugin asks for, installed from one of Blender's online repositories
// by Blender's own command line before the plugin is published. It shares the gate of the
// automatic Blender setup: refused while another run holds it; setup requests queued meanwhile
// run right after it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/child_process.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/blender/locator/blender_locator.h"
#include "src/core/blender/process/blender_process.h"
#include "src/core/plugins/install/plugin_install.h"

namespace vellumo::core::plugins {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kRemoteInstallTimeout{300};
inline constexpr blender::process::MajorMinor kMinimumExtensionBlender{4, 2};
inline constexpr std::string_view kExtensionInstallBusy =
    "Another Blender extension install is already in progress; retry after it finishes.";
inline constexpr std::string_view kRemoteIdentifierInvalid = "remote extension repo and id are invalid";

// The installer's rules for repository and extension names and for the excerpt of Blender's output.
using blender::installer::is_module_identifier;
using blender::installer::output_excerpt;

// "--online-mode" "--command" "extension" "install" "-s" "-e" "<repo>.<id>".
std::vector<std::string> remote_install_args(const BlenderExtensionRef& extension);

// "exit code: N"; "exit code: 0x%08x" for a code with the high bit set; "signal: N".
std::string exit_status_text(const platform::process::ExitStatus& status);

inline constexpr std::string_view kQueuedSetupReason = "running setup request queued during remote install";

struct RemoteExtensionServices {
  // The Blender to use (the stored path first); none when there is none.
  std::function<asio::awaitable<std::optional<blender::locator::BlenderInstall>>()> find_blender;
  // Blender's version when the locator did not know it; none when the probe failed.
  std::function<asio::awaitable<std::optional<blender::process::MajorMinor>>(std::filesystem::path)> probe_version;
  // Runs Blender's command line within the limit.
  std::function<asio::awaitable<std::expected<blender::process::CapturedRun, blender::process::CapturedRunError>>(
      platform::process::ChildSpec, std::chrono::nanoseconds)>
      run;
  // Blender's per-user configuration folder for the executable; none when unknown.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& executable)> config_root;
  // The Blender processes running now, each with its version when known; none when the scan failed.
  std::function<asio::awaitable<std::optional<std::vector<std::optional<blender::process::MajorMinor>>>>()>
      running_blenders;
  // The gate shared with the automatic setup.
  blender::installer::SetupCoordinator* gate = nullptr;
  // Runs a setup request that arrived while the gate was held (the installer's setup run).
  blender::installer::SetupRunner run_queued_setup;

  // The real locator (with `stored_path` as its override), probe, runner, configuration folder,
  // process scan, gate and the installer's setup run.
  static RemoteExtensionServices system(std::optional<std::string> stored_path);
};

// The extension step of the installation pipeline.
asio::awaitable<ExtensionStepResult> install_remote_extension(RemoteExtensionServices services,
                                                              BlenderExtensionRef extension, std::string plugin_id);

}  // namespace vellumo::core::plugins
