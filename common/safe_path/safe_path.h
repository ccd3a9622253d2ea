// Safe path handling: every identifier that becomes a path component (thread, project,
// checkpoint, plugin, chat, job, a file name from a request or a file) passes `is_safe_name`;
// every path built from outside input is joined with `join_under`, which refuses to leave its
// root; and "folder inside folder" is decided on normalised absolute paths, canonicalised where
// they exist.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

namespace vellumo::common::safe_path {

/// True when `name` can be used as one path component: not empty, no "/", "\", NUL or other
/// control character (below 0x20, and 0x7F), and neither "." nor "..".
bool is_safe_name(std::string_view name) noexcept;

enum class SafePathError {
  unsafe_name,     // a component failed `is_safe_name`
  absolute_path,   // a relative path was expected
  escapes_root,    // the result would lie outside the root
};

/// "unsafe path component", "absolute path not allowed", "path escapes its root".
std::string_view to_text(SafePathError error) noexcept;

/// `root` / `name`, where `name` must be one safe component.
std::expected<std::filesystem::path, SafePathError> join_name(const std::filesystem::path& root,
                                                              std::string_view name);

/// `root` / `relative`, where `relative` is split on "/" and every non-empty component must be a
/// safe name (so no "..", ".", "\" or absolute path). Empty components ("a//b") are skipped; an
/// empty `relative` gives `root` itself.
std::expected<std::filesystem::path, SafePathError> join_under(const std::filesystem::path& root,
                                                               std::string_view relative);

/// Makes `path` absolute (against the current folder) and removes ".", ".." and repeated
/// separators lexically, without touching the file system. No trailing separator is kept.
/// Lexical only: a ".." after a link is removed with the link, so this never decides whether an
/// existing path lies inside a folder (canonicalize_existing does).
std::filesystem::path normalize_absolute(const std::filesystem::path& path);

/// Links followed while resolving one path before the rest is taken as written (the kernel
/// gives up after 40 with ELOOP).
inline constexpr std::size_t kMaxLinksFollowed = 40;
/// A link target longer than this is not followed.
inline constexpr std::size_t kMaxLinkTargetBytes = 65536;

/// True when `text` holds a NUL byte. Such a text cannot name a file: the system calls would
/// read only the part before the NUL, so it is refused before any of them is made.
bool has_nul_byte(std::string_view text) noexcept;

/// The absolute path with every existing link resolved, component by component in order, and
/// ".", ".." and repeated separators removed: a ".." after a link leaves the link's target (as
/// the kernel resolves it), never the folder that holds the link. Components that do not exist
/// (yet) are taken as written. Not for paths holding a NUL byte (see has_nul_byte).
std::filesystem::path canonicalize_existing(const std::filesystem::path& path);

/// True when `inner` is `outer` itself or lies below it, comparing whole components of the
/// paths given by `canonicalize_existing` ("/a/bc" is not inside "/a/b").
bool is_same_or_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

/// True when `inner` lies strictly below `outer` (same comparison, but not equal).
bool is_strictly_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace vellumo::common::safe_path
