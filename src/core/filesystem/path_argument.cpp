/*
 * Turns the path text of a file command into a filesystem path in one of two ways. The open way
 * looks for the data folder only when the text has the "file:" form and hands a path that cannot
 * be canonicalised back as built. The scoped way needs the data folder for every text and passes
 * on the refusal of `resolve_under_data_folder`.
 */
#include "src/core/filesystem/path_argument.h"

#include <system_error>

#include "src/core/app/settings.h"
#include "src/core/downloads/paths/data_folder_path.h"

namespace vellumo::core::filesystem {

namespace fs = std::filesystem;

DataFolderSource configured_data_folder() {
  return [] { return app::get_tovra_data_folder_path(); };
}

std::expected<fs::path, std::string> resolve_path_argument(const DataFolderSource& data_folder, std::string_view text) {
  fs::path path;
  if (downloads::is_file_url_form(text)) {
    auto folder = data_folder();
    if (!folder) return std::unexpected(folder.error());
    path = *folder / downloads::file_url_remainder(text);
  } else {
    path = fs::path(std::string(text));
  }
  // An http(s) URL is handed back as sent; the first component decides.
  const std::string& native = path.native();
  if (native.starts_with("http://") || native.starts_with("https://")) return path;
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  // Any failure ends here, not just a missing file: a link loop or an unreadable parent also
  // returns the path with its links and ".." parts unresolved.
  if (error) return path;
  return canonical;
}

std::expected<std::pair<fs::path, fs::path>, std::string> resolve_scoped_path(const DataFolderSource& data_folder,
                                                                            std::string_view text) {
  auto folder = data_folder();
  if (!folder) return std::unexpected(folder.error());
  auto resolved = downloads::resolve_under_data_folder(*folder, text);
  if (!resolved) return std::unexpected(resolved.error());
  return std::pair{std::move(resolved->root), std::move(resolved->path)};
}

}  // namespace vellumo::core::filesystem
