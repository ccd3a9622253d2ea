// The front-end command `decompress`: unpacks a .tar.gz or .zip archive that lies in the data
// folder into a folder of the data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vellumo::utils::archive {

/// The confined path resolution used for both arguments: a path text → (canonical data folder,
/// resolved path), or the resolver's refusal text ("Path {} is outside of Tovra data folder {}").
using ScopedPathResolver =
    std::function<std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string>(std::string_view)>;

inline constexpr std::string_view kUnsupportedFormatText =
    "Unsupported file format. Only .tar.gz and .zip are supported.";

/// `decompress` {path, outputDir}: resolves both through `resolve_scoped_path` (a refusal is
/// answered unchanged and creates nothing), creates the output folder with its parents, opens
/// the archive, and unpacks it by the ending of `path` as sent (".tar.gz" or ".zip", compared
/// case-sensitively). No size or count limit applies: the archive is the user's own.
std::expected<void, std::string> decompress(std::string_view path, std::string_view output_dir,
                                            const ScopedPathResolver& resolve_scoped_path);

}  // namespace vellumo::utils::archive
