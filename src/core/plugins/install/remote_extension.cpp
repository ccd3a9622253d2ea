#include "src/core/plugins/install/remote_extension.h"

#include <fmt/format.h>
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

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The steps run while the gate is held.
asio::awaitable<ExtensionStepResult> run_holding_gate(RemoteExtensionServices& services,
                                                      const blender::locator::BlenderInstall& install,
                                                      const BlenderExtensionRef& extension, const std::string& plugin_id) {
  if (!is_module_identifier(extension.repo) || !is_module_identifier(extension.id)) {
    logging::report_handled_error(kArea, "remote_identifier_invalid", plugin_id);
    co_return ExtensionStepResult{true, std::string(kRemoteIdentifierInvalid)};
  }
  std::optional<process::MajorMinor> version = install.version;
  if (!version && services.probe_version) version = co_await services.probe_version(install.path);
  if (version && *version < kMinimumExtensionBlender) {
    logging::report_handled_error(kArea, "blender_too_old", plugin_id);
    co_return ExtensionStepResult{
        true, fmt::format("Blender {}.{} found but {}.{}+ is required to install the extension; please update Blender.",
                          version->first, version->second, kMinimumExtensionBlender.first,
                          kMinimumExtensionBlender.second)};
  }
  platform::process::ChildSpec spec;
  spec.program = install.path.string();
  spec.args = remote_install_args(extension);
  spec.env = installer::extension_child_environment();
  spec.stdout_mode = platform::process::StdioMode::pipe;
  spec.stderr_mode = platform::process::StdioMode::pipe;
  if (!services.run) co_return ExtensionStepResult{true, "Failed to spawn Blender: no process runner"};
  auto ran = co_await services.run(std::move(spec), kRemoteInstallTimeout);
  if (!ran) {
    if (ran.error().kind == process::CapturedRunError::Kind::timed_out) {
      logging::report_handled_error(kArea, "timeout", plugin_id);
      co_return ExtensionStepResult{
          true, fmt::format("Remote extension install timed out after {}s", kRemoteInstallTimeout.count())};
    }
    logging::report_handled_error(kArea, "spawn_failed", plugin_id);
    co_return ExtensionStepResult{true, fmt::format("Failed to spawn Blender: {}", ran.error().text)};
  }
  std::string output = ran->output;
  if (!ran->error_output.empty()) {
    if (!output.empty() && output.back() != '\n') output += '\n';
    output += ran->error_output;
  }
  if (ran->status.code && *ran->status.code == 0) {
    spdlog::info("[blender-installer] remote extension {} installed from {}", extension.id, extension.repo);
    co_return ExtensionStepResult{false, output};
  }
  const int code = ran->status.code.value_or(-1);
  spdlog::error("[blender-installer] remote extension install failed for {} from {} (exit={})", extension.id,
                extension.repo, code);
  logging::report_handled_error(kArea, "nonzero_exit", fmt::format("{} exit={}", plugin_id, code));
  co_return ExtensionStepResult{
      true, fmt::format("Extension install failed (exit {}): {}", exit_status_text(ran->status), output_excerpt(output))};
}

}  // namespace

bool is_module_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  if (!is_ascii_letter(text.front()) && text.front() != '_') return false;
  for (char c : text)
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

std::vector<std::string> remote_install_args(const BlenderExtensionRef& extension) {
  return {"--online-mode", "--command", "extension", "install", "-s", "-e",
          fmt::format("{}.{}", extension.repo, extension.id)};
}

std::string exit_status_text(const platform::process::ExitStatus& status) {
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  const int code = status.code.value_or(-1);
  if (code < 0) return fmt::format("exit code: 0x{:08x}", static_cast<std::uint32_t>(code));
  return fmt::format("exit code: {}", code);
}

std::string output_excerpt(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  std::size_t start = output.size();
  for (int lines = 0; lines < 6; ++lines) {
    const std::size_t newline = start == 0 ? std::string_view::npos : output.rfind('\n', start - 1);
    if (newline == std::string_view::npos) {
      start = 0;
      break;
    }
    start = newline;
  }
  std::string_view tail = output.substr(start);
  if (!tail.empty() && tail.front() == '\n') tail.remove_prefix(1);
  if (tail.size() > 400) tail = tail.substr(tail.size() - 400);
  return std::string(tail);
}

RemoteExtensionServices RemoteExtensionServices::system(std::optional<std::string> stored_path) {
  RemoteExtensionServices services;
  services.find_blender = [stored_path]() -> asio::awaitable<std::optional<blender::locator::BlenderInstall>> {
    co_return co_await blender::locator::find_blender(stored_path, blender::locator::LocatorServices::system());
  };
  services.probe_version = [](fs::path executable) -> asio::awaitable<std::optional<process::MajorMinor>> {
    auto probed = co_await process::probe_blender_version(std::move(executable));
    if (!probed) co_return std::nullopt;
    co_return process::MajorMinor{probed->major, probed->minor};
  };
  services.run = [](platform::process::ChildSpec spec, std::chrono::nanoseconds limit)
      -> asio::awaitable<std::expected<process::CapturedRun, process::CapturedRunError>> {
    co_return co_await process::run_captured(std::move(spec), common::system_clock(), limit, true);
  };
  services.gate = &installer::setup_coordinator();
  return services;
}

asio::awaitable<ExtensionStepResult> install_remote_extension(RemoteExtensionServices services,
                                                              BlenderExtensionRef extension, std::string plugin_id) {
  std::optional<blender::locator::BlenderInstall> install;
  if (services.find_blender) install = co_await services.find_blender();
  if (!install) {
    logging::report_handled_warning(kArea, "blender_not_detected", plugin_id);
    co_return ExtensionStepResult{true, std::string(kBlenderNotFound)};
  }
  installer::SetupCoordinator& gate = services.gate ? *services.gate : installer::setup_coordinator();
  auto guard = gate.begin_setup(std::nullopt);
  if (!guard) co_return ExtensionStepResult{true, std::string(kExtensionInstallBusy)};
  ExtensionStepResult result;
  std::exception_ptr failure;
  try {
    result = co_await run_holding_gate(services, *install, extension, plugin_id);
  } catch (...) {
    failure = std::current_exception();
  }
  while (auto queued = gate.take_pending_setup(*guard)) {
    spdlog::info("[blender-installer] running setup request queued during remote install");
    if (services.run_queued_setup) co_await services.run_queued_setup(std::move(*queued));
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace vellumo::core::plugins
