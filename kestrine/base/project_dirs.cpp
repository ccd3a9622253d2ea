/*
 * Derives the per-user folders from environment lookups without touching the disk. Two base
 * folders are resolved first, each from its own variable or from HOME, and each result path is
 * built below one of them. The environment comes in as a function, so the same derivation runs on
 * the process's variables or on a caller's.
 */
#include "kestrine/base/project_dirs.h"

#include <cstdlib>

namespace kestrine::base {

namespace {
// An XDG base folder: the variable when it holds an absolute path, else the
// default below the home folder.
std::optional<std::filesystem::path> base_folder(const EnvLookup& env, const char* variable,
                                                 const char* home_relative) {
  // An empty or relative value counts as unset: XDG_STATE_HOME=state with HOME=/home/u gives
  // /home/u/.local/state.
  if (auto value = env(variable); value && !value->empty() && (*value)[0] == '/') {
    return std::filesystem::path(*value);
  }
  auto home = env("HOME");
  if (!home || home->empty() || (*home)[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(*home) / home_relative;
}
}  // namespace

std::optional<ProjectDirs> project_dirs_from(const EnvLookup& env) {
  auto local = base_folder(env, "XDG_STATE_HOME", ".local/state");
  auto roaming = base_folder(env, "XDG_DATA_HOME", ".local/share");
  // HOME is needed only when a variable falls back, so two absolute XDG values suffice without it.
  if (!local || !roaming) {
    return std::nullopt;
  }
  const std::filesystem::path local_project = *local / PROJECT_ORGANIZATION / PROJECT_APPLICATION;
  const std::filesystem::path roaming_project = *roaming / PROJECT_ORGANIZATION / PROJECT_APPLICATION;
  ProjectDirs dirs;
  dirs.cache = local_project / "cache";
  dirs.config = roaming_project / "config";
  dirs.config_local = local_project / "config";
  dirs.data = roaming_project / "data";
  dirs.data_local = local_project / "data";
  dirs.preference = dirs.config;
  return dirs;
}

std::optional<ProjectDirs> project_dirs() {
  return project_dirs_from([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace kestrine::base
