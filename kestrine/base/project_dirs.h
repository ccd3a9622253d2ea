// The library's per-user folders outside any repository, in the platform's
// standard layout for an application ("Taldren", "kestrine"): local folders
// under $XDG_STATE_HOME (default ~/.local/state), roaming ones under
// $XDG_DATA_HOME (default ~/.local/share). Nothing is created here.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrine::base {

inline constexpr const char* PROJECT_QUALIFIER = "com";
inline constexpr const char* PROJECT_ORGANIZATION = "Taldren";
inline constexpr const char* PROJECT_APPLICATION = "kestrine";

struct ProjectDirs {
  std::filesystem::path cache;         // Local/Taldren/kestrine/cache
  std::filesystem::path config;        // Roaming/Taldren/kestrine/config
  std::filesystem::path config_local;  // Local/Taldren/kestrine/config
  std::filesystem::path data;          // Roaming/Taldren/kestrine/data
  std::filesystem::path data_local;    // Local/Taldren/kestrine/data
  std::filesystem::path preference;    // the same as config
};

// None when either base folder cannot be found.
std::optional<ProjectDirs> project_dirs();

// The same with the environment given (a lookup returning none for unset).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<ProjectDirs> project_dirs_from(const EnvLookup& env);

// What the library's callers take: the global data folder, the global
// configuration folder and the credential store's base folder.
inline std::filesystem::path global_data_dir(const ProjectDirs& dirs) { return dirs.data_local; }
inline std::filesystem::path global_config_dir(const ProjectDirs& dirs) { return dirs.config_local; }
inline std::filesystem::path credential_base_dir(const ProjectDirs& dirs) { return dirs.config_local; }

}  // namespace kestrine::base
