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

namespace kestrine::revision::fs {

struct LinkOnWay {
  std::string path;    // the repository path of the link, '/'-separated
  std::string target;  // what it points to, as it reads (empty where it could not be read)
};

// The first link on the way to `path` (a repository path under `root`):
// among the folders above its last name and, with `itself`, at that name
// too. Each folder is opened relative to the one above it and never through
// a link (O_NOFOLLOW), from `root` down. None where every folder on the way
// is a real folder, or where the way ends before (something missing, or not
// a folder: nothing is reached through it). Blocking.
std::optional<LinkOnWay> link_on_way_blocking(const std::filesystem::path& root, std::string_view path, bool itself);

// The folder holding `path`'s last name, opened (O_PATH) the same way from
// `root` down: a removal by name in it stays in that very folder, whatever
// the user puts at the names on the way meanwhile (a link where a folder
// stood reaches nothing). None where a link stands on the way (told by
// link_on_way_blocking) or the way ends before (something missing, or not a
// folder); an error where a folder on it could not be opened otherwise.
io::IoResult<std::optional<vellumo::common::UniqueFd>> open_folder_above_blocking(const std::filesystem::path& root,
                                                                                  std::string_view path);

}  // namespace kestrine::revision::fs
