// Whether the way from a working tree's root down to an entry in it goes
// through a link: what a take-back touches it reaches only through real
// folders, never through a link the user put in the way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd/unique_fd.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/paths/repo_path.h"

namespace kestrine::revision::fs {

struct LinkOnWay {
  std::string path;    // the repository path of the link, '/'-separated
  std::string target;  // what it points to, as it reads (empty where it could not be read)
};

// How the refusal of a walk for its path starts: a path that
// paths::plain_path_refusal refuses (a name that is empty, "." or "..", not
// UTF-8 text, holds a backslash or a control character, or is too long; a
// path that is empty or starts with '/'). Such a path is no name of an entry
// below the root (a damaged record, or one written by something else):
// nothing is looked at for it.
inline constexpr std::string_view NOT_A_PATH_BELOW_THE_ROOT = paths::NOT_A_PATH_OF_PLAIN_NAMES;

// Whether `path` is one the walks below take: plain names, '/'-separated
// (none that paths::plain_path_refusal refuses).
bool walkable_path(std::string_view path);

// The first link on the way to `path` (a repository path under `root`):
// among the folders above its last name and, with `itself`, at that name
// too. Each folder is opened relative to the one above it and never through
// a link (O_NOFOLLOW), from `root` down. None where every folder on the way
// is a real folder, or where the way ends before (something missing, or not
// a folder: nothing is reached through it). An error where the walk was not
// made: `path` is not walkable (InvalidInput, the refusal's reason, which
// starts with NOT_A_PATH_BELOW_THE_ROOT, before any system call), `root`
// does not open as a folder, or a folder on the way could not be looked in.
// Blocking.
io::IoResult<std::optional<LinkOnWay>> link_on_way_blocking(const std::filesystem::path& root, std::string_view path,
                                                            bool itself);

// The folder holding `path`'s last name, opened (O_PATH) the same way from
// `root` down: a removal by name in it stays in that very folder, whatever
// the user puts at the names on the way meanwhile (a link where a folder
// stood reaches nothing). None where a link stands on the way (told by
// link_on_way_blocking) or the way ends before (something missing, or not a
// folder); an error where `path` is not walkable (refused before any system
// call, as above), `root` does not open as a folder, or a folder on the way
// could not be opened otherwise.
io::IoResult<std::optional<vellumo::common::UniqueFd>> open_folder_above_blocking(const std::filesystem::path& root,
                                                                                  std::string_view path);

}  // namespace kestrine::revision::fs
