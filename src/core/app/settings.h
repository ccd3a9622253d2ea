// The application's configuration file (settings.json), the data folder it names, and the
// move of the data folder. Nothing is cached: every call finds the folder and reads the file
// again. settings.json is written through an atomic replace, so a failed write leaves the
// previous file in place.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "src/core/app/app_configuration.h"
#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::core::app {

inline constexpr std::string_view kConfigurationFolderName = "Tovra";
inline constexpr std::string_view kConfigurationFileName = "settings.json";
inline constexpr std::string_view kDefaultAppName = "Tovra";
inline constexpr std::string_view kAppNameVariable = "APP_NAME";
inline constexpr std::string_view kDataFolderName = "data";
inline constexpr std::string_view kAppIdentifier = "com.vellumo.app";
// Names that a data-folder copy leaves out, at every depth.
inline constexpr std::array<std::string_view, 3> kDataFolderCopyExclusions = {".uvx", ".npx", "openclaw"};

inline constexpr std::string_view kHomeDirectoryUnknownText = "Failed to determine the home directory";
inline constexpr std::string_view kNewFolderInsideCurrentText =
    "New data folder cannot be a subdirectory of the current data folder";

// The roaming folder joined with "Tovra" (or $HOME/Tovra when the roaming folder is unknown).
std::expected<std::filesystem::path, std::string> configuration_folder();

// Copies the legacy settings.json (roaming folder/com.vellumo.app) into the configuration
// folder when there is none there yet. Creates the configuration folder.
std::expected<void, std::error_code> recover_legacy_configuration(const std::filesystem::path& configuration_folder);

// The trimmed, non-empty string "data_folder" of a text that is any JSON object.
std::optional<std::string> salvage_data_folder(std::string_view text);

// Files one handled error with area "app_config".
void report_app_config_failure(std::string_view failure, bool salvaged, std::string_view error);

// roaming folder (or $HOME, or ".") / $APP_NAME (or "Tovra") / "data".
std::string default_data_folder_path();

// settings.json in the configuration folder, after the legacy recovery.
std::expected<std::string, std::string> get_configuration_file_path();

// The configuration; a missing file is created with the default data folder; an unreadable or
// unparseable one is answered with a substitute (salvaged or default data folder).
std::expected<AppConfiguration, std::string> get_app_configurations(const fs_atomic::Io& io = {});

// The data folder: "data_folder" of `get_app_configurations`.
std::expected<std::filesystem::path, std::string> get_tovra_data_folder_path();

// The same value as text (the data folder, not the user's home folder).
std::expected<std::string, std::string> get_user_home_path();

// Replaces settings.json with the record, written compact and atomically.
std::expected<void, std::string> update_app_configuration(const AppConfiguration& configuration,
                                                          const fs_atomic::Io& io = {});

// Copies the data into `new_data_folder` (never following links, leaving out the excluded
// names) and records it as the data folder. The old folder is kept.
std::expected<void, std::string> change_app_data_folder(std::string_view new_data_folder,
                                                        const fs_atomic::Io& io = {});

// The application data directory: roaming folder / "com.vellumo.app". The error is
// "app data directory is unavailable: {}".
std::expected<std::filesystem::path, std::string> app_data_dir_or_error();

}  // namespace vellumo::core::app
