// The application's resource folder: VELLUMO_RESOURCE_DIR when it is set and not empty,
// otherwise the folder that holds our executable, so "resources/..." resolves beside it.
#pragma once

#include <filesystem>

namespace vellumo::platform::process {

inline constexpr const char* kResourceFolderVariable = "VELLUMO_RESOURCE_DIR";

std::filesystem::path resource_folder();

}  // namespace vellumo::platform::process
