// How a file command's path text becomes the path it works on: a "file:" form names a place in
// the data folder, an http(s) URL passes through unchanged, anything else is canonicalised when
// it exists and taken as given when it does not. Nothing is confined there; the scoped
// resolution confines a path to the data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vellumo::core::filesystem {

/// Asked for the data folder whenever a command needs it (it is never cached).
using DataFolderSource = std::function<std::expected<std::filesystem::path, std::string>()>;

/// The data folder from the application's configuration (settings.json).
DataFolderSource configured_data_folder();

/// The path a file command works on. Fails only when a "file:" form is given and the data
/// folder cannot be found.
std::expected<std::filesystem::path, std::string> resolve_path_argument(const DataFolderSource& data_folder,
                                                                        std::string_view text);

/// The confined resolution of `rm`, `write_yaml`, `read_yaml` and `decompress`: the pair
/// (canonical data folder, resolved path), or "Path {} is outside of Tovra data folder {}".
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string> resolve_scoped_path(
    const DataFolderSource& data_folder, std::string_view text);

}  // namespace vellumo::core::filesystem
