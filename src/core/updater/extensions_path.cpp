#include "src/core/updater/extensions_path.h"

#include "src/core/app/settings.h"

namespace vellumo::core::updater {

std::filesystem::path extensions_path_in(const std::filesystem::path& data_folder) {
  return data_folder / kExtensionsFolderName;
}

std::expected<std::filesystem::path, std::string> get_tovra_extensions_path() {
  auto data_folder = app::get_tovra_data_folder_path();
  if (!data_folder) return std::unexpected(data_folder.error());
  return extensions_path_in(*data_folder);
}

}  // namespace vellumo::core::updater
