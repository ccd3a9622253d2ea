/*
 * Turns a requested text into a canonical path and accepts it only when it lies under the equally
 * canonicalised data folder. resolve_under_data_folder chooses how to read the text, joins a
 * relative path to the root, resolves links, drops the verbatim prefix and then compares;
 * resolve_in_data_folder passes on its path or its error. Nothing is kept between calls.
 */
#include "src/core/downloads/paths/data_folder_path.h"

#include <fmt/format.h>

#include "common/safe_path/safe_path.h"
#include "utils/archive/path_helpers.h"

namespace vellumo::core::downloads {

namespace fs = std::filesystem;
namespace safe_path = common::safe_path;

namespace {

constexpr std::string_view kSlashMarker = "file:/";
constexpr std::string_view kBackslashMarker = "file:\\";
constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

std::string_view trim_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

std::string outside_text(const fs::path& candidate, const fs::path& root) {
  return fmt::format("Path {} is outside of Tovra data folder {}", candidate.string(), root.string());
}

}  // namespace

bool is_file_url_form(std::string_view text) noexcept {
  return text.starts_with(kSlashMarker) || text.starts_with(kBackslashMarker);
}

// If \/\a is left after the scheme, the three passes give a. A remainder still starting with a
// slash would be absolute, and joining it would discard the data folder.
std::string file_url_remainder(std::string_view text) {
  const std::string stripped = utils::archive::strip_file_scheme(text);
  std::string_view rest = stripped;
  rest = trim_leading(rest, '\\');
  rest = trim_leading(rest, '/');
  rest = trim_leading(rest, '\\');
  return std::string(rest);
}

fs::path canonicalize_existing_prefix(const fs::path& path) { return safe_path::canonicalize_existing(path); }

fs::path strip_verbatim_prefix(const fs::path& path) {
  std::string_view text = path.native();
  if (text.starts_with(kVerbatimPrefix)) text.remove_prefix(kVerbatimPrefix.size());
  // This step is purely textual (/d/a/../b becomes /d/b), so links must already be resolved.
  return fs::path(text).lexically_normal();
}

std::expected<ResolvedInDataFolder, std::string> resolve_under_data_folder(const fs::path& data_folder,
                                                                           std::string_view requested) {
  const fs::path root = strip_verbatim_prefix(canonicalize_existing_prefix(data_folder));
  fs::path candidate;
  if (is_file_url_form(requested)) {
    candidate = data_folder / file_url_remainder(requested);
  } else {
    candidate = fs::path(std::string(requested));
  }
  // Tested before the candidate reaches the file system, where a C string would end at the NUL and
  // name another path.
  if (safe_path::has_nul_byte(requested) || safe_path::has_nul_byte(data_folder.native())) {
    return std::unexpected(outside_text(candidate, root));
  }
  // Links are resolved before any ".." is applied: a ".." after a link leaves the link's
  // target, so a link inside the folder cannot be used to climb out of it.
  if (!candidate.is_absolute()) candidate = root / candidate;
  candidate = strip_verbatim_prefix(canonicalize_existing_prefix(candidate));
  // The refusal shows the resolved path, so a link's target appears here.
  if (!safe_path::is_same_or_inside(candidate, root)) return std::unexpected(outside_text(candidate, root));
  return ResolvedInDataFolder{root, candidate};
}

std::expected<fs::path, std::string> resolve_in_data_folder(const fs::path& data_folder, std::string_view requested) {
  auto resolved = resolve_under_data_folder(data_folder, requested);
  if (!resolved) return std::unexpected(resolved.error());
  // A member of a local is not moved implicitly; without std::move the path would be copied.
  return std::move(resolved->path);
}

}  // namespace vellumo::core::downloads
