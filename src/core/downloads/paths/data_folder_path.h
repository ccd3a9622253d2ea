// Paths the front end hands to the core that must stay inside the data folder (a download's
// save path, a file to remove, a YAML file): `resolve_in_data_folder` turns such a text into a
// canonical absolute path and refuses it when it leads outside the folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumo::core::downloads {


/// True when `text` begins with "file:/" or "file:\" (a place relative to the data folder).
bool is_file_url_form(std::string_view text) noexcept;

/// The part of a "file:" form that names the place below the data folder: the markers removed,
/// then leading "\", then leading "/", then leading "\" characters trimmed.
std::string file_url_remainder(std::string_view text);

/// The absolute path with every existing link resolved component by component (a ".." after a
/// link climbs from the link's target) and the part that does not exist yet appended as written.
std::filesystem::path canonicalize_existing_prefix(const std::filesystem::path& path);

/// The path without a leading "\\?\" (the verbatim form some callers carry), normalised.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

/// The requested path, absolute, relative to the data folder, or a "file:" form, resolved and
/// confined to the data folder. Answers the pair (canonical data folder, resolved path) or
/// "Path {} is outside of Tovra data folder {}". A text holding a NUL byte is refused the same way.
struct ResolvedInDataFolder {
  std::filesystem::path root;
  std::filesystem::path path;
};
std::expected<ResolvedInDataFolder, std::string> resolve_under_data_folder(const std::filesystem::path& data_folder,
                                                                           std::string_view requested);

/// The resolved path alone (the download's save path and other callers that need no root).
std::expected<std::filesystem::path, std::string> resolve_in_data_folder(const std::filesystem::path& data_folder,
                                                                         std::string_view requested);

}  // namespace vellumo::core::downloads
