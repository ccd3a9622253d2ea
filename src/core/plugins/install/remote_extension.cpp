/*
 * Installs a Blender extension from a remote repository by running Blender as a child process. The
 * entry point finds Blender, takes the setup gate, runs the gated steps, drains the setups queued
 * meanwhile and then gives the gate back. The gated steps check the identifiers and the version,
 * skip an extension that is already on disk, and judge the run by its exit code and, if that is
 * bad, by a second look at the disk. Access to the system goes through a set of replaceable
 * callables, several of which may be unset. Expected failures come back as a result with a
 * message, while an exception from the gated steps is rethrown after the gate is released.
 */
#include "src/core/plugins/install/remote_extension.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <vector>

#include "common/clock/clock.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::plugins {
namespace fs = std::filesystem;
namespace process = blender::process;
namespace installer = blender::installer;

namespace {

constexpr std::string_view kArea = "blender_extension_install";

// A failure of the step, reported with the installer's code for its text.
ExtensionStepResult classified_failure(std::string text, std::string_view detail) {
  // The error code is derived from the message wording, so rewording a message can change the code
  // it is reported under. The text is moved only afterwards.
  installer::report_install_error(installer::classify_install_error(text), detail);
  return ExtensionStepResult{true, std::move(text)};
}

// Whether the extension already sits in one of the repository folders of that Blender version.
bool already_present(const RemoteExtensionServices& services, const blender::locator::BlenderInstall& install,
                     const std::optional<process::MajorMinor>& version, const std::string& id) {
  // Without a version the repository folders cannot be chosen, so the answer is false and the
  // caller goes on with the install.
  if (!version || !services.config_root) return false;
  const auto root = services.config_root(install.path);
  return root && installer::extension_present_in_repositories(*root, *version, id);
}

// An open Blender may write its preferences back over what the install just recorded.
asio::awaitable<void> warn_when_blender_is_open(const RemoteExtensionServices& services) {
  // This step is advisory: an unset service, a failed scan and an empty list all end it silently,
  // and the install result is unaffected.
  if (!services.running_blenders) co_return;
  const auto running = co_await services.running_blenders();
  if (!running || running->empty()) co_return;
  std::vector<std::string> versions;
  for (const auto& version : *running) {
    // Instances of unknown version are counted but not listed: 4.2 and an unknown one give
    // "running=2 versions=4.2".
    if (version) versions.push_back(fmt::format("{}.{}", version->first, version->second));
  }
  spdlog::warn(
      "[blender-installer] a Blender GUI is already running during remote extension install; its preferences write "
      "may be overwritten when it exits");
  installer::report_install_warning("blender_open_during_remote_install",
                                    fmt::format("running={} versions={}", running->size(), fmt::join(versions, ", ")));
}

// The steps run while the gate is held.
asio::awaitable<ExtensionStepResult> run_holding_gate(RemoteExtensionServices& services,
                                                      const blender::locator::BlenderInstall& install,
                                                      const BlenderExtensionRef& extension, const std::string& plugin_id) {
  // This comes first because both names go into Blender's arguments and the id into the lookup on
  // disk.
  if (!is_module_identifier(extension.repo) || !is_module_identifier(extension.id)) {
    installer::report_install_error("remote_identifier_invalid", plugin_id);
    co_return ExtensionStepResult{true, std::string(kRemoteIdentifierInvalid)};
  }
  std::optional<process::MajorMinor> version = install.version;
  // Blender is probed only when the locator gave no version. If the probe fails too, the minimum
  // check is skipped, both presence checks answer false, and the exit code alone decides.
  if (!version && services.probe_version) {
    auto probing = services.probe_version(install.path);
    version = co_await std::move(probing);
  }
  // Major and minor are compared as numbers in that order, so 4.10 ranks above 4.9.
  if (version && *version < kMinimumExtensionBlender) {
    co_return classified_failure(
        fmt::format("Blender {}.{} found but {}.{}+ is required to install the extension; please update Blender.",
                    version->first, version->second, kMinimumExtensionBlender.first, kMinimumExtensionBlender.second),
        plugin_id);
  }
  if (already_present(services, install, version, extension.id)) {
    spdlog::info("[blender-installer] remote extension {} already installed; skipping", extension.id);
    co_return ExtensionStepResult{false, "already installed"};
  }
  platform::process::ChildSpec spec;
  spec.program = installer::strip_verbatim_prefix(install.path.string());
  spec.args = remote_install_args(extension);
  spec.env = installer::extension_child_environment();
  // Both streams are captured because the result text is built from them.
  spec.stdout_mode = platform::process::StdioMode::pipe;
  spec.stderr_mode = platform::process::StdioMode::pipe;
  if (!services.run) co_return classified_failure("Failed to spawn Blender: no process runner", plugin_id);
  auto run_awaitable = services.run(std::move(spec), kRemoteInstallTimeout);
  auto ran = co_await std::move(run_awaitable);
  // No result means there is no exit status to judge. A timeout gets its own message, and every
  // other kind is reported as a failed start.
  if (!ran) {
    if (ran.error().kind == process::CapturedRunError::Kind::timed_out) {
      co_return classified_failure(
          fmt::format("Remote extension install timed out after {}s", kRemoteInstallTimeout.count()), plugin_id);
    }
    co_return classified_failure(fmt::format("Failed to spawn Blender: {}", ran.error().text), plugin_id);
  }
  // The scan runs once the child has delivered its exit status, so the install's own Blender is
  // not taken for an open one.
  co_await warn_when_blender_is_open(services);
  std::string output = ran->output;
  if (!ran->error_output.empty()) {
    // Keeps the last output line and the first error line apart: "a" and "b" become "a\nb", while
    // "a\n" gets no second break.
    if (!output.empty() && output.back() != '\n') output += '\n';
    output += ran->error_output;
  }
  if (ran->status.code && *ran->status.code == 0) {
    spdlog::info("[blender-installer] remote extension {} installed from {}", extension.id, extension.repo);
    co_return ExtensionStepResult{false, output};
  }
  // The same check was false before the run, so a hit now means the extension appeared in the
  // meantime. The nonzero exit is then reported as a warning instead of failing the plugin.
  if (already_present(services, install, version, extension.id)) {
    spdlog::info("[blender-installer] remote extension {} is on disk despite a nonzero install exit; treating as installed",
                 extension.id);
    installer::report_install_warning("remote_install_exit_nonzero_but_present", extension.id);
    co_return ExtensionStepResult{false, output};
  }
  // Here -1 stands for a run without an exit code. It goes to the log and the report, while the
  // message below names the signal if there was one.
  const int code = ran->status.code.value_or(-1);
  spdlog::error("[blender-installer] remote extension install failed for {} from {} (exit={})", extension.id,
                extension.repo, code);
  std::string text =
      fmt::format("Extension install failed (exit {}): {}", exit_status_text(ran->status), output_excerpt(output));
  installer::report_install_error(installer::classify_install_error(text), fmt::format("{} exit={}", plugin_id, code));
  co_return ExtensionStepResult{true, std::move(text)};
}

}  // namespace

