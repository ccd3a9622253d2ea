// The ComfyUI node package "ComfyUI-Vellumo" in an installation's "custom_nodes" folder: assembled
// in a staging folder beside it and swapped into place with a backup that is put back when the
// swap fails, so a failed install leaves the previous package (or none). Removals never follow
// links: a link inside the package is removed as a link and its target stays.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::core::server::external_agent {

inline constexpr std::string_view kComfyPackageName = "ComfyUI-Vellumo";
inline constexpr std::string_view kComfyStagingPrefix = "ComfyUI-Vellumo.tmp-";
inline constexpr std::string_view kComfyBackupPrefix = "ComfyUI-Vellumo.old-";

struct PackageFile {
  std::string relative_path;  // "nodes.py", "web/icon.svg"
  std::string content;
};

// The package's built-in files (without "connection.json").
const std::vector<PackageFile>& comfyui_package_files();

// "custom_nodes" of a picked folder: the folder's own when it holds "main.py", the folder itself
// when it is a "custom_nodes" beside a "main.py"; none otherwise.
std::optional<std::filesystem::path> comfyui_custom_nodes_of_picked_folder(const std::filesystem::path& folder);

// Removes the leftover staging and backup folders in `folder` (real folders only).
std::expected<void, std::string> clean_stale_staging(const std::filesystem::path& folder);

// Moves `staged` to `destination`, an existing destination first to `backup` (removed after);
// when a move fails the backup is put back.
std::expected<void, std::string> swap_folder_into_place(const std::filesystem::path& staged,
                                                        const std::filesystem::path& destination,
                                                        const std::filesystem::path& backup,
                                                        const fs_atomic::Io& io = {});

// Writes the package with its "connection.json" (mode 0600) into `custom_nodes`; the installed
// folder.
std::expected<std::filesystem::path, std::string> install_comfyui_package(const std::filesystem::path& custom_nodes,
                                                                          std::string_view endpoint_url,
                                                                          std::string_view token,
                                                                          const fs_atomic::Io& io = {});

// Removes an installed package; a folder not named "ComfyUI-Vellumo" is refused untouched.
std::expected<void, std::string> remove_comfyui_package(const std::filesystem::path& package);

}  // namespace vellumo::core::server::external_agent
