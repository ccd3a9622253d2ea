// The system commands: the application log (whole, or its redacted end), opening folders in the
// desktop's file manager, restarting, the factory reset, whether a shared library loads, and a
// debug self-test of error reporting.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/webview.h"

namespace vellumo::app {

inline constexpr std::size_t kRedactedLogTailBytes = 262'144;

/// The log file the logger writes ("app-<version>.log" in the data folder's "logs"), or "app.log"
/// there when only that one exists.
std::filesystem::path resolve_log_file(const std::filesystem::path& logs_folder, std::string_view version);

std::expected<std::string, std::string> read_log_file(const std::filesystem::path& log_file);
std::expected<std::string, std::string> read_redacted_log_tail_of(const std::filesystem::path& log_file);

/// `path` without the extended prefixes ("\\?\UNC\" becomes "\\", "\\?\" is dropped).
std::string plain_explorer_path(std::string_view path);

/// The commands.
std::expected<std::string, std::string> read_logs(platform::webview::Application& app);
std::expected<std::string, std::string> read_redacted_log_tail(platform::webview::Application& app);
std::expected<void, std::string> open_file_explorer(const std::string& path);
std::expected<void, std::string> open_app_directory();
void relaunch(platform::webview::Application& app);
void factory_reset(platform::webview::Application& app, std::optional<bool> keep_app_data,
                   std::optional<bool> keep_models_and_configs);
bool is_library_available(const std::string& library);
std::expected<std::string, std::string> debug_trigger_panic();

}  // namespace vellumo::app

namespace vellumo::app {

/// The variable's value trimmed of white space; none when unset, not valid text or empty.
std::optional<std::string> read_env_flag(const char* name);

}  // namespace vellumo::app
