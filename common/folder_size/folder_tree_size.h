// The size of a folder tree on disk, measured without following links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vellumo::common {

// The total length of the files at and below `path` (a file with holes counts no more than its
// blocks hold): a link counts 0 and is not followed, a
// directory counts the sum of its entries. Nothing when the path or any entry cannot be read or
// listed, or when the sum would overflow 64 bits. The walk keeps its own stack of folders, so a
// deep tree costs memory, never the call stack.
std::optional<std::uint64_t> folder_tree_size(const std::filesystem::path& path);

}  // namespace vellumo::common