std::vector<std::string> remote_install_args(const BlenderExtensionRef& extension) {
  return installer::remote_install_args(extension.repo, extension.id);
}

// A signal takes precedence over a code. Negative codes are shown as 32-bit hexadecimal, the usual
// form of Windows status values: -1073741819 becomes 0xc0000005. With neither signal nor code, the
// text is "exit code: 0xffffffff".
std::string exit_status_text(const platform::process::ExitStatus& status) {
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  const int code = status.code.value_or(-1);
  if (code < 0) return fmt::format("exit code: 0x{:08x}", static_cast<std::uint32_t>(code));
  return fmt::format("exit code: {}", code);
}

RemoteExtensionServices RemoteExtensionServices::system(std::optional<std::string> stored_path) {
  RemoteExtensionServices services;
  // The captured path lives in the closure, not in the coroutine it starts, so the services object
  // must outlive the awaited call. The installer ensures this by holding the services in its own
  // frame.
  services.find_blender = [stored_path]() -> asio::awaitable<std::optional<blender::locator::BlenderInstall>> {
    auto find_blender_awaitable = blender::locator::find_blender(stored_path,
                                                                 blender::locator::LocatorServices::system());
    co_return co_await std::move(find_blender_awaitable);
  };
  services.probe_version = [](fs::path executable) -> asio::awaitable<std::optional<process::MajorMinor>> {
    auto probe_blender_version_awaitable = process::probe_blender_version(std::move(executable));
    auto probed = co_await std::move(probe_blender_version_awaitable);
    // The reason for a failed probe is dropped, and callers see only an unknown version.
    if (!probed) co_return std::nullopt;
    co_return process::MajorMinor{probed->major, probed->minor};
  };
  services.run = [](platform::process::ChildSpec spec, std::chrono::nanoseconds limit)
      -> asio::awaitable<std::expected<process::CapturedRun, process::CapturedRunError>> {
    auto run_captured_awaitable = process::run_captured(std::move(spec), common::system_clock(), limit, true);
    co_return co_await std::move(run_captured_awaitable);
  };
  services.config_root = [](const fs::path& executable) -> std::optional<fs::path> {
    return blender::locator::blender_config_root_for(executable, blender::locator::LocatorEnvironment::from_process());
  };
  services.running_blenders =
      []() -> asio::awaitable<std::optional<std::vector<std::optional<process::MajorMinor>>>> {
    auto running = co_await process::blender_scanner().scan_strict();
    // A failed scan stays distinct from an empty list, which would mean that no Blender is
    // running.
    if (!running) co_return std::nullopt;
    std::vector<std::optional<process::MajorMinor>> versions;
    for (const auto& entry : *running) versions.push_back(entry.version);
    co_return versions;
  };
  // The gate is a plain pointer to a coordinator this object does not own.
  services.gate = &installer::setup_coordinator();
  services.run_queued_setup = installer::install_flow_runner();
  return services;
}

