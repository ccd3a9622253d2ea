// The front end's extension commands: reinstall, the active list (the agent extension's path
// handed out only after its installed files were proven again) and the extensions folder.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "src/core/extensions/builtin_extensions.h"

namespace vellumo::core::extensions {

// Runs the installation again; answers nothing in every case (the list tells the outcome).
void install_extensions_command();

// The published records as {url,name,productName,active,description,version}; the agent's
// record only while its proof holds. `services` proves (the real services when none).
nlohmann::json get_active_extensions_command(IntegrityServices* services = nullptr,
                                             const std::filesystem::path& extensions_folder = {},
                                             const std::filesystem::path& resource_folder = {});

std::expected<std::string, std::string> get_tovra_extensions_path_command();

}  // namespace vellumo::core::extensions
