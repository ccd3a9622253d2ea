// The user's folders on Linux: the roaming application-data folder is $XDG_DATA_HOME
// (default ~/.local/share), the user profile is $HOME.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vellumo::core::app {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share. The error is the
// reason the folder cannot be determined.
std::expected<std::filesystem::path, std::string> roaming_app_data_folder();

// $HOME when it is set and not empty.
std::optional<std::filesystem::path> user_profile_folder();

}  // namespace vellumo::core::app