asio::awaitable<ExtensionStepResult> install_remote_extension(RemoteExtensionServices services,
                                                              BlenderExtensionRef extension, std::string plugin_id) {
  std::optional<blender::locator::BlenderInstall> install;
  // The search comes before the gate, so a missing Blender is reported even while another setup is
  // running, and the gate is not occupied for it.
  if (services.find_blender) install = co_await services.find_blender();
  if (!install) {
    logging::report_handled_warning(kArea, "blender_not_detected", plugin_id);
    co_return ExtensionStepResult{true, std::string(kBlenderNotFound)};
  }
  installer::SetupCoordinator& gate = services.gate ? *services.gate : installer::setup_coordinator();
  auto guard = gate.begin_setup(std::nullopt);
  // Without a guard the step fails at once with the busy text; it neither waits nor starts
  // Blender.
  if (!guard) co_return ExtensionStepResult{true, std::string(kExtensionInstallBusy)};
  ExtensionStepResult result;
  std::exception_ptr failure;
  try {
    result = co_await run_holding_gate(services, *install, extension, plugin_id);
  } catch (...) {
    // The exception is stored because co_await is not allowed inside a handler, and the drain and
    // release below must still run.
    failure = std::current_exception();
  }
  installer::SetupRunner queued = services.run_queued_setup;
  // Calling an empty std::function would throw, so an unset runner is replaced by one that does
  // nothing with the requests it is handed.
  if (!queued) queued = [](installer::SetupRequest) -> asio::awaitable<void> { co_return; };
  std::string reason(kQueuedSetupReason);
  auto drain_coalesced_setups_awaitable = installer::drain_coalesced_setups(*guard, std::move(reason),
                                                                            std::move(queued), gate);
  // Draining needs the guard, so it must come before finish_setup, which takes the guard over.
  co_await std::move(drain_coalesced_setups_awaitable);
  gate.finish_setup(std::move(*guard));
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace vellumo::core::plugins
