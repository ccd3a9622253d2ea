// Whether the way from a working tree's root down to an entry in it goes
// through a link: what a take-back touches it reaches only through real
// folders, never through a link the user put in the way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace kestrine::revision::fs
