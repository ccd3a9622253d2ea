#include "src/core/app/known_folders.h"

#include <cstdlib>
#include <string_view>

namespace vellumo::core::app {

namespace {

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::expected<std::filesystem::path, std::string> roaming_app_data_folder() {
  if (const auto data_home = environment_value("XDG_DATA_HOME"); data_home && data_home->front() == '/') {
    return std::filesystem::path(*data_home);
  }
  if (const auto home = user_profile_folder()) return *home / ".local" / "share";
  return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME is set"));
}

std::optional<std::filesystem::path> user_profile_folder() {
  if (auto home = environment_value("HOME")) return std::filesystem::path(*home);
  return std::nullopt;
}

}  // namespace vellumo::core::app
