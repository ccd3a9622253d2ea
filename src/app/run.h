// The program's start: the installer-flag hand-off, the PATH refresh, and the run function that
// builds the application (plug-ins in their fixed order, the command dispatch, `AppState`, the
// set-up hook, the generated configuration on its own 8 MiB thread) and runs its event loop.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include <optional>

#include "platform/webview/webview.h"

namespace vellumo::gen {
struct ResolvedPermissions;
}  // namespace vellumo::gen

namespace vellumo::app {

inline constexpr std::size_t kConfigurationThreadStackBytes = 8'388'608;

// The installer flags recognised on the command line.
inline constexpr std::string_view kInstallerFlags[] = {
    "--install-lineage-stage-msi", "--install-lineage-commit-msi", "--install-lineage-commit-nsis"};

// True when the command line carries one of the installer flags: that installer step is
// handled (or answered as not available on this platform) and the program ends with status 0.
bool handle_install_lineage_flags(std::span<char* const> arguments);

// Reads PATH and sets it again to the value it holds; the outcome is ignored.
void refresh_path_variable();

// The plug-in names in their registration order.
inline constexpr std::string_view kPluginOrder[] = {"app-exit-flag", "single-instance", "os",     "opener",
                                                    "dialog",        "http",            "store",  "shell",
                                                    "rag",           "deep-link",       "hardware"};

// Registers the plug-ins in `kPluginOrder`; the first error is returned. The shell plug-in runs
// its children's tasks on `executor` and reads its scopes from `permissions` (without them it is
// registered without commands).
std::expected<void, std::string> register_plugins(platform::webview::Application& app,
                                                  const gen::ResolvedPermissions* permissions = nullptr,
                                                  std::optional<boost::asio::any_io_executor> executor = std::nullopt);

// Builds and runs the application; returns the exit status once the event loop has ended.
int run(std::span<char* const> arguments);

}  // namespace vellumo::app
