// The built-in extensions' folder: "extensions" inside the data folder (which the user may
// move, so it is asked afresh on every call).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumo::core::updater {

inline constexpr std::string_view kExtensionsFolderName = "extensions";

// The data folder's "extensions" folder, or the data folder's error.
std::expected<std::filesystem::path, std::string> get_tovra_extensions_path();

// The same for a known data folder.
std::filesystem::path extensions_path_in(const std::filesystem::path& data_folder);

}  // namespace vellumo::core::updater
