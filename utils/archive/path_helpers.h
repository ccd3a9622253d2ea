// Small path helpers for path texts that come from the front end or from a configuration:
// lexical normalisation, removal of the "file:" scheme, and the short-name query.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::utils::archive {

/// The lexical normalisation of `path`: repeated separators are dropped, "." components are
/// skipped, ".." removes the last normal component (never the root, and at an empty result it
/// does nothing). No file is consulted and no link resolved: a name followed by ".." disappears
/// even when the name is a link. A trailing separator is not kept. Never fails.
std::filesystem::path normalize_path(const std::filesystem::path& path);

/// `text` with every "file:/" removed, then every "file:\" removed from the result.
std::string strip_file_scheme(std::string_view text);

/// The short (8.3) form of an existing path. Linux file systems keep no short names, so there
/// is never one.
std::optional<std::string> short_path_name(std::string_view path);

}  // namespace vellumo::utils::archive
